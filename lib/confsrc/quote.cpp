#include "confsrc/quote.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>

namespace confsrc {
namespace {

void appendHex(std::string& out, const char* prefix, std::uint32_t value, int digits) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%s%0*x", prefix, digits, static_cast<unsigned>(value));
  out += buffer;
}

// isPrintable accepts letters, marks, numbers, punctuation, symbols and the ASCII space; every
// other space, control and format character, and every unassigned one, is escaped.
bool isPrintable(UChar32 c) {
  if (c == ' ') return true;
  constexpr std::uint32_t printable =
      U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(c) & printable) != 0;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      // Ill-formed UTF-8: escape only the first byte and resynchronise after it.
      appendHex(out, "\\x", bytes[start], 2);
      i = start + 1;
      continue;
    }
    switch (c) {
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      default:
        break;
    }
    if (isPrintable(c)) {
      out.append(text.substr(start, i - start));
    } else if (c < 0x80) {
      appendHex(out, "\\x", c, 2);
    } else if (c < 0x10000) {
      appendHex(out, "\\u", c, 4);
    } else {
      appendHex(out, "\\U", c, 8);
    }
  }
  out += '"';
  return out;
}

}  // namespace confsrc
