#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace valuedump {

// colourParameters returns the SGR parameters of a colour markup name (what goes between
// ESC "[" and "m"), or nullopt when the name is not in the colour name table. Internal to the
// library: the markup renderer is its only user.
//
// A name is looked up, in this order, among:
//   - the named colours, their light and bold forms, backgrounds and semantic aliases
//     ("red" -> "0;31", "redB" -> "1;31", "error" -> "97;41");
//   - the text styles ("bold" -> "1", "underscore" -> "4");
//   - the CSS colour keywords, as a 24-bit foreground ("tomato" -> "38;2;255;99;71");
//   - a list of settings when the name holds "=": "fg=COLOUR", "bg=COLOUR" and
//     "op=STYLE,STYLE…", joined by ";" ("fg=red;bg=white;op=bold" -> "31;47;1"). COLOUR is one of
//     the sixteen basic and light colour names or a CSS keyword, STYLE a text style name. A list
//     with any other setting, an unknown value or an empty part is not in the table.
// Names are matched exactly, letter case included.
std::optional<std::string> colourParameters(std::string_view name);

}  // namespace valuedump
