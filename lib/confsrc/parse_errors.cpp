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

// lineStartOf is the byte where the line holding the byte begins.
std::size_t lineStartOf(std::string_view text, std::size_t offset) {
  const std::size_t end =
      offset == 0 ? std::string_view::npos : text.find_last_of("\r\n", offset - 1);
  return end == std::string_view::npos ? 0 : end + 1;
}

// deeperThanKey describes a ":" refused right after a plain text of more than one line that is
// the value of a key and begins on the key's line, where the line of the ":" is indented deeper
// than the key: the parser reads that line as more of the text, where a key of the same mapping
// was likely meant. Blank lines may stand between the two lines. The ":" stands at the place; the
// failure stands where its line's text begins.
std::optional<Failure> deeperThanKey(Source& source, const TreeBuilder& builder, Place at) {
  const ScalarLines* value = builder.LastScalarLines();
  if (value == nullptr || value->style != YAML_PLAIN_SCALAR_STYLE || !value->key ||
      value->keyAt.line != value->opened.line || value->end.line != at.line) {
    return std::nullopt;
  }
  const std::string_view text = source.text();
  const std::size_t lineStart = lineStartOf(text, source.byteOffset(at.index));
  const std::size_t first = text.find_first_not_of(' ', lineStart);
  const std::size_t indent = first - lineStart;
  // A line that begins a list entry, a "?" key or a comment was not meant as a key.
  if (first == std::string_view::npos || static_cast<int>(indent) <= value->keyAt.column ||
      std::string_view("-?#").find(text[first]) != std::string_view::npos) {
    return std::nullopt;
  }
  std::size_t start = lineStart;
  for (int line = at.line - 1; line > value->keyAt.line; --line) {
    if (start == 0) return std::nullopt;
    std::size_t end = start - 1;
    if (text[end] == '\n' && end > 0 && text[end - 1] == '\r') --end;
    start = lineStartOf(text, end);
    if (text.substr(start, end - start).find_first_not_of(" \t") != std::string_view::npos) {
      return std::nullopt;
    }
  }
  const int column = static_cast<int>(indent);
  return Failure{{at.line, column, at.index - static_cast<std::size_t>(at.column - column)},
                 "this line is indented deeper than the key " + Quote(*value->key) + " at " +
                     shownPosition(value->keyAt) +
                     ", so it reads as more of that key's value and its \":\" is not allowed; "
                     "indent it to column " +
                     std::to_string(value->keyAt.column + 1) +
                     " to make it a key of the same mapping"};
}

// firstOnLine tells whether nothing but spaces stands before the byte on its line.
bool firstOnLine(std::string_view text, std::size_t offset) {
  const std::size_t start = lineStartOf(text, offset);
  return text.substr(start, offset - start).find_first_not_of(' ') == std::string_view::npos;
}

// previousContentLine is where the text of the last line before the one holding the byte begins
// that holds more than blanks and a comment, or npos when there is none.
std::size_t previousContentLine(std::string_view text, std::size_t offset) {
  std::size_t start = lineStartOf(text, offset);
  while (start > 0) {
    start = lineStartOf(text, start - 1);
    const std::size_t content = text.find_first_not_of(" \t", start);
    if (content != std::string_view::npos && text[content] != '#' && text[content] != '\n' &&
        text[content] != '\r') {
      return content;
    }
  }
  return std::string_view::npos;
}

// topLevelLessIndented describes content after the top-level mapping, which starts at the place
// and ended, on a line indented less than its keys: the top-level keys stand in one column.
std::optional<Failure> topLevelLessIndented(Source& source, const TreeBuilder& builder, Place at) {
  const Place* root = builder.LastClosedMapping();
  if (root == nullptr || at.column >= root->column ||
      !firstOnLine(source.text(), source.byteOffset(at.index))) {
    return std::nullopt;
  }
  return Failure{at, "this line is indented to column " + std::to_string(at.column + 1) +
                         ", but the top-level mapping, which starts at " + shownPosition(*root) +
                         ", has its keys at column " + std::to_string(root->column + 1) +
                         "; the keys of the top level must stand in one column"};
}

// deeperThanSiblings describes a key that the parser missed at the place, first on its line, in
// a mapping opened at the mapping's place, when its line is indented deeper than the key of that
// mapping on the line before, which holds its value on that line: nothing can be nested under
// such a key.
std::optional<Failure> deeperThanSiblings(Source& source, Place mapping, Place at) {
  const std::string_view text = source.text();
  const std::size_t offset = source.byteOffset(at.index);
  if (at.column <= mapping.column || !firstOnLine(text, offset)) return std::nullopt;
  const std::size_t above = previousContentLine(text, offset);
  if (above == std::string_view::npos ||
      above - lineStartOf(text, above) != static_cast<std::size_t>(mapping.column)) {
    return std::nullopt;
  }
  return Failure{at, "this line is indented deeper than the keys of the mapping that starts at " +
                         shownPosition(mapping) +
                         ", but the key on the line above it has its value on that same line, so "
                         "nothing can be nested under it; indent it to column " +
                         std::to_string(mapping.column + 1)};
}

// betweenMappings describes a key that the parser missed at the place, first on its line, in a
// mapping opened at the mapping's place, when its line is indented between that mapping's keys
// and those of a deeper mapping that the line ended: in line with no mapping, where one of the
// two was likely meant.
std::optional<Failure> betweenMappings(Source& source, const TreeBuilder& builder, Place mapping,
                                       Place at) {
  const Place* deeper = builder.LastClosedMapping();
  if (deeper == nullptr || at.column <= mapping.column || at.column >= deeper->column) {
    return std::nullopt;
  }
  if (!firstOnLine(source.text(), source.byteOffset(at.index))) return std::nullopt;
  return Failure{at, "this line is indented to column " + std::to_string(at.column + 1) +
                         ", in line with no mapping: the keys of the mapping that starts at " +
                         shownPosition(mapping) + " stand at column " +
                         std::to_string(mapping.column + 1) + ", and those of the one at " +
                         shownPosition(*deeper) + ", which ends above this line, at column " +
                         std::to_string(deeper->column + 1) + "; indent it to one of the two"};
}

// writtenOnLine is the text from the byte to the end of its line, without a comment after it and
// the blanks before that.
std::string_view writtenOnLine(std::string_view text, std::size_t start) {
  std::string_view line = text.substr(start, text.find_first_of("\r\n", start) - start);
  if (const std::size_t comment = line.find(" #"); comment != std::string_view::npos) {
    line = line.substr(0, comment);
  }
  return line.substr(0, line.find_last_not_of(" \t") + 1);
}

// holdsKeyColon tells whether a plain text holds a ":" that ends a key: one before a blank or at
// its end (the ":" of "http://h" does not).
bool holdsKeyColon(std::string_view text) {
  for (std::size_t colon = text.find(':'); colon != std::string_view::npos;
       colon = text.find(':', colon + 1)) {
    if (colon + 1 == text.size() || text[colon + 1] == ' ' || text[colon + 1] == '\t') return true;
  }
  return false;
}

// colonHint says where the ":" of a key written without one goes: after a one-word key, or after
// the key of a text that holds its value too.
std::string colonHint(std::string_view written) {
  return written.find_first_of(" \t") == std::string_view::npos
             ? "write " + Quote(std::string(written) + ":")
             : std::string("write the \":\" after its key");
}

// keyWithoutColon describes a ":" refused right after a plain text of more than one line that
// begins a line of its own and holds no ":" on that line ("routers" where "routers:" was meant):
// the lines after it read as more of that text, up to the ":" refused. The failure stands where
// the text begins.
std::optional<Failure> keyWithoutColon(Source& source, const TreeBuilder& builder, Place at) {
  const ScalarLines* text = builder.LastScalarLines();
  if (text == nullptr || text->style != YAML_PLAIN_SCALAR_STYLE || text->end.line != at.line ||
      (text->key && text->keyAt.line == text->opened.line)) {
    return std::nullopt;
  }
  const std::size_t start = source.byteOffset(text->opened.index);
  if (!firstOnLine(source.text(), start)) return std::nullopt;
  const std::string_view first = writtenOnLine(source.text(), start);
  if (holdsKeyColon(first)) return std::nullopt;
  return Failure{text->opened,
                 Quote(first) + " has no \":\" after it, so the lines after it read as more of " +
                     "the same text, up to the \":\" at " + shownPosition(at) + "; " +
                     colonHint(first)};
}

// runOnText describes a quoted text opened at one place that the quote at the closing place, on
// a later line, closes, and after which the file does not parse.
Failure runOnText(bool single, Place opened, Place closing) {
  return Failure{opened, std::string(single ? "the single-quoted" : "the double-quoted") +
                             " text opened at " + shownPosition(opened) +
                             " is not closed on its line: it runs on to the quote at " +
                             shownPosition(closing) +
                             ", and what follows that quote does not parse; close the text on "
                             "its line"};
}

// runOnQuote describes a failure that stands on the line where a quoted text written over more
// than one line closes, at its closing quote or after it: the text likely lacks its own closing
// quote, so that the quote meant to open a later text closed it, and what follows does not
// parse. A quoted text over several lines that what parses follows is no such failure.
std::optional<Failure> runOnQuote(const TreeBuilder& builder, Place at) {
  const ScalarLines* quoted = builder.LastScalarLines();
  if (quoted == nullptr || (quoted->style != YAML_SINGLE_QUOTED_SCALAR_STYLE &&
                            quoted->style != YAML_DOUBLE_QUOTED_SCALAR_STYLE)) {
    return std::nullopt;
  }
  const Place closing{quoted->end.line, std::max(quoted->end.column - 1, 0),
                      quoted->end.index - std::min<std::size_t>(quoted->end.index, 1)};
  if (at.line != closing.line || isBefore(at, closing)) return std::nullopt;
  return runOnText(quoted->style == YAML_SINGLE_QUOTED_SCALAR_STYLE, quoted->opened, closing);
}

// runOnKey describes a key in quotes, opened at the place, that the parser found no ":" after
// because its text runs on to a quote on a later line; nullopt for any other key.
std::optional<Failure> runOnKey(Source& source, Place opened) {
  const std::string_view text = source.text();
  const std::size_t start = source.byteOffset(opened.index);
  const char quote = source.byteAt(start);
  if (quote != '"' && quote != '\'') return std::nullopt;
  std::size_t offset = start + 1;
  // In double quotes a backslash escapes the character after it; in single quotes "''" is one.
  while (offset < text.size()) {
    if ((quote == '"' && text[offset] == '\\') ||
        (quote == '\'' && text.substr(offset, 2) == "''")) {
      offset += 2;
    } else if (text[offset] == quote) {
      break;
    } else {
      ++offset;
    }
  }
  if (offset >= text.size()) return std::nullopt;
  const Place closing = placeAfter(text, opened, start, offset);
  if (closing.line == opened.line) return std::nullopt;
  return runOnText(quote == '\'', opened, closing);
}

// describedFault is parserFault but for the causes that a fault found later may have: a quoted
// text run on and a byte-order mark at the start of a line.
Failure describedFault(yaml_parser_t& parser, Place textEnd, const TreeBuilder& builder,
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
  if (problem == "did not find expected <document start>" && content) {
    if (std::optional<Failure> less = topLevelLessIndented(source, builder, at)) {
      return *std::move(less);
    }
  }
  if (problem == "did not find expected <document start>" && !content) {
    return Failure{at, R"(expected "---" here: after a %YAML or %TAG directive the document )"
                       R"(starts with "---")"};
  }
  if (problem == "could not find expected ':'") {
    if (std::optional<Failure> glued = gluedColon(source, opened)) return *std::move(glued);
    if (std::optional<Failure> runOn = runOnKey(source, opened)) return *std::move(runOn);
    const std::size_t start = source.byteOffset(opened.index);
    const std::string_view written = writtenOnLine(source.text(), start);
    if (!written.empty() && written[0] != '"' && written[0] != '\'' && !holdsKeyColon(written)) {
      return Failure{opened,
                     Quote(written) + " has no \":\" after it on its line; " + colonHint(written)};
    }
    at = opened;
  }
  if (problem == "did not find expected key") {
    if (std::optional<Failure> between = betweenMappings(source, builder, opened, at)) {
      return *std::move(between);
    }
    if (std::optional<Failure> deeper = deeperThanSiblings(source, opened, at)) {
      return *std::move(deeper);
    }
  }
  if (problem == "mapping values are not allowed in this context") {
    if (std::optional<Failure> deeper = deeperThanKey(source, builder, at)) {
      return *std::move(deeper);
    }
    if (std::optional<Failure> missing = keyWithoutColon(source, builder, at)) {
      return *std::move(missing);
    }
  }
  std::string words = plainWords(problem, shownPosition(opened));
  return Failure{at, words.empty() ? std::string(problem) : std::move(words)};
}

}  // namespace

Failure parserFault(yaml_parser_t& parser, Place textEnd, const TreeBuilder& builder,
                    Source& source, bool content) {
  Failure fault = describedFault(parser, textEnd, builder, source, content);
  if (parser.error == YAML_MEMORY_ERROR) return fault;
  if (std::optional<Failure> runOn = runOnQuote(builder, fault.at)) {
    fault = *std::move(runOn);
  }
  // The mark comes first: the parser may have read every line after it otherwise than written.
  if (std::optional<Failure> mark = builder.MarkBefore(fault.at)) return *std::move(mark);
  return fault;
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
