#include "interp/interpreter.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include "valuedump/value_dump.h"

namespace interp {
namespace {

// U8_NEXT reads at most four bytes; handing it a window that short keeps its 32-bit indexes
// valid whatever the length of the text.
constexpr std::size_t kMaxUtf8Length = 4;

std::vector<std::string_view> cutAtSplitter(std::string_view str, std::string_view splitter) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t found; (found = str.find(splitter, start)) != std::string_view::npos;) {
    pieces.push_back(str.substr(start, found - start));
    start = found + splitter.size();
  }
  pieces.push_back(str.substr(start));
  return pieces;
}

std::vector<std::string_view> cutIntoCharacters(std::string_view str) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0; start < str.size();) {
    const auto* window = reinterpret_cast<const std::uint8_t*>(str.data() + start);
    const auto windowLength =
        static_cast<std::int32_t>(std::min(kMaxUtf8Length, str.size() - start));
    std::int32_t length = 0;
    UChar32 character = 0;
    U8_NEXT(window, length, windowLength, character);
    // U8_NEXT skips a whole ill-formed prefix at once; only its first byte is invalid on its
    // own, and the next character may begin right after it.
    if (character < 0) length = 1;
    pieces.push_back(str.substr(start, static_cast<std::size_t>(length)));
    start += static_cast<std::size_t>(length);
  }
  return pieces;
}

std::vector<std::string> exactCopy(const std::vector<std::string_view>& pieces) {
  std::vector<std::string> copy;
  copy.reserve(pieces.size());
  for (std::string_view piece : pieces) copy.emplace_back(piece);
  return copy;
}

}  // namespace

void Interpreter::AddLogicSplitters(const std::vector<std::string>& splitter) {
  for (const std::string& one : splitter) addLogicSplitter(one);
}

void Interpreter::addLogicSplitter(const std::string& splitter) {
  LogicSplitters.push_back(splitter);
}

std::vector<std::vector<std::string>> Interpreter::Cut(std::string_view str) const {
  std::vector<std::vector<std::string>> pieceLists;
  for (const std::string& splitter : LogicSplitters) {
    // The dump shows the capacity, so the growth is spelled out rather than left to the library.
    if (pieceLists.size() == pieceLists.capacity()) {
      pieceLists.reserve(pieceLists.capacity() == 0 ? 1 : 2 * pieceLists.capacity());
    }
    pieceLists.push_back(
        exactCopy(splitter.empty() ? cutIntoCharacters(str) : cutAtSplitter(str, splitter)));
  }
  return pieceLists;
}

void Interpreter::Process(std::string_view str) const {
  valuedump::PrintValueDump(Cut(str), VALUEDUMP_CALLER("interp::Interpreter::Process"));
}

Interpreter New() { return Interpreter{}; }

}  // namespace interp
