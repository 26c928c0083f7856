#pragma once

#include <string>
#include <string_view>

namespace confsrc {

// Quote returns text in double quotes for error messages: backslash, double quote and control
// characters are written as backslash escapes (\n, \t, \x01, ...), characters that do not print
// as \uXXXX or \UXXXXXXXX, and bytes that are not UTF-8 as \xNN. Printable characters, non-ASCII
// ones included, stay as they are.
std::string Quote(std::string_view text);

}  // namespace confsrc
