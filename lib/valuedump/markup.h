#pragma once

#include <string>
#include <string_view>

namespace valuedump {

// ColourMarkup composes element in the named colour as the markup span "<colourName>element</>".
// An empty element composes to the empty text, so that it is later written with no colour codes
// at all.
//   ColourMarkup("gray", "#len=2") == "<gray>#len=2</>"
std::string ColourMarkup(std::string_view colourName, std::string_view element);

// AppendColourMarkup appends ColourMarkup(colourName, element) to out, without a text of its
// own in between: a line holding a long text is composed in one string.
void AppendColourMarkup(std::string& out, std::string_view colourName, std::string_view element);

// RenderMarkup turns a composed piece into the bytes written on standard output. A markup span
// is "<", a name of letters, digits and "_=,;", ">", then the shortest run of any bytes up to
// the next "</>", then that "</>".
//   - A piece without "</>" is returned unchanged, whatever the switch.
//   - colourSwitchOn: the spans are found from left to right without overlap. A span whose name
//     the colour name table knows becomes ESC "[" parameters "m" inner ESC "[0m"; a span with an
//     empty inner text becomes nothing. Each replacement is made where the span's exact text
//     first occurs in the piece as rendered so far. A span with an unknown name stays as it
//     stands and its inner text is not searched for further spans.
//   - otherwise: every run of "<", an optional "/", any number of name characters and ">" is
//     removed, in one pass from left to right.
// Never fails; any bytes are accepted.
std::string RenderMarkup(std::string_view piece, bool colourSwitchOn);

}  // namespace valuedump
