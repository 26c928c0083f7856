#pragma once

// Telling a misspelt word from the known word it was meant as, for the hints of configuration
// problems ("did you mean ...?").

#include <cstddef>
#include <string_view>

namespace config {

// EditDistance counts the insertions, deletions, substitutions and swaps of two neighbours that
// turn a into b.
std::size_t EditDistance(std::string_view a, std::string_view b);

// IsCloseTo tells whether word is close enough to known to be a misspelling of it: about a third
// of known's letters wrong at most, and not every letter of word.
bool IsCloseTo(std::string_view word, std::string_view known);

// Nearest returns the text of the candidate closest to word among those it is close to
// (IsCloseTo), the first of equally close ones, or empty text when it is close to none. text
// gives a candidate's text.
template <typename Candidates, typename Text>
std::string_view Nearest(std::string_view word, const Candidates& candidates, const Text& text) {
  std::string_view best;
  std::size_t bestDistance = 0;
  for (const auto& candidate : candidates) {
    const std::string_view known = text(candidate);
    if (!IsCloseTo(word, known)) continue;
    const std::size_t distance = EditDistance(word, known);
    if (best.empty() || distance < bestDistance) {
      best = known;
      bestDistance = distance;
    }
  }
  return best;
}

}  // namespace config
