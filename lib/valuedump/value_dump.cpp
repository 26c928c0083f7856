#include "valuedump/value_dump.h"

#include <cerrno>
#include <cstring>

#include "appkit/output.h"
#include "valuedump/colour_switch.h"
#include "valuedump/markup.h"

namespace valuedump {
namespace {

// One word each, made of letters only: the element type followed by one "List" for each level
// of nesting. Angle brackets or a slash would be taken for markup and removed with the colour
// switch off.
constexpr std::string_view kTextType = "Text";
constexpr std::string_view kTextListType = "TextList";
constexpr std::string_view kTextListListType = "TextListList";

constexpr int kIndentWidth = 2;

template <typename Text>
std::string_view typeName(const std::vector<Text>&) {
  return kTextListType;
}
template <typename Text>
std::string_view typeName(const std::vector<std::vector<Text>>&) {
  return kTextListListType;
}

std::string_view baseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

class Dump {
 public:
  explicit Dump(bool colourSwitchOn) : colourSwitchOn_(colourSwitchOn) {}

  void header(const Caller& caller) const {
    const std::string text = "PRINT AT " + std::string(caller.Function) + "(" +
                             std::string(baseName(caller.File)) + ":" +
                             std::to_string(caller.Line) + ")";
    line(0, ColourMarkup("magenta", text) + "\n");
  }

  template <typename Element>
  void value(const std::vector<Element>& list, int depth) const {
    const std::string note =
        "#len=" + std::to_string(list.size()) + ",cap=" + std::to_string(list.capacity());
    line(depth, std::string(typeName(list)) + " [ " + ColourMarkup("gray", note) + "\n");
    for (const Element& element : list) value(element, depth + 1);
    line(depth, "],\n");
  }

  void value(std::string_view text, int depth) const {
    const std::string note = "#len=" + std::to_string(text.size());
    line(depth, std::string(kTextType) + "(\"" + ColourMarkup("green", text) + "\"), " +
                    ColourMarkup("gray", note) + "\n");
  }

 private:
  void line(int depth, std::string_view rest) const {
    // Only a failed write of the rest is noted: the indentation carries nothing of the value.
    if (depth > 0) {
      appkit::WriteStdout(std::string(static_cast<std::size_t>(depth) * kIndentWidth, ' '));
    }
    if (!appkit::WriteStdout(RenderMarkup(rest, colourSwitchOn_))) {
      NoteInternalError(std::string("write standard output: ") + std::strerror(errno));
    }
  }

  bool colourSwitchOn_;
};

template <typename Value>
void printDump(const Value& value, const Caller& caller, bool colourSwitchOn) {
  const Dump dump(colourSwitchOn);
  dump.header(caller);
  dump.value(value, 0);
}

}  // namespace

void PrintValueDump(const std::vector<std::vector<std::string>>& value, const Caller& caller) {
  printDump(value, caller, ColourSwitchOn());
}

void PrintValueDump(const std::vector<std::vector<std::string_view>>& value, const Caller& caller) {
  printDump(value, caller, ColourSwitchOn());
}

void PrintValueDump(const std::vector<std::string>& value, const Caller& caller) {
  printDump(value, caller, ColourSwitchOn());
}

void PrintValueDump(const std::vector<std::vector<std::string>>& value, const Caller& caller,
                    bool colourSwitchOn) {
  printDump(value, caller, colourSwitchOn);
}

void PrintValueDump(const std::vector<std::vector<std::string_view>>& value, const Caller& caller,
                    bool colourSwitchOn) {
  printDump(value, caller, colourSwitchOn);
}

void PrintValueDump(const std::vector<std::string>& value, const Caller& caller,
                    bool colourSwitchOn) {
  printDump(value, caller, colourSwitchOn);
}

}  // namespace valuedump
