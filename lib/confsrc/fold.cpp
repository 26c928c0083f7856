#include "confsrc/fold.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace confsrc {

std::string FoldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(key.data());
  const auto length = static_cast<std::int32_t>(key.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    // ASCII needs no table look-up, and keys are nearly always ASCII.
    if (bytes[i] < 0x80) {
      const char c = key[i++];
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      continue;
    }
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      out += key[start];
      i = start + 1;
      continue;
    }
    std::uint8_t encoded[U8_MAX_LENGTH];
    std::int32_t written = 0;
    U8_APPEND_UNSAFE(encoded, written, u_tolower(c));
    out.append(reinterpret_cast<const char*>(encoded), written);
  }
  return out;
}

bool IsFolded(std::string_view key) {
  bool ascii = true;
  for (const char c : key) {
    if (c >= 'A' && c <= 'Z') return false;
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  }
  // An ASCII key without capitals folds to itself; any other key takes the full fold.
  return ascii || FoldKey(key) == key;
}

}  // namespace confsrc
