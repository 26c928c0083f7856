#pragma once

#include <cstddef>
#include <string_view>

namespace confsrc {

// NextCodePoint reads the UTF-8 character that starts at byte `at` of text and moves `at` past
// it. It returns the code point, or -1 for a byte that starts no well-formed character; that
// byte alone is stepped over, so that reading resynchronises right after it.
//   for (std::size_t at = 0; at < text.size();) { const int c = NextCodePoint(text, at); … }
int NextCodePoint(std::string_view text, std::size_t& at);

}  // namespace confsrc
