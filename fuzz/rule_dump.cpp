// Feeds arbitrary rule texts to the rule splitter and prints what it cut as value dumps, with the
// colour switch on and off, checking that the pieces give back the rule: joined with their
// splitter for a splitter of text, concatenated for the empty one, and that the lists are made at
// the sizes the dump shows. The dumps go to /dev/null, so that the fuzzer's own output stays
// readable. When the input holds a NUL byte, the bytes before it are the splitters, one per line
// (an empty line is the empty splitter, at most eight are taken), and the rest is the rule;
// otherwise the splitters are "&&" and "||" and the whole input is the rule.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "interp/interpreter.h"
#include "valuedump/value_dump.h"

namespace {

constexpr std::size_t kMaxSplitters = 8;

void require(bool condition) {
  if (!condition) std::abort();
}

std::vector<std::string> splittersOf(std::string_view list) {
  std::vector<std::string> splitters;
  for (std::size_t start = 0; start <= list.size() && splitters.size() < kMaxSplitters;) {
    std::size_t end = list.find('\n', start);
    if (end == std::string_view::npos) end = list.size();
    splitters.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return splitters;
}

void checkPieces(std::string_view rule, std::string_view splitter,
                 const std::vector<std::string_view>& pieces) {
  require(pieces.size() == pieces.capacity());
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined += splitter;
    joined += pieces[i];
  }
  require(joined == rule);
  if (splitter.empty()) {
    require(pieces.empty() == rule.empty());
    for (const std::string_view piece : pieces) require(!piece.empty() && piece.size() <= 4);
  } else {
    require(!pieces.empty());
    for (const std::string_view piece : pieces)
      require(piece.find(splitter) == std::string_view::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) std::abort();
  ::close(null);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rule(reinterpret_cast<const char*>(data), size);
  interp::Interpreter interpreter = interp::New();
  const std::size_t nul = rule.find('\0');
  if (nul == std::string_view::npos) {
    interpreter.AddLogicSplitters({"&&", "||"});
  } else {
    interpreter.AddLogicSplitters(splittersOf(rule.substr(0, nul)));
    rule.remove_prefix(nul + 1);
  }

  const std::vector<std::vector<std::string_view>> pieceLists = interpreter.Cut(rule);
  const std::size_t splitters = interpreter.LogicSplitters.size();
  require(pieceLists.size() == splitters);
  std::size_t capacity = splitters == 0 ? 0 : 1;
  while (capacity < splitters) capacity *= 2;
  require(pieceLists.capacity() == capacity);
  for (std::size_t i = 0; i < splitters; ++i) {
    checkPieces(rule, interpreter.LogicSplitters[i], pieceLists[i]);
  }

  // Process prints with the process-wide switch, which stays off here since nothing decides it.
  valuedump::PrintValueDump(pieceLists, VALUEDUMP_CALLER("fuzz"), true);
  interpreter.Process(rule);
  return 0;
}
