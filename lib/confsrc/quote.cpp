#include "confsrc/quote.h"

#include <unicode/uchar.h>

#include <cstdint>
#include <cstdio>

#include "confsrc/utf8.h"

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
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const UChar32 c = NextCodePoint(text, i);
    if (c < 0) {
      // Ill-formed UTF-8: only the first byte is escaped, and reading goes on after it.
      appendHex(out, "\\x", static_cast<std::uint8_t>(text[start]), 2);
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
