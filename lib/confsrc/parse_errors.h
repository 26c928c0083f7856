#pragma once

// The YAML reader's parse errors: the check of the characters before the parser reads them, the
// parser's faults told in words a user knows, and the text of the error.

#include <yaml.h>

#include <optional>
#include <string_view>

#include "confsrc/config.h"
#include "confsrc/text_place.h"
#include "confsrc/tree_builder.h"

namespace confsrc::yaml_internal {

// kErrorPrefix begins every error that ReadYaml returns.
inline constexpr std::string_view kErrorPrefix = "While parsing config: ";

// checkCharacters finds the first byte that is not UTF-8, the first character that YAML does
// not allow (NUL and the other control characters), and the first of the characters that the
// parser reads otherwise than YAML 1.2 does (U+0085, U+2028 and U+2029, which it takes for line
// breaks); the parser reports the first two only at the start of the text. Lines end where the
// parser ends them: at "\n", "\r\n" and a "\r" alone. Returns the failure at the first such
// byte or character; when every character is allowed, end is set to the position just past the
// last.
std::optional<Failure> checkCharacters(std::string_view text, Place& end);

// parserFault describes the parser's error. The parser reads the text with a line break added
// when it lacks a final one (Input), and places faults at the very end on the line after the last:
// such a position is moved to textEnd, so that it lies in the text. A fault at the end of the text
// that comes of an opening never closed (a quote, a bracket, a brace) is placed at the opening.
// A fault on the line where a quoted text of several lines closes, after its closing quote, is
// told as that text left unclosed on its first line, and placed at its opening; any fault at or
// after a byte-order mark at the start of a line inside the document is told as that mark, and
// placed at it. content tells whether the document had begun.
Failure parserFault(yaml_parser_t& parser, Place textEnd, const TreeBuilder& builder,
                    Source& source, bool content);

// endsEmptyFirstDocument tells whether the parser failed on a "..." that ends an empty first
// document: before any document the parser takes the marker for a node that is missing, where
// YAML reads an empty document ended by it ("...\n", "# comment\n...\n").
bool endsEmptyFirstDocument(yaml_parser_t& parser, Source& source);

// parseError is the error that ReadYaml returns for the failure, read from the text of
// sourceName: "While parsing config: SOURCE:LINE:COLUMN: DESCRIPTION".
Error parseError(std::string_view sourceName, const Failure& failure);

}  // namespace confsrc::yaml_internal
