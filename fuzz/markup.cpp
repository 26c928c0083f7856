// Renders arbitrary bytes as a composed piece, with the colour switch on and off.
#include "valuedump/markup.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view piece(reinterpret_cast<const char*>(data), size);
  const bool hasSpanEnd = piece.find("</>") != std::string_view::npos;
  for (const bool colourSwitchOn : {true, false}) {
    const std::string rendered = valuedump::RenderMarkup(piece, colourSwitchOn);
    // Only a piece with "</>" is changed, and removing tags can only shorten it.
    if (!hasSpanEnd && rendered != piece) std::abort();
    if (!colourSwitchOn && rendered.size() > piece.size()) std::abort();
  }
  return 0;
}
