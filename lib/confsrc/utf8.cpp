#include "confsrc/utf8.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace confsrc {

int NextCodePoint(std::string_view text, std::size_t& at) {
  // A character takes at most four bytes: a window that short keeps U8_NEXT's 32-bit indexes
  // valid in a text of any length.
  const auto* window = reinterpret_cast<const std::uint8_t*>(text.data() + at);
  const auto windowLength = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - at, 4));
  std::int32_t length = 0;
  UChar32 c;
  U8_NEXT(window, length, windowLength, c);
  at += c < 0 ? 1 : static_cast<std::size_t>(length);
  return c;
}

}  // namespace confsrc
