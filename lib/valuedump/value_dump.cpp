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
std::string_view typeName(const std::vector<TextWalk>&) { return kTextListListType; }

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
  void value(const std::vector<Element>& items, int depth) const {
    list(typeName(items), items.size(), items.capacity(), depth, [this, &items, depth] {
      for (const Element& element : items) value(element, depth + 1);
    });
  }

  void value(const TextWalk& walk, int depth) const {
    list(kTextListType, walk.Length, walk.Length, depth, [this, &walk, depth] {
      walk.Walk([this, depth](std::string_view text) { value(text, depth + 1); });
    });
  }

  void value(std::string_view text, int depth) const {
    const std::string note = "#len=" + std::to_string(text.size());
    // One string of the line's size, however long the text: no copy of the text on the way.
    constexpr std::size_t kMarkupRoom = 32;
    std::string rest;
    rest.reserve(kTextType.size() + text.size() + note.size() + kMarkupRoom);
    rest.append(kTextType).append("(\"");
    AppendColourMarkup(rest, "green", text);
    rest.append("\"), ");
    AppendColourMarkup(rest, "gray", note);
    rest.append("\n");
    line(depth, rest);
  }

 private:
  // list prints a list of the type, its length and capacity noted, with body printing its items.
  template <typename Body>
  void list(std::string_view type, std::size_t length, std::size_t capacity, int depth,
            const Body& body) const {
    const std::string note = "#len=" + std::to_string(length) + ",cap=" + std::to_string(capacity);
    line(depth, std::string(type) + " [ " + ColourMarkup("gray", note) + "\n");
    body();
    line(depth, "],\n");
  }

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

void PrintValueDump(const std::vector<TextWalk>& value, const Caller& caller) {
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

void PrintValueDump(const std::vector<TextWalk>& value, const Caller& caller, bool colourSwitchOn) {
  printDump(value, caller, colourSwitchOn);
}

void PrintValueDump(const std::vector<std::string>& value, const Caller& caller,
                    bool colourSwitchOn) {
  printDump(value, caller, colourSwitchOn);
}

}  // namespace valuedump
