#include "json_text.h"

#include <cstdio>

#include "confsrc/utf8.h"

namespace tools {

void AppendJsonText(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const int c = confsrc::NextCodePoint(text, i);
    if (c < 0) {
      // JSON holds only Unicode text: a byte that is not UTF-8 shows as U+FFFD.
      out += "\\ufffd";
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
          out += escape;
        } else {
          out.append(text.substr(start, i - start));
        }
    }
  }
  out += '"';
}

}  // namespace tools
