#include "markup.h"

#include <vector>

#include "colour_names.h"

namespace valuedump {
namespace {

constexpr std::string_view kSpanEnd = "</>";
constexpr std::string_view kEscape = "\x1b[";
constexpr std::string_view kReset = "\x1b[0m";

// Spelled out rather than std::isalnum, whose answer depends on the locale.
bool isNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '=' || c == ',' || c == ';';
}

// nameEnd returns the position just past the name characters that start at position from.
std::size_t nameEnd(std::string_view piece, std::size_t from) {
  while (from < piece.size() && isNameCharacter(piece[from])) ++from;
  return from;
}

struct Span {
  std::string_view whole;
  std::string_view name;
  std::string_view inner;
};

std::vector<Span> findSpans(std::string_view piece) {
  std::vector<Span> spans;
  std::size_t start = 0;
  while ((start = piece.find('<', start)) != std::string_view::npos) {
    const std::size_t close = nameEnd(piece, start + 1);
    if (close == start + 1 || close == piece.size() || piece[close] != '>') {
      ++start;
      continue;
    }
    const std::size_t end = piece.find(kSpanEnd, close + 1);
    // No later span can end either, since it would need a "</>" further on.
    if (end == std::string_view::npos) break;
    const std::size_t after = end + kSpanEnd.size();
    spans.push_back({piece.substr(start, after - start), piece.substr(start + 1, close - start - 1),
                     piece.substr(close + 1, end - close - 1)});
    start = after;
  }
  return spans;
}

std::string renderColours(std::string_view piece) {
  std::string rendered(piece);
  for (const Span& span : findSpans(piece)) {
    std::string replacement;
    if (!span.inner.empty()) {
      const std::optional<std::string> parameters = colourParameters(span.name);
      if (!parameters) continue;
      replacement.append(kEscape).append(*parameters).append("m");
      replacement.append(span.inner).append(kReset);
    }
    // Every earlier replacement was made at or before its own span, so this span's text is
    // still present and find never fails.
    rendered.replace(rendered.find(span.whole), span.whole.size(), replacement);
  }
  return rendered;
}

std::string removeTags(std::string_view piece) {
  std::string plain;
  plain.reserve(piece.size());
  std::size_t at = 0;
  while (at < piece.size()) {
    if (piece[at] == '<') {
      std::size_t close = at + 1;
      if (close < piece.size() && piece[close] == '/') ++close;
      close = nameEnd(piece, close);
      if (close < piece.size() && piece[close] == '>') {
        at = close + 1;
        continue;
      }
    }
    plain += piece[at++];
  }
  return plain;
}

}  // namespace

std::string ColourMarkup(std::string_view colourName, std::string_view element) {
  if (element.empty()) return {};
  std::string composed;
  composed.reserve(colourName.size() + element.size() + 2 + kSpanEnd.size());
  composed.append("<").append(colourName).append(">").append(element).append(kSpanEnd);
  return composed;
}

std::string RenderMarkup(std::string_view piece, bool colourSwitchOn) {
  if (piece.find(kSpanEnd) == std::string_view::npos) return std::string(piece);
  return colourSwitchOn ? renderColours(piece) : removeTags(piece);
}

}  // namespace valuedump
