#pragma once

// Checks of the text before a node (its properties, a block scalar's header, the start of its
// line) for what the parser lets through where YAML refuses it.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "confsrc/text_place.h"

namespace confsrc::yaml_internal {

// placeAfter is the place of the byte at offset `to` of the text, counted on from the place of
// the character at offset `from`.
Place placeAfter(std::string_view text, Place at, std::size_t from, std::size_t to);

// checkProperties refuses two things in a node's properties and header that the parser reads
// where YAML refuses them: a "!" in a tag after its handle ("!a!b" with the handle "!", which the
// parser reads as the tag "!a!b"), and a "#" right after a block scalar's indicators ("|#",
// which the parser takes for a comment where YAML wants a blank before it). The node begins at
// the place, which is the byte at offset start of the source's text; block tells whether it is a
// literal or folded scalar. Returns the failure at the tag or the "#", or nullopt.
std::optional<Failure> checkProperties(const Source& source, Place at, std::size_t start,
                                       bool block);

// hasLineStartMark tells whether a line of the text other than the first begins with a byte-order
// mark, which the parser passes over as one column of indentation.
bool hasLineStartMark(std::string_view text);

// checkMarkBefore refuses a node that stands first on a line that begins with a byte-order mark:
// YAML allows the mark only before a document. The node begins at the place, which is the byte at
// the offset of the text. Returns the failure at the start of the line, or nullopt.
std::optional<Failure> checkMarkBefore(std::string_view text, Place at, std::size_t offset);

// CharacterSpan is a stretch of the text, from the character at index first to the one before
// the character at index second.
using CharacterSpan = std::pair<std::size_t, std::size_t>;

// lineStartMarkBefore finds the first byte-order mark that begins a line of the text other than
// the first, stands at the place or before it, lies in none of the scalars' spans (where it is
// text) and has more than blanks or a comment after it on its line. The parser takes such a mark
// for a column of indentation, so that the lines after it may be read otherwise than they are
// written. Returns the failure at the mark, or nullopt.
std::optional<Failure> lineStartMarkBefore(std::string_view text, Place at,
                                           std::span<const CharacterSpan> scalars);

}  // namespace confsrc::yaml_internal
