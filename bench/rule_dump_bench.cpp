// Cutting a rule text and dumping its pieces, for rule texts of 1 to 16 MiB, with the colour
// switch on and off, written to /dev/null. Two shapes of rule: many short pieces between "&&"
// and "||", and one piece full of markup spans (each of which the colour switch renders). Both
// take time linear in the rule's size: the benchmark fits each to O(N) and reports how well (RMS).
//
// Run: cmake --preset release -B /tmp/bench-dump && cmake --build /tmp/bench-dump
//      --target rule_dump_bench && /tmp/bench-dump/bench/rule_dump_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "interp/interpreter.h"
#include "valuedump/value_dump.h"

namespace {

// The repeated unit of each shape, 33 bytes long.
constexpr std::string_view kPiecesUnit = "Host(`a.example`) && Path(`/`) ||";
constexpr std::string_view kSpansUnit = "<red>x</> <id> <bold>bold</> tail";

std::string ruleOf(std::string_view unit, std::int64_t bytes) {
  std::string rule;
  rule.reserve(static_cast<std::size_t>(bytes));
  while (rule.size() + unit.size() <= static_cast<std::size_t>(bytes)) rule += unit;
  return rule;
}

// StdoutToDevNull sends standard output, where the dumps go, to /dev/null while it lives; the
// figures are reported on standard output between benchmarks.
class StdoutToDevNull {
 public:
  StdoutToDevNull() {
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull < 0 || saved_ < 0 || ::dup2(devNull, STDOUT_FILENO) < 0) std::abort();
    ::close(devNull);
  }
  ~StdoutToDevNull() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_ = ::dup(STDOUT_FILENO);
};

void dumpRule(benchmark::State& state, std::string_view unit, bool colourSwitchOn) {
  const std::string rule = ruleOf(unit, state.range(0));
  interp::Interpreter interpreter = interp::New();
  interpreter.AddLogicSplitters({"&&", "||"});
  const StdoutToDevNull quiet;
  for (auto _ : state) {
    valuedump::PrintValueDump(interpreter.Cut(rule), VALUEDUMP_CALLER("rule_dump_bench"),
                              colourSwitchOn);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetComplexityN(state.range(0));
}

void BM_PiecesPlain(benchmark::State& state) { dumpRule(state, kPiecesUnit, false); }
void BM_PiecesColoured(benchmark::State& state) { dumpRule(state, kPiecesUnit, true); }
void BM_SpansPlain(benchmark::State& state) { dumpRule(state, kSpansUnit, false); }
void BM_SpansColoured(benchmark::State& state) { dumpRule(state, kSpansUnit, true); }

constexpr std::int64_t kMiB = 1 << 20;
BENCHMARK(BM_PiecesPlain)->RangeMultiplier(2)->Range(kMiB, 16 * kMiB)->Complexity(benchmark::oN);
BENCHMARK(BM_PiecesColoured)->RangeMultiplier(2)->Range(kMiB, 16 * kMiB)->Complexity(benchmark::oN);
BENCHMARK(BM_SpansPlain)->RangeMultiplier(2)->Range(kMiB, 16 * kMiB)->Complexity(benchmark::oN);
BENCHMARK(BM_SpansColoured)->RangeMultiplier(2)->Range(kMiB, 16 * kMiB)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
