#pragma once

#include <string>
#include <string_view>

namespace confsrc {

// FoldKey returns the key in lower case by the Unicode simple lower-case mapping, one character
// at a time (so "ǅ" becomes "ǆ", "İ" becomes "i" and "ς" stays "ς"). Bytes that are not UTF-8
// are kept as they are.
std::string FoldKey(std::string_view key);

// IsFolded tells whether FoldKey would return the key unchanged.
bool IsFolded(std::string_view key);

}  // namespace confsrc
