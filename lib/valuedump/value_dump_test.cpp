#include "valuedump/value_dump.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "testsupport/output_capture.h"
#include "valuedump/colour_switch.h"

namespace valuedump {
namespace {

using testsupport::CaptureStdout;

using TextLists = std::vector<std::vector<std::string>>;

const Caller kCaller{"interp::Interpreter::Process", "/src/lib/interp/interpreter.cpp", 42};

std::string dump(const TextLists& value, bool colourSwitchOn) {
  return CaptureStdout([&] { PrintValueDump(value, kCaller, colourSwitchOn); });
}

TEST(PrintValueDumpTest, WritesWholeDumpsByteForByte) {
  struct Case {
    std::string name;
    TextLists value;
    bool colourSwitchOn;
    std::string want;
  };
  const Case cases[] = {
      {"two lists of texts, plain: type names, lengths and capacities",
       {{"x ", " y"}, {"x && y"}},
       false,
       "PRINT AT interp::Interpreter::Process(interpreter.cpp:42)\n"
       "TextListList [ #len=2,cap=2\n"
       "  TextList [ #len=2,cap=2\n"
       "    Text(\"x \"), #len=2\n"
       "    Text(\" y\"), #len=2\n"
       "  ],\n"
       "  TextList [ #len=1,cap=1\n"
       "    Text(\"x && y\"), #len=6\n"
       "  ],\n"
       "],\n"},
      {"the same, coloured: magenta header, gray notes, green texts",
       {{"x ", " y"}, {"x && y"}},
       true,
       "\x1b[0;35mPRINT AT interp::Interpreter::Process(interpreter.cpp:42)\x1b[0m\n"
       "TextListList [ \x1b[0;90m#len=2,cap=2\x1b[0m\n"
       "  TextList [ \x1b[0;90m#len=2,cap=2\x1b[0m\n"
       "    Text(\"\x1b[0;32mx \x1b[0m\"), \x1b[0;90m#len=2\x1b[0m\n"
       "    Text(\"\x1b[0;32m y\x1b[0m\"), \x1b[0;90m#len=2\x1b[0m\n"
       "  ],\n"
       "  TextList [ \x1b[0;90m#len=1,cap=1\x1b[0m\n"
       "    Text(\"\x1b[0;32mx && y\x1b[0m\"), \x1b[0;90m#len=6\x1b[0m\n"
       "  ],\n"
       "],\n"},
      {"empty texts, plain",
       {{""}, {""}},
       false,
       "PRINT AT interp::Interpreter::Process(interpreter.cpp:42)\n"
       "TextListList [ #len=2,cap=2\n"
       "  TextList [ #len=1,cap=1\n"
       "    Text(\"\"), #len=0\n"
       "  ],\n"
       "  TextList [ #len=1,cap=1\n"
       "    Text(\"\"), #len=0\n"
       "  ],\n"
       "],\n"},
      {"empty text, coloured: only the note",
       {{""}},
       true,
       "\x1b[0;35mPRINT AT interp::Interpreter::Process(interpreter.cpp:42)\x1b[0m\n"
       "TextListList [ \x1b[0;90m#len=1,cap=1\x1b[0m\n"
       "  TextList [ \x1b[0;90m#len=1,cap=1\x1b[0m\n"
       "    Text(\"\"), \x1b[0;90m#len=0\x1b[0m\n"
       "  ],\n"
       "],\n"},
      {"empty outer list",
       {},
       false,
       "PRINT AT interp::Interpreter::Process(interpreter.cpp:42)\n"
       "TextListList [ #len=0,cap=0\n"
       "],\n"},
      {"empty piece list",
       {{}},
       false,
       "PRINT AT interp::Interpreter::Process(interpreter.cpp:42)\n"
       "TextListList [ #len=1,cap=1\n"
       "  TextList [ #len=0,cap=0\n"
       "  ],\n"
       "],\n"},
      {"bytes are counted",
       {{"\xc3\xa9"}},
       false,
       "PRINT AT interp::Interpreter::Process(interpreter.cpp:42)\n"
       "TextListList [ #len=1,cap=1\n"
       "  TextList [ #len=1,cap=1\n"
       "    Text(\"\xc3\xa9\"), #len=2\n"
       "  ],\n"
       "],\n"},
      {"quote and line break are not escaped",
       {{"a\"b\nc"}},
       false,
       "PRINT AT interp::Interpreter::Process(interpreter.cpp:42)\n"
       "TextListList [ #len=1,cap=1\n"
       "  TextList [ #len=1,cap=1\n"
       "    Text(\"a\"b\n"
       "c\"), #len=5\n"
       "  ],\n"
       "],\n"},
      {"group name in a rule, plain: removed, still counted",
       {{"a<id>b"}},
       false,
       "PRINT AT interp::Interpreter::Process(interpreter.cpp:42)\n"
       "TextListList [ #len=1,cap=1\n"
       "  TextList [ #len=1,cap=1\n"
       "    Text(\"ab\"), #len=6\n"
       "  ],\n"
       "],\n"},
      {"group name in a rule, coloured: kept",
       {{"a<id>b"}},
       true,
       "\x1b[0;35mPRINT AT interp::Interpreter::Process(interpreter.cpp:42)\x1b[0m\n"
       "TextListList [ \x1b[0;90m#len=1,cap=1\x1b[0m\n"
       "  TextList [ \x1b[0;90m#len=1,cap=1\x1b[0m\n"
       "    Text(\"\x1b[0;32ma<id>b\x1b[0m\"), \x1b[0;90m#len=6\x1b[0m\n"
       "  ],\n"
       "],\n"},
      {"markup span in a rule, plain",
       {{"<red>r</>"}},
       false,
       "PRINT AT interp::Interpreter::Process(interpreter.cpp:42)\n"
       "TextListList [ #len=1,cap=1\n"
       "  TextList [ #len=1,cap=1\n"
       "    Text(\"r\"), #len=9\n"
       "  ],\n"
       "],\n"},
      // The rule's own "</>" ends the green span early and is left over.
      {"markup span in a rule, coloured",
       {{"<red>r</>"}},
       true,
       "\x1b[0;35mPRINT AT interp::Interpreter::Process(interpreter.cpp:42)\x1b[0m\n"
       "TextListList [ \x1b[0;90m#len=1,cap=1\x1b[0m\n"
       "  TextList [ \x1b[0;90m#len=1,cap=1\x1b[0m\n"
       "    Text(\"\x1b[0;32m<red>r\x1b[0m</>\"), \x1b[0;90m#len=9\x1b[0m\n"
       "  ],\n"
       "],\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dump(c.value, c.colourSwitchOn), c.want);
  }
}

// Lists of views into texts held elsewhere, and lists walked as they are printed, dump exactly as
// the same texts held in lists of their own.
TEST(PrintValueDumpTest, ListsOfViewsAndWalkedListsDumpAsListsOfTexts) {
  const TextLists cases[] = {{{"x ", " y"}, {"x && y"}}, {{""}, {"", "", ""}}, {}, {{}, {"é"}}};
  for (const TextLists& held : cases) {
    std::vector<std::vector<std::string_view>> views;
    std::vector<TextWalk> walks;
    views.reserve(held.size());
    walks.reserve(held.size());
    for (const std::vector<std::string>& texts : held) {
      views.emplace_back(texts.begin(), texts.end());
      walks.push_back({texts.size(), [&texts](const auto& visit) {
                         for (const std::string& text : texts) visit(text);
                       }});
    }
    for (const bool colourSwitchOn : {false, true}) {
      const std::string want = dump(held, colourSwitchOn);
      EXPECT_EQ(CaptureStdout([&] { PrintValueDump(views, kCaller, colourSwitchOn); }), want);
      EXPECT_EQ(CaptureStdout([&] { PrintValueDump(walks, kCaller, colourSwitchOn); }), want);
    }
  }
}

TEST(PrintValueDumpTest, ShowsTheCapacityOfTheListsItIsGiven) {
  TextLists value;
  value.reserve(4);
  value.push_back({"a"});
  value.front().reserve(3);
  EXPECT_EQ(dump(value, false),
            "PRINT AT interp::Interpreter::Process(interpreter.cpp:42)\n"
            "TextListList [ #len=1,cap=4\n"
            "  TextList [ #len=1,cap=3\n"
            "    Text(\"a\"), #len=1\n"
            "  ],\n"
            "],\n");
}

TEST(PrintValueDumpTest, DumpsAListOfTexts) {
  const std::vector<std::string> value{"a", ""};
  const Caller caller{"main::startUp", "main.cpp", 7};
  EXPECT_EQ(CaptureStdout([&] { PrintValueDump(value, caller, true); }),
            "\x1b[0;35mPRINT AT main::startUp(main.cpp:7)\x1b[0m\n"
            "TextList [ \x1b[0;90m#len=2,cap=2\x1b[0m\n"
            "  Text(\"\x1b[0;32ma\x1b[0m\"), \x1b[0;90m#len=1\x1b[0m\n"
            "  Text(\"\"), \x1b[0;90m#len=0\x1b[0m\n"
            "],\n");
}

TEST(PrintValueDumpTest, CallerMacroGivesThisFileAndLine) {
  const Caller caller = VALUEDUMP_CALLER("valuedump::test");
  const int line = __LINE__ - 1;
  EXPECT_EQ(CaptureStdout([&] { PrintValueDump(std::vector<std::string>{}, caller, false); }),
            "PRINT AT valuedump::test(value_dump_test.cpp:" + std::to_string(line) +
                ")\nTextList [ #len=0,cap=0\n],\n");
}

TEST(PrintValueDumpTest, NotesEachFailedWriteAndGoesOn) {
  const std::size_t before = InternalErrors().size();
  // A descriptor open only for reading makes every write to standard output fail.
  const int readOnly = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(readOnly, 0);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(readOnly, STDOUT_FILENO);
  PrintValueDump(TextLists{{"a"}}, kCaller, false);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(readOnly);
  // Header, outer head, inner head, text, inner close, outer close.
  ASSERT_EQ(InternalErrors().size(), before + 6);
  EXPECT_EQ(InternalErrors().back(), "write standard output: Bad file descriptor");
}

}  // namespace
}  // namespace valuedump
