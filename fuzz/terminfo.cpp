// Feeds arbitrary bytes to the terminfo decoder, which must never read outside them and must
// report max_colors only for an entry it accepted.
#include "valuedump/terminfo.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<int> maxColors;
  const auto error = valuedump::DecodeMaxColors(
      std::string_view(reinterpret_cast<const char*>(data), size), maxColors);
  if (error && maxColors) std::abort();
  if (maxColors && *maxColors < 0) std::abort();
  return 0;
}
