/*
 * Looks up each byte in a compile-time table; the order of the bytes plays no part.
 */
#include "http/host_check.h"

#include <algorithm>

#include "http/byte_set.h"

namespace appkit {
namespace {

constexpr ByteSet kHostByte = LettersDigitsAnd("-._~!$&'()*+,;=:[]%");

}  // namespace

bool IsValidHost(std::string_view host) {
  // Where char is signed, 0xC3 would be a negative index without the cast.
  return std::ranges::all_of(host, [](char c) { return kHostByte[static_cast<unsigned char>(c)]; });
}

}  // namespace appkit
