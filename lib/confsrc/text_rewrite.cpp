#include "confsrc/text_rewrite.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace confsrc::yaml_internal {
namespace {

// isBlankOrCommentLine tells whether the line that starts at lineStart holds only blanks, or
// blanks and a comment.
bool isBlankOrCommentLine(std::string_view text, std::size_t lineStart) {
  const std::size_t first = text.find_first_not_of(" \t", lineStart);
  return first == std::string_view::npos || text[first] == '\n' || text[first] == '\r' ||
         text[first] == '#';
}

// escapedUnit is the number of the escape "\uXXXX" that starts the text, or -1.
int escapedUnit(std::string_view text) {
  if (text.size() < 6 || text[0] != '\\' || text[1] != 'u') return -1;
  int value = 0;
  for (const char c : text.substr(2, 4)) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// surrogatePairAt is the character that the escapes of a UTF-16 surrogate pair at the start of
// the text stand for ("\ud83d\ude00" for U+1F600), or 0 when no such pair starts it.
char32_t surrogatePairAt(std::string_view text) {
  const int high = escapedUnit(text);
  if (high < 0xD800 || high > 0xDBFF) return 0;
  const int low = escapedUnit(text.substr(6));
  if (low < 0xDC00 || low > 0xDFFF) return 0;
  return static_cast<char32_t>(0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00));
}

}  // namespace

bool Rewrite::Repair(const Failure& failure) {
  Source source(text_);
  const std::size_t offset = source.byteOffset(failure.at.index);
  const std::size_t lineBreak = text_.find_last_of("\r\n", offset);
  if (!tabsTurned_ && source.byteAt(offset) == '\t' &&
      isBlankOrCommentLine(text_, lineBreak == std::string::npos ? 0 : lineBreak + 1)) {
    tabsTurned_ = true;
  } else if (!pairsJoined_ && surrogatePairAt(std::string_view(text_).substr(offset)) != 0) {
    pairsJoined_ = true;
  } else {
    return false;
  }
  rebuild();
  return true;
}

Rewrite::Verdict Rewrite::Verify(const std::vector<ScalarSpan>& scalars) {
  std::size_t takenBack = 0;
  for (const ScalarSpan& scalar : scalars) {
    const bool quoted = scalar.style == YAML_SINGLE_QUOTED_SCALAR_STYLE ||
                        scalar.style == YAML_DOUBLE_QUOTED_SCALAR_STYLE;
    if (!quoted && scalar.endLine > scalar.startLine) {
      const auto tab = std::lower_bound(tabLines_.begin(), tabLines_.end(), scalar.startLine);
      if (tab != tabLines_.end() && *tab <= scalar.endLine) return Verdict::kChangesAValue;
    }
    if (scalar.style == YAML_DOUBLE_QUOTED_SCALAR_STYLE) continue;
    for (auto escape = std::lower_bound(
             shortened_.begin(), shortened_.end(), scalar.startIndex,
             [](const Place&place, std::size_t index) { return place.index < index; });
         escape != shortened_.end() && escape->index < scalar.endIndex; ++escape) {
      const auto joined = static_cast<std::size_t>(escape - shortened_.begin());
      leftAsWritten_.push_back(joinedPairs_[joined]);
      ++takenBack;
    }
  }
  if (takenBack == 0) return Verdict::kChangesNoValue;
  std::sort(leftAsWritten_.begin(), leftAsWritten_.end());
  rebuild();
  return Verdict::kTakenBack;
}

void Rewrite::rebuild() {
  text_.assign(file_);
  tabLines_.clear();
  if (tabsTurned_) turnTabs();
  shortened_.clear();
  joinedPairs_.clear();
  if (pairsJoined_) joinPairs();
}

void Rewrite::turnTabs() {
  std::size_t start = 0;
  for (std::size_t line = 0;; ++line) {
    std::size_t end = text_.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text_.size();
    if (isBlankOrCommentLine(text_, start)) {
      const std::size_t blanksEnd = std::min(text_.find_first_not_of(" \t", start), end);
      const auto blanks = text_.begin() + static_cast<std::ptrdiff_t>(start);
      const auto blanksStop = text_.begin() + static_cast<std::ptrdiff_t>(blanksEnd);
      if (std::find(blanks, blanksStop, '\t') != blanksStop) {
        std::replace(blanks, blanksStop, '\t', ' ');
        tabLines_.push_back(line);
      }
    }
    if (end == text_.size()) break;
    start = end + (text_.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
}

void Rewrite::joinPairs() {
  std::string joined;
  joined.reserve(text_.size());
  Place at;
  std::size_t backslashes = 0;  // in a row right before the byte at i
  std::size_t pair = 0;         // pairs met so far
  for (std::size_t i = 0; i < text_.size();) {
    const char32_t c = text_[i] == '\\' && backslashes % 2 == 0
                           ? surrogatePairAt(std::string_view(text_).substr(i))
                           : 0;
    if (c != 0 && !std::binary_search(leftAsWritten_.begin(), leftAsWritten_.end(), pair)) {
      char escape[11];
      std::snprintf(escape, sizeof escape, "\\U%08X", static_cast<unsigned>(c));
      joined += escape;
      shortened_.push_back(at);
      joinedPairs_.push_back(pair++);
      at.column += 10;
      at.index += 10;
      i += 12;
      backslashes = 0;
      continue;
    }
    if (c != 0) ++pair;
    const char byte = text_[i++];
    joined += byte;
    backslashes = byte == '\\' ? backslashes + 1 : 0;
    if ((static_cast<unsigned char>(byte) & 0xC0) == 0x80) continue;  // within a character
    stepPast(at, static_cast<unsigned char>(byte), text_.data() + i, text_.data() + text_.size());
  }
  text_ = std::move(joined);
}

}  // namespace confsrc::yaml_internal
