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

// characterLength is the length of the UTF-8 character at the start of the text, which is not
// empty: 1 for a byte that does not begin a valid sequence.
std::size_t characterLength(std::string_view text) {
  const auto* window = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto windowLength = static_cast<std::int32_t>(std::min(kMaxUtf8Length, text.size()));
  std::int32_t length = 0;
  UChar32 character = 0;
  U8_NEXT(window, length, windowLength, character);
  // U8_NEXT skips a whole ill-formed prefix at once; only its first byte is invalid on its own,
  // and the next character may begin right after it.
  return character < 0 ? 1 : static_cast<std::size_t>(length);
}

// forEachPiece hands visit each piece of str cut at the splitter, in order, as a view into str.
template <typename Visit>
void forEachPiece(std::string_view str, std::string_view splitter, const Visit& visit) {
  if (splitter.empty()) {
    for (std::size_t start = 0; start < str.size();) {
      const std::size_t length = characterLength(str.substr(start));
      visit(str.substr(start, length));
      start += length;
    }
    return;
  }
  std::size_t start = 0;
  for (std::size_t found; (found = str.find(splitter, start)) != std::string_view::npos;) {
    visit(str.substr(start, found - start));
    start = found + splitter.size();
  }
  visit(str.substr(start));
}

std::size_t pieceCount(std::string_view str, std::string_view splitter) {
  std::size_t count = 0;
  forEachPiece(str, splitter, [&count](std::string_view) { ++count; });
  return count;
}

// appendPieceList appends one piece list to the outer list. The dump shows the capacity, so the
// growth is spelled out rather than left to the library.
template <typename PieceList>
void appendPieceList(std::vector<PieceList>& pieceLists, PieceList&& pieces) {
  if (pieceLists.size() == pieceLists.capacity()) {
    pieceLists.reserve(pieceLists.capacity() == 0 ? 1 : 2 * pieceLists.capacity());
  }
  pieceLists.push_back(std::forward<PieceList>(pieces));
}

}  // namespace

void Interpreter::AddLogicSplitters(const std::vector<std::string>& splitter) {
  for (const std::string& one : splitter) addLogicSplitter(one);
}

void Interpreter::addLogicSplitter(const std::string& splitter) {
  LogicSplitters.push_back(splitter);
}

std::vector<std::vector<std::string_view>> Interpreter::Cut(std::string_view str) const {
  std::vector<std::vector<std::string_view>> pieceLists;
  for (const std::string& splitter : LogicSplitters) {
    // Counted first, so that the list is made at its exact size without a second list to copy.
    std::vector<std::string_view> pieces;
    pieces.reserve(pieceCount(str, splitter));
    forEachPiece(str, splitter, [&pieces](std::string_view piece) { pieces.push_back(piece); });
    appendPieceList(pieceLists, std::move(pieces));
  }
  return pieceLists;
}

void Interpreter::Process(std::string_view str) const {
  // The dump walks each cut as it prints it, so a rule cut into millions of pieces is printed
  // without holding them: the same dump as of Cut(str), in memory that does not grow with it.
  std::vector<valuedump::TextWalk> pieceLists;
  for (const std::string& splitter : LogicSplitters) {
    appendPieceList(pieceLists, valuedump::TextWalk{pieceCount(str, splitter),
                                                    [str, &splitter](const auto& visit) {
                                                      forEachPiece(str, splitter, visit);
                                                    }});
  }
  valuedump::PrintValueDump(pieceLists, VALUEDUMP_CALLER("interp::Interpreter::Process"));
}

Interpreter New() { return Interpreter{}; }

}  // namespace interp
