#include "valuedump/markup.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "valuedump/colour_names.h"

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
  std::size_t start;  // in the piece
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
    spans.push_back({start, piece.substr(start, after - start),
                     piece.substr(start + 1, close - start - 1),
                     piece.substr(close + 1, end - close - 1)});
    start = after;
  }
  return spans;
}

// CopyPlaces knows where in the rendered text a copy of a later span's text can start, so that
// finding the first place of a span's text costs a look at those places rather than a search
// from the start. A copy starts at a "<" followed by a name and ">". The text between spans holds
// no such "<" (the scan would have taken it for a span), and neither do the escape codes, so
// copies can start only in a span left as written, in the inner text of a replacement, or at a
// "<" whose name runs on into the text after a span that rendered to nothing.
class CopyPlaces {
 public:
  // noteRegion records the starts of "<name>" in rendered[from, end of rendered).
  void noteRegion(std::string_view rendered, std::size_t from) {
    for (std::size_t at = rendered.find('<', from); at != std::string_view::npos;
         at = rendered.find('<', at + 1)) {
      const std::size_t close = nameEnd(rendered, at + 1);
      if (close == at + 1 || close == rendered.size() || rendered[close] != '>') continue;
      byName_[std::string(rendered.substr(at + 1, close - at - 1))].push_back(at);
    }
  }

  // noteJoinable records the "<" in rendered[from, end of rendered) that only name characters
  // follow, if there is one: its name may go on in whatever is appended next.
  void noteJoinable(std::string_view rendered, std::size_t from) {
    const std::size_t at = rendered.rfind('<');
    if (at == std::string_view::npos || at < from) return;
    if (nameEnd(rendered, at + 1) == rendered.size()) joinable_.push_back(at);
  }

  // first returns the first place before ownPlace where text occurs in rendered, if any.
  std::optional<std::size_t> first(std::string_view rendered, const Span& span,
                                   std::size_t ownPlace) const {
    std::optional<std::size_t> found;
    const auto consider = [&](std::size_t at) {
      if (at < ownPlace && (!found || at < *found) &&
          rendered.substr(at, span.whole.size()) == span.whole) {
        found = at;
      }
    };
    if (const auto named = byName_.find(std::string(span.name)); named != byName_.end()) {
      for (const std::size_t at : named->second) consider(at);
    }
    for (const std::size_t at : joinable_) consider(at);
    return found;
  }

 private:
  std::unordered_map<std::string, std::vector<std::size_t>> byName_;
  std::vector<std::size_t> joinable_;
};

// renderColours replaces each known span at the first place where its text occurs in the piece
// as rendered so far: its own place unless an earlier copy exists. Replacing a copy moves the
// text after it, and the places known so far with it; from then on copies are searched for from
// the start of the text, which only pieces made to hold copies ever need.
std::string renderColours(std::string_view piece) {
  std::string rendered;
  rendered.reserve(piece.size());
  std::size_t copied = 0;  // the piece's bytes before this are in rendered
  CopyPlaces copyPlaces;
  bool copyReplaced = false;
  for (const Span& span : findSpans(piece)) {
    const std::size_t gapStart = rendered.size();
    rendered.append(piece.substr(copied, span.start - copied));
    copied = span.start + span.whole.size();
    std::string replacement;
    if (!span.inner.empty()) {
      const std::optional<std::string> parameters = colourParameters(span.name);
      if (!parameters) {
        const std::size_t regionStart = rendered.size();
        rendered.append(span.whole);
        copyPlaces.noteRegion(rendered, regionStart);
        continue;
      }
      replacement.append(kEscape).append(*parameters).append("m");
      replacement.append(span.inner).append(kReset);
    }
    const std::size_t ownPlace = rendered.size();
    // A copy may run on into the span's own text, so that is in place while looking.
    rendered.append(span.whole);
    std::size_t place = ownPlace;
    if (copyReplaced) {
      place = rendered.find(span.whole);
    } else if (const auto copy = copyPlaces.first(rendered, span, ownPlace)) {
      place = *copy;
      copyReplaced = true;
    }
    rendered.replace(place, span.whole.size(), replacement);
    if (copyReplaced) continue;
    if (replacement.empty()) {
      copyPlaces.noteJoinable(rendered, gapStart);
    } else {
      copyPlaces.noteRegion(rendered, ownPlace + kEscape.size());
    }
  }
  rendered.append(piece.substr(copied));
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
  std::string composed;
  composed.reserve(element.empty() ? 0 : colourName.size() + element.size() + 2 + kSpanEnd.size());
  AppendColourMarkup(composed, colourName, element);
  return composed;
}

void AppendColourMarkup(std::string& out, std::string_view colourName, std::string_view element) {
  if (element.empty()) return;
  out.append("<").append(colourName).append(">").append(element).append(kSpanEnd);
}

std::string RenderMarkup(std::string_view piece, bool colourSwitchOn) {
  if (piece.find(kSpanEnd) == std::string_view::npos) return std::string(piece);
  return colourSwitchOn ? renderColours(piece) : removeTags(piece);
}

}  // namespace valuedump
