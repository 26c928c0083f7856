/*
 * Scans the raw text by byte offset and reports a refusal as a Failure, whose Place counts lines
 * and characters. placeAfter links the two: given a place and the offset of the same character, it
 * steps on to a later offset, so callers must pass a matching pair. One check walks forward from a
 * node's start, another looks back from it, and two search for byte-order marks at line starts.
 * Nothing is kept between calls.
 */
#include "confsrc/node_properties.h"

#include <algorithm>
#include <string>
#include <utility>

#include "confsrc/quote.h"

namespace confsrc::yaml_internal {
namespace {

// Matching these three bytes is enough: in valid UTF-8 a lead byte such as EF never occurs inside
// another character.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// kLineStartMarkWords describes a byte-order mark at the start of a line inside the document.
constexpr std::string_view kLineStartMarkWords =
    "a byte-order mark at the start of a line inside the document, which this reader would take "
    "for a column of indentation; remove it";

// isTagWordChar is a character that the parser takes into a named tag handle ("!name!").
bool isTagWordChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         c == '-';
}

// bangAfterHandle is the offset in the tag as written of a "!" after its handle ("!", "!!" or
// "!name!"), or npos. A verbatim tag ("!<...>") may hold any "!".
std::size_t bangAfterHandle(std::string_view tag) {
  if (tag.starts_with("!<")) return std::string_view::npos;
  std::size_t handle = 1;
  while (handle < tag.size() && isTagWordChar(tag[handle])) ++handle;
  // Without a closing "!" the handle is the first "!" alone, so the search restarts at 1. "!a.b!c"
  // stops at the dot and yields 4; "!!a!b" has a handle of two bytes and yields 3.
  handle = handle < tag.size() && tag[handle] == '!' ? handle + 1 : 1;
  return tag.find('!', handle);
}

}  // namespace

Place placeAfter(std::string_view text, Place at, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to && i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // within a character
    // Runs once per character, on its first byte, so a two-byte "é" is one step.
    stepPast(at, static_cast<unsigned char>(text[i]), &text[i] + 1, text.data() + text.size());
  }
  return at;
}

std::optional<Failure> checkProperties(const Source& source, Place at, std::size_t start,
                                       bool block) {
  const std::string_view text = source.text();
  // The properties, with blanks, line breaks and comments between them, come before the content.
  std::size_t offset = start;
  while (offset < text.size()) {
    const char c = text[offset];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++offset;
    } else if (c == '#') {
      // A comment that ends the text gives npos, which min turns into the text's size, so the loop
      // ends.
      offset = std::min(text.find_first_of("\r\n", offset), text.size());
    } else if (c == '&' || c == '!') {
      std::size_t end = offset + 1;
      while (!endsName(source.byteAt(end))) ++end;
      if (c == '!') {
        const std::string_view written = text.substr(offset, end - offset);
        if (const std::size_t bang = bangAfterHandle(written); bang != std::string_view::npos) {
          std::string description = "the tag ";
          description += Quote(written);
          description += R"( holds a "!" after its handle ("!", "!!" or "!name!"); write that )"
                         R"("!" as %21, or put a text that begins with "!" in quotes)";
          return Failure{placeAfter(text, at, start, offset), std::move(description)};
        }
      }
      offset = end;
    } else {
      break;
    }
  }
  if (!block) return std::nullopt;
  // The content is the block scalar's header: "|" or ">", then at most two indicators.
  std::size_t header = offset + 1;
  // The bound allows two indicators after the "|" or ">" at offset. For "|2-#" at 0, header goes
  // from 1 to 3 and meets the "#"; for "|2- #" it meets the space, which passes.
  while (header < offset + 3 && header < text.size() &&
         std::string_view("123456789+-").find(text[header]) != std::string_view::npos) {
    ++header;
  }
  if (source.byteAt(header) != '#') return std::nullopt;
  return Failure{placeAfter(text, at, start, header),
                 "a \"#\" right after the block scalar's indicators; write a space before the "
                 "comment"};
}

bool hasLineStartMark(std::string_view text) {
  // Searching from 1 skips a mark that opens the text and keeps text[mark - 1] in range.
  for (std::size_t mark = text.find(kByteOrderMark, 1); mark != std::string_view::npos;
       mark = text.find(kByteOrderMark, mark + 1)) {
    if (text[mark - 1] == '\n' || text[mark - 1] == '\r') return true;
  }
  return false;
}

std::optional<Failure> checkMarkBefore(std::string_view text, Place at, std::size_t offset) {
  while (offset > 0 && (text[offset - 1] == ' ' || text[offset - 1] == '\t')) --offset;
  // Four bytes are needed, the mark and the line break before it, so a mark at offset 0 passes and
  // the read of the byte before stays in range.
  if (offset < kByteOrderMark.size() + 1 ||
      text.substr(offset - kByteOrderMark.size(), kByteOrderMark.size()) != kByteOrderMark) {
    return std::nullopt;
  }
  const char before = text[offset - kByteOrderMark.size() - 1];
  if (before != '\n' && before != '\r') return std::nullopt;
  // Column and index both count characters, so their difference is the index of the line's first
  // character, here the mark.
  return Failure{{at.line, 0, at.index - static_cast<std::size_t>(at.column)},
                 std::string(kLineStartMarkWords)};
}

std::optional<Failure> lineStartMarkBefore(std::string_view text, Place at,
                                           std::span<const CharacterSpan> scalars) {
  Place place;
  std::size_t counted = 0;  // the offset that place stands at
  for (std::size_t mark = text.find(kByteOrderMark, 1); mark != std::string_view::npos;
       mark = text.find(kByteOrderMark, mark + 1)) {
    if (text[mark - 1] != '\n' && text[mark - 1] != '\r') continue;
    // Counting resumes at the previous line-start mark, so the text is walked once however many
    // marks it holds.
    place = placeAfter(text, place, counted, mark);
    counted = mark;
    // Marks are met in text order, so once one lies past the place, all later ones do too.
    if (isBefore(at, place)) return std::nullopt;
    const auto inScalar = [&place](const CharacterSpan& span) {
      return span.first <= place.index && place.index < span.second;
    };
    if (std::any_of(scalars.begin(), scalars.end(), inScalar)) continue;
    const std::size_t after = text.find_first_not_of(" \t", mark + kByteOrderMark.size());
    if (after == std::string_view::npos || text[after] == '\n' || text[after] == '\r' ||
        text[after] == '#') {
      continue;
    }
    return Failure{place, std::string(kLineStartMarkWords)};
  }
  return std::nullopt;
}

}  // namespace confsrc::yaml_internal
