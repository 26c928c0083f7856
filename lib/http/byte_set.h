#pragma once

#include <array>
#include <string_view>

namespace appkit {

// ByteSet is a table over all byte values, true for the members of a set of bytes.
using ByteSet = std::array<bool, 256>;

// LettersDigitsAnd returns the set of the ASCII letters and digits and the bytes of extra; it
// builds the character classes of request targets and Host values at compile time.
constexpr ByteSet LettersDigitsAnd(std::string_view extra) {
  ByteSet members{};
  for (int c = 'a'; c <= 'z'; ++c) members[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) members[c] = true;
  for (int c = '0'; c <= '9'; ++c) members[c] = true;
  for (const char c : extra) members[static_cast<unsigned char>(c)] = true;
  return members;
}

}  // namespace appkit
