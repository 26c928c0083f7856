#include "confsrc/parse_errors.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "confsrc/quote.h"

namespace confsrc::yaml_internal {
namespace {

// characterAt is the UTF-8 character that starts at the offset.
std::string characterAt(const Source& source, std::size_t offset) {
  const std::string_view text = source.text();
  if (offset >= text.size()) return "";
  const std::size_t length = U8_COUNT_TRAIL_BYTES(static_cast<std::uint8_t>(text[offset])) + 1;
  return std::string(text.substr(offset, length));
}

// plainWords says in words a user knows what the parser's description of a fault means. The
// empty text stands for a fault without a better description than the parser's own.
std::string plainWords(std::string_view problem, const std::string& context) {
  struct Words {
    std::string_view problem;
    std::string words;
  };
  const Words table[] = {
      {"found a tab character that violates indentation",
       "a tab cannot start an indentation; indent with spaces"},
      // Raised only inside a block scalar, whose indentation the parser has not fixed yet.
      {"found a tab character where an indentation space is expected",
       "a tab where a block scalar's indentation is expected; indent with spaces, or write the "
       "indentation after | or > (such as |2) so that a tab after it is part of the text"},
      {"mapping values are not allowed in this context",
       "a \":\" is not allowed here: put a value that holds \": \" in quotes, and start a nested "
       "mapping on the line after its key"},
      {"mapping keys are not allowed in this context",
       R"(a "?" key is not allowed here: put a value that begins with "?" in quotes, and start )"
       "a nested mapping on the line after its key"},
      {"block sequence entries are not allowed in this context",
       "a \"-\" list entry is not allowed here: start a nested list on the line after its key"},
      {"did not find expected key",
       "expected a key here, in line with the other keys of the mapping that starts at " + context},
      {"did not find expected '-' indicator",
       "expected a \"-\" list entry here, in line with the other entries of the list that starts "
       "at " +
           context},
      {"did not find expected node content", "expected a value here"},
      {"did not find expected ',' or ']'",
       R"(expected "," or "]" in the flow sequence opened at )" + context},
      {"did not find expected ',' or '}'",
       R"(expected "," or "}" in the flow mapping opened at )" + context},
      {"could not find expected ':'", "this key has no \":\" after it on its line"},
      {"did not find expected <document start>",
       "more content after the top-level value, where the document should end"},
      {"did not find expected comment or line break",
       "expected a comment or the end of the line here"},
      {"found unexpected document indicator",
       R"(a line starting with "---" or "..." inside quoted text)"},
      {"found unknown escape character", "unknown escape sequence in double-quoted text"},
      // Raised for "a:" followed by ",", "?", a bracket or a brace in a flow collection.
      {"found unexpected ':'",
       R"(a ":" right after a text in a flow collection, with a ",", "?" or bracket after it; )"
       R"(write a space after the ":", or put the text in quotes)"},
      {"found undefined tag handle", "undefined tag handle"},
      {"found incompatible YAML document",
       "the %YAML directive names a version this reader does not read (it reads 1.1 and 1.2)"},
      {"did not find expected alphabetic or numeric character",
       R"(an anchor or alias name may hold only ASCII letters, digits, "-" and "_")"},
  };
  for (const Words& entry : table) {
    if (entry.problem == problem) return entry.words;
  }
  return "";
}

// isPrintable accepts the characters that a YAML stream may hold.
bool isPrintable(UChar32 c) {
  return c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7e) || c == 0x85 ||
         (c >= 0xa0 && c <= 0xd7ff) || (c >= 0xe000 && c <= 0xfffd) || c >= 0x10000;
}

// lineBreakEscape is the escape that stands for one of the characters that the parser takes for
// a line break (as YAML 1.1 did) and YAML 1.2 takes for text, or nullptr for other characters.
const char* lineBreakEscape(UChar32 c) {
  switch (c) {
    case 0x85:
      return "next line), which this reader takes for a line break; write it as \\N";
    case 0x2028:
      return "line separator), which this reader takes for a line break; write it as \\L";
    case 0x2029:
      return "paragraph separator), which this reader takes for a line break; write it as \\P";
    default:
      return nullptr;
  }
}

// codePoint writes a character's number as "U+0085".
std::string codePoint(UChar32 c) {
  char code[16];
  std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
  return code;
}

// gluedColon finds, in a plain key that the parser found no ":" after, a ":" with no space after
// it ("service:app1"): a key and its value written as one text, as a user who meant the key
// writes it by mistake. The failure stands at that ":".
std::optional<Failure> gluedColon(Source& source, Place at) {
  const std::string_view text = source.text();
  const std::size_t start = source.byteOffset(at.index);
  if (start >= text.size() || text[start] == '"' || text[start] == '\'') return std::nullopt;
  for (std::size_t offset = start;
       offset < text.size() && text[offset] != '\n' && text[offset] != '\r';) {
    const char c = text[offset];
    // A "#" after a blank starts a comment.
    if (c == '#' && offset > start && (text[offset - 1] == ' ' || text[offset - 1] == '\t')) break;
    if (c == ':' && !endsName(source.byteAt(offset + 1))) {
      const std::string key(text.substr(start, offset - start));
      std::size_t end = text.find_first_of("\r\n", offset);
      if (end == std::string_view::npos) end = text.size();
      std::string value(text.substr(offset + 1, end - offset - 1));
      if (const std::size_t comment = value.find(" #"); comment != std::string::npos) {
        value.erase(comment);
      }
      value.erase(value.find_last_not_of(" \t") + 1);
      std::string description = Quote(std::string(key).append(":").append(value));
      description += " has no space after its \":\", so it is one text, not a key and its value; ";
      description += "write " + Quote(std::string(key).append(": ").append(value));
      return Failure{at, std::move(description)};
    }
    offset += U8_COUNT_TRAIL_BYTES(static_cast<std::uint8_t>(c)) + 1;
    ++at.column;
    ++at.index;
  }
  return std::nullopt;
}

}  // namespace

Failure parserFault(yaml_parser_t& parser, Place textEnd, const TreeBuilder& builder,
                    Source& source, bool content) {
  if (parser.error == YAML_MEMORY_ERROR) return Failure{textEnd, "out of memory"};
  const std::string_view problem = parser.problem != nullptr ? parser.problem : "invalid YAML";
  const std::string_view context = parser.context != nullptr ? parser.context : "";
  Place at = source.placeOf(parser.problem_mark);
  const bool atEnd = !isBefore(at, textEnd);
  if (atEnd) at = textEnd;
  const Place opened = source.placeOf(parser.context_mark);
  if (context == "while scanning a quoted scalar" && problem == "found unexpected end of stream") {
    const bool single = characterAt(source, source.byteOffset(opened.index)) == "'";
    return Failure{opened, std::string(single ? "a single-quoted" : "a double-quoted") +
                               " text opened at " + shownPosition(opened) + " is never closed"};
  }
  if (atEnd) {
    if (const Frame* flow = builder.OpenFlow()) {
      return Failure{flow->at, std::string(flow->mapping ? "a flow mapping" : "a flow sequence") +
                                   " opened at " + shownPosition(flow->at) + " is never closed"};
    }
  }
  // The parser stands past the backslash and the letter of an escape whose number names no
  // character; the escape is shown where it begins.
  if (problem == "found invalid Unicode character escape code") {
    at.column = std::max(at.column - 2, 0);
    at.index -= std::min<std::size_t>(at.index, 2);
    return Failure{at,
                   "this escape names no character: an escape from \\ud800 to \\udbff must "
                   "be followed by one from \\udc00 to \\udfff, the two halves of one "
                   "character, and no character is above \\U0010FFFF"};
  }
  // YAML takes a tab between an indicator and what follows it for separating white space
  // ("- \tx"); the parser refuses it as it refuses a tab in the indentation.
  if (const std::size_t offset = source.byteOffset(at.index); source.byteAt(offset) == '\t') {
    const std::string_view text = source.text().substr(0, offset);
    const std::size_t before = text.find_last_not_of(" \t");
    if (before != std::string_view::npos &&
        (text[before] == '-' || text[before] == '?' || text[before] == ':')) {
      return Failure{at, "a tab after " + Quote(std::string(1, text[before])) +
                             ", which this reader does not take for a space; write a space"};
    }
  }
  if (problem == "found character that cannot start any token") {
    const std::string character = characterAt(source, source.byteOffset(at.index));
    if (character == "\t")
      return Failure{at, "a tab cannot start an indentation; indent with spaces"};
    return Failure{at, "the character " + Quote(character) +
                           " cannot start a value here; put the value in quotes"};
  }
  // In a flow collection the parser takes a "?" or ":" that begins a text for an indicator and
  // then misses a value, where YAML reads the text ("[a, :x]", "{a: ?x}").
  if (problem == "did not find expected node content" && builder.OpenFlow() != nullptr) {
    const std::size_t offset = source.byteOffset(at.index);
    const char indicator = source.byteAt(offset);
    if ((indicator == '?' || indicator == ':') && !endsName(source.byteAt(offset + 1))) {
      return Failure{at, indicator == '?'
                             ? std::string(kQuestionBeforeValue)
                             : R"(a text that begins with ":" in a flow collection; put the text )"
                               "in quotes"};
    }
  }
  // The parser wants a document start both after the first document's top-level value and after
  // directives; before any content, only the directives can be what it follows.
  if (problem == "did not find expected <document start>" && !content) {
    return Failure{at, R"(expected "---" here: after a %YAML or %TAG directive the document )"
                       R"(starts with "---")"};
  }
  if (problem == "could not find expected ':'") {
    if (std::optional<Failure> glued = gluedColon(source, opened)) return *std::move(glued);
    at = opened;
  }
  std::string words = plainWords(problem, shownPosition(opened));
  return Failure{at, words.empty() ? std::string(problem) : std::move(words)};
}

std::optional<Failure> checkCharacters(std::string_view text, Place& end) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int64_t>(text.size());
  Place at;
  for (std::int64_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return Failure{at, "invalid UTF-8"};
    if (!isPrintable(c)) return Failure{at, "character " + codePoint(c) + " is not allowed"};
    if (const char* escape = lineBreakEscape(c)) {
      return Failure{at, "character " + codePoint(c) + " (" + escape + " in double quotes"};
    }
    stepPast(at, static_cast<char32_t>(c), text.data() + i, text.data() + length);
  }
  end = at;
  return std::nullopt;
}

bool endsEmptyFirstDocument(yaml_parser_t& parser, Source& source) {
  if (parser.problem == nullptr ||
      std::string_view(parser.problem) != "did not find expected node content") {
    return false;
  }
  const Place at = source.placeOf(parser.problem_mark);
  const std::size_t offset = source.byteOffset(at.index);
  if (at.column != 0 || !source.text().substr(offset).starts_with("...")) return false;
  const char after = source.byteAt(offset + 3);
  return after == '\0' || after == ' ' || after == '\t' || after == '\n' || after == '\r';
}

Error parseError(std::string_view sourceName, const Failure& failure) {
  return Error{std::string(kErrorPrefix) + std::string(sourceName) + ":" +
                   shownPosition(failure.at) + ": " + failure.description,
               std::string(sourceName), treePosition(failure.at), failure.description};
}

}  // namespace confsrc::yaml_internal
