#pragma once

// Places in the text that the YAML reader hands to libyaml's parser, and the map from the
// parser's marks back to the file's lines and columns when the text was rewritten.

#include <unicode/utf8.h>
#include <yaml.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "confsrc/config.h"

namespace confsrc::yaml_internal {

// Place is a place in the text, counted from 0 as the parser reports it: the line, the column
// in characters, and the index of the character in the whole text.
struct Place {
  int line = 0;
  int column = 0;
  std::size_t index = 0;
};

// stepPast moves the place past the character c; the text after it runs from next to end. "\n",
// "\r\n" and a "\r" alone end a line, as the parser counts lines.
inline void stepPast(Place& at, char32_t c, const char* next, const char* end) {
  if (c == '\n' || (c == '\r' && (next == end || *next != '\n'))) {
    ++at.line;
    at.column = 0;
  } else {
    ++at.column;
  }
  // Only after *next is read: a write before it would have to reach memory first, since the
  // byte may alias the place, and the character check's loop over the whole text would pay it.
  ++at.index;
}

// treePosition is the place as the tree keeps it, counted from 1.
inline Position treePosition(const Place& at) {
  return {static_cast<std::uint32_t>(at.line) + 1, static_cast<std::uint32_t>(at.column) + 1};
}

// isBefore tells whether a stands on an earlier line than b, or earlier on the same line.
inline bool isBefore(const Place& a, const Place& b) {
  return a.line < b.line || (a.line == b.line && a.column < b.column);
}

// shownPosition writes the place as messages show it, "LINE:COLUMN" counted from 1.
inline std::string shownPosition(const Place& at) {
  return std::to_string(at.line + 1) + ":" + std::to_string(at.column + 1);
}

// Failure is a parse error: where it stands and what is wrong, in the words of the message.
struct Failure {
  Place at;
  std::string description;
};

// kShortenedBy is how many characters shorter than in the file a rewritten escape is written.
constexpr std::size_t kShortenedBy = 2;

// Source is the text handed to the parser. The parser counts places in characters; Source finds
// the bytes at such a place for the checks that look at the text around an event. Events come
// in the order of the text, so a cursor that only moves forward finds every place in one pass.
// The text may differ from the file's by escapes written shorter (Rewrite); shortened
// holds the place in the text where each starts, in the order of the text.
class Source {
 public:
  // The text, and the shortened places in it, must outlive the Source.
  explicit Source(std::string_view text, std::span<const Place> shortened = {})
      : text_(text), shortened_(shortened) {}

  std::string_view text() const { return text_; }

  // placeOf is the place of the parser's mark: its line and column as the file has them, and
  // the index of the character in this text.
  Place placeOf(const yaml_mark_t& mark) const {
    Place at{static_cast<int>(mark.line), static_cast<int>(mark.column), mark.index};
    if (shortened_.empty()) return at;
    const auto before = std::lower_bound(
        shortened_.begin(), shortened_.end(), at.index,
        [](const Place& escape, std::size_t index) { return escape.index < index; });
    const auto lineStart =
        std::lower_bound(shortened_.begin(), before, at.line,
                         [](const Place& escape, int line) { return escape.line < line; });
    at.column += static_cast<int>(kShortenedBy * static_cast<std::size_t>(before - lineStart));
    return at;
  }

  // byteOffset is the offset of the character at the index, or the text's size past its end.
  std::size_t byteOffset(std::size_t index) {
    if (index < index_) index_ = offset_ = 0;
    while (index_ < index && offset_ < text_.size()) {
      offset_ += U8_COUNT_TRAIL_BYTES(static_cast<std::uint8_t>(text_[offset_])) + 1;
      ++index_;
    }
    return std::min(offset_, text_.size());
  }

  // byteAt is the byte at the offset, or NUL outside the text.
  char byteAt(std::size_t offset) const { return offset < text_.size() ? text_[offset] : '\0'; }

 private:
  std::string_view text_;
  std::span<const Place> shortened_;
  std::size_t index_ = 0;
  std::size_t offset_ = 0;
};

// endsName tells whether the byte ends an anchor or alias name, as YAML has it: a blank, a line
// break, a flow indicator or the end of the text.
inline bool endsName(char c) {
  return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == '[' ||
         c == ']' || c == '{' || c == '}';
}

}  // namespace confsrc::yaml_internal
