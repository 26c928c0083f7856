#include "interp/interpreter.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "testsupport/output_capture.h"

namespace interp {
namespace {

using TextLists = std::vector<std::vector<std::string_view>>;

Interpreter withSplitters(const std::vector<std::string>& splitters) {
  Interpreter interpreter = New();
  interpreter.AddLogicSplitters(splitters);
  return interpreter;
}

TEST(InterpreterTest, NewHasNoSplittersAndAddKeepsEveryOneInOrder) {
  Interpreter interpreter = New();
  EXPECT_TRUE(interpreter.LogicSplitters.empty());
  interpreter.AddLogicSplitters({"&&", "||"});
  interpreter.AddLogicSplitters({"", "&&", " "});
  EXPECT_EQ(interpreter.LogicSplitters, (std::vector<std::string>{"&&", "||", "", "&&", " "}));
}

TEST(CutTest, CutsAtEachSplitterIndependently) {
  struct Case {
    std::vector<std::string> splitters;
    std::string rule;
    TextLists want;
  };
  const Case cases[] = {
      {{"&&", "||"}, "A && B || C", {{"A ", " B || C"}, {"A && B ", " C"}}},
      {{"&&", "||"}, "x && y", {{"x ", " y"}, {"x && y"}}},
      {{"&&", "||"}, "", {{""}, {""}}},
      {{"&&"}, "a&&&b", {{"a", "&b"}}},
      {{"&&"}, "a&&&&b", {{"a", "", "b"}}},
      {{"&&"}, "&&a&&", {{"", "a", ""}}},
      {{"&&"}, "a & & b", {{"a & & b"}}},
      {{"&&", "&&"}, "p&&q", {{"p", "q"}, {"p", "q"}}},
      {{}, "x && y", {}},
      {{"&&"}, "\xc3\xa9&&x", {{"\xc3\xa9", "x"}}},
      {{""}, "ab", {{"a", "b"}}},
      {{""}, "", {{}}},
      {{""},
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       {{"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}}},
      // Each byte that does not begin a valid sequence is a piece; the next one may begin
      // right after it.
      {{""}, "\xff", {{"\xff"}}},
      {{""},
       "\xe2\x82"
       "A",
       {{"\xe2", "\x82", "A"}}},
      {{""}, "a\xe2\x82", {{"a", "\xe2", "\x82"}}},
      {{""}, "\xc0\xaf", {{"\xc0", "\xaf"}}},
      {{""}, "\xed\xa0\x80", {{"\xed", "\xa0", "\x80"}}},
      {{""}, "\xf4\x90\x80\x80", {{"\xf4", "\x90", "\x80", "\x80"}}},
      {{""}, "\x80\xc3\xa9", {{"\x80", "\xc3\xa9"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(withSplitters(c.splitters).Cut(c.rule), c.want);
  }
}

TEST(CutTest, OuterCapacityDoublesAndPieceListsAreExact) {
  struct Case {
    std::size_t splitters;
    std::size_t capacity;
  };
  const Case cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 4}, {4, 4}, {5, 8}, {9, 16}, {256, 256}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.splitters);
    const TextLists lists =
        withSplitters(std::vector<std::string>(c.splitters, ",")).Cut("a,b,c,d,e");
    EXPECT_EQ(lists.capacity(), c.capacity);
    for (const auto& pieces : lists) EXPECT_EQ(pieces.capacity(), pieces.size());
  }
  EXPECT_EQ(withSplitters({""}).Cut("abc").front().capacity(), 3U);
}

// The header names Process and the line of its call in interpreter.cpp. Which line is the caller
// macro's to get right (its own test checks it), so here it is only matched as a number.
TEST(ProcessTest, PrintsOneDumpPerCall) {
  const Interpreter interpreter = withSplitters({"&&", "||"});
  const std::string header = "PRINT AT interp::Interpreter::Process(interpreter.cpp:LINE)\n";
  const std::string output = testsupport::CaptureStdout([&] {
    interpreter.Process("x && y");
    New().Process("");
  });
  const std::string withoutLines = std::regex_replace(
      output, std::regex(R"(\(interpreter\.cpp:[0-9]+\)\n)"), "(interpreter.cpp:LINE)\n");
  EXPECT_EQ(withoutLines, header +
                              "TextListList [ #len=2,cap=2\n"
                              "  TextList [ #len=2,cap=2\n"
                              "    Text(\"x \"), #len=2\n"
                              "    Text(\" y\"), #len=2\n"
                              "  ],\n"
                              "  TextList [ #len=1,cap=1\n"
                              "    Text(\"x && y\"), #len=6\n"
                              "  ],\n"
                              "],\n" +
                              header +
                              "TextListList [ #len=0,cap=0\n"
                              "],\n");
}

}  // namespace
}  // namespace interp
