#pragma once

#include <yaml.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "confsrc/text_place.h"

namespace confsrc::yaml_internal {

// ScalarSpan is where a scalar stands in the text handed to the parser, as the parser marks it,
// and how it is written.
struct ScalarSpan {
  yaml_scalar_style_t style;
  std::size_t startLine;
  std::size_t endLine;
  std::size_t startIndex;
  std::size_t endIndex;
};

// Rewrite is the text handed to the parser in place of the file's where the parser refuses what
// YAML reads, in two ways:
//   - a tab in the blanks of a line that holds only blanks, or blanks and a comment: the parser
//     refuses it where it would take a tab in front of text for indentation, while YAML takes the
//     line for a comment line, whose blanks may be tabs. Such tabs are turned into spaces.
//   - the escapes of a surrogate pair, as JSON writes a character beyond U+FFFF
//     ("\ud83d\ude00"): YAML reads the pair as the one character, as JSON does, while the parser
//     refuses either half alone. Each pair is written as the one escape of its character
//     ("\U0001F600"), kShortenedBy characters shorter.
// Each way is taken, for the whole text, when a failure first calls for it. The parser's reading
// of the new text then shows whether a rewrite stands where it changes a value (Verify).
class Rewrite {
 public:
  // The file's text, which must outlive the Rewrite, is the text until a Repair.
  explicit Rewrite(std::string_view file) : file_(file), text_(file) {}

  // text is the text to hand to the parser.
  const std::string& text() const { return text_; }

  // shortened holds the places in the text where a pair's new escape starts (Source).
  std::span<const Place> shortened() const { return shortened_; }

  // Repair rewrites the text in the way that the failure calls for, unless that was done
  // already; tells whether it did.
  bool Repair(const Failure& failure);

  // Verdict is what a Verify found: the rewrite changes no value, some of it was taken back, or
  // it changes a value.
  enum class Verdict { kChangesNoValue, kTakenBack, kChangesAValue };

  // Verify looks at the scalars read from the text. A turned tab on a line within a plain,
  // literal or folded scalar of more than one line changes a value, since the blanks of such a
  // line may be part of the text. A pair's escape in a scalar not in double quotes, where a
  // backslash is itself, is taken back, and the text has to be read again.
  Verdict Verify(const std::vector<ScalarSpan>& scalars);

 private:
  // rebuild writes the text anew from the file's, in the ways taken.
  void rebuild();

  // turnTabs turns into spaces the tabs in the blanks of every line that holds only blanks, or
  // blanks and a comment.
  void turnTabs();

  // joinPairs writes each pair in the text as one escape, but those left as written. A backslash
  // starts an escape unless it is the second of an escaped backslash ("\\"); places are counted
  // as the parser counts them (Place).
  void joinPairs();

  std::string_view file_;
  std::string text_;
  bool tabsTurned_ = false;
  std::vector<std::size_t> tabLines_;  // the lines (from 0) whose tabs were turned, in order
  bool pairsJoined_ = false;
  std::vector<Place> shortened_;
  std::vector<std::size_t> joinedPairs_;    // for each of shortened, which pair of the text it is
  std::vector<std::size_t> leftAsWritten_;  // pairs taken back, in order
};

}  // namespace confsrc::yaml_internal
