#include "appkit/http/host_check.h"

#include "appkit/http/byte_set.h"

namespace appkit {
namespace {

constexpr ByteSet kHostByte = LettersDigitsAnd("-._~!$&'()*+,;=:[]%");

}  // namespace

bool IsValidHost(std::string_view host) {
  for (const char c : host) {
    if (!kHostByte[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

}  // namespace appkit
