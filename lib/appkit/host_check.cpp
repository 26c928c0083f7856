#include "host_check.h"

#include <array>

namespace appkit {
namespace {

constexpr std::array<bool, 256> kHostByte = [] {
  std::array<bool, 256> valid{};
  for (int c = 'a'; c <= 'z'; ++c) valid[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) valid[c] = true;
  for (int c = '0'; c <= '9'; ++c) valid[c] = true;
  for (unsigned char c : std::string_view("-._~!$&'()*+,;=:[]%")) valid[c] = true;
  return valid;
}();

}  // namespace

bool IsValidHost(std::string_view host) {
  for (const char c : host) {
    if (!kHostByte[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

}  // namespace appkit
