// Renders arbitrary bytes as a composed piece, with the colour switch on and off. With the switch
// on, the one-pass renderer must agree with the rule read literally: spans found from the left
// without overlap, each known one replaced where its text first occurs in the piece as rendered
// so far.
#include "valuedump/markup.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "valuedump/colour_names.h"

namespace {

constexpr std::string_view kSpanEnd = "</>";
// The literal rule searches the whole text once per span; longer pieces are only rendered.
constexpr std::size_t kLiteralRuleLimit = 4096;

bool isNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '=' || c == ',' || c == ';';
}

std::string renderByTheLiteralRule(std::string_view piece) {
  std::string rendered(piece);
  std::size_t start = 0;
  while ((start = piece.find('<', start)) != std::string_view::npos) {
    std::size_t close = start + 1;
    while (close < piece.size() && isNameCharacter(piece[close])) ++close;
    if (close == start + 1 || close == piece.size() || piece[close] != '>') {
      ++start;
      continue;
    }
    const std::size_t end = piece.find(kSpanEnd, close + 1);
    if (end == std::string_view::npos) break;
    const std::string_view whole = piece.substr(start, end + kSpanEnd.size() - start);
    const std::string_view name = piece.substr(start + 1, close - start - 1);
    const std::string_view inner = piece.substr(close + 1, end - close - 1);
    start = end + kSpanEnd.size();
    std::string replacement;
    if (!inner.empty()) {
      const std::optional<std::string> parameters = valuedump::colourParameters(name);
      if (!parameters) continue;
      replacement = "\x1b[" + *parameters + "m" + std::string(inner) + "\x1b[0m";
    }
    rendered.replace(rendered.find(whole), whole.size(), replacement);
  }
  return rendered;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view piece(reinterpret_cast<const char*>(data), size);
  const bool hasSpanEnd = piece.find(kSpanEnd) != std::string_view::npos;
  for (const bool colourSwitchOn : {true, false}) {
    const std::string rendered = valuedump::RenderMarkup(piece, colourSwitchOn);
    // Only a piece with "</>" is changed, and removing tags can only shorten it.
    if (!hasSpanEnd && rendered != piece) std::abort();
    if (!colourSwitchOn && rendered.size() > piece.size()) std::abort();
    if (colourSwitchOn && hasSpanEnd && size <= kLiteralRuleLimit &&
        rendered != renderByTheLiteralRule(piece)) {
      std::abort();
    }
  }
  return 0;
}
