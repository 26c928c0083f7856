// The user-space work of a back end for one everyday request, without sockets: parsing the
// request wrk sends and building its answer (RequestStream::consume), the answer alone
// (AppendAnswer), its Content-Type (SniffContentType) and one request of a pipelined batch of 16.
// Set beside the CPU time per request that bench/backend_vs_nginx.sh measures, these show how
// much of it is the back end's own and how much the kernel's.
//
// Run: cmake --preset release -B /tmp/bench-request && cmake --build /tmp/bench-request
//      --target request_bench && /tmp/bench-request/bench/request_bench
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "http/http_answer.h"
#include "http/mime_sniff.h"
#include "http/request_stream.h"

namespace {

constexpr std::string_view kRequest = "GET /test1 HTTP/1.1\r\nHost: 127.0.0.1:3001\r\n\r\n";
constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

void BM_Consume(benchmark::State& state, int requests) {
  std::string batch;
  for (int i = 0; i < requests; ++i) batch.append(kRequest);
  appkit::RequestStream stream;
  appkit::AnswerScratch scratch;
  std::string out;
  for (auto _ : state) {
    out.clear();
    stream.consume(batch, kDate, scratch, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * requests);
}
BENCHMARK_CAPTURE(BM_Consume, one_request, 1);
BENCHMARK_CAPTURE(BM_Consume, pipelined_16, 16);

void BM_AppendAnswer(benchmark::State& state) {
  const appkit::RequestHead request{
      .method = "GET", .target = "/test1", .hostFields = 1, .host = "127.0.0.1:3001"};
  appkit::AnswerScratch scratch;
  std::string out;
  for (auto _ : state) {
    out.clear();
    appkit::AppendAnswer(request, kDate, scratch, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendAnswer);

void BM_SniffHostBody(benchmark::State& state) {
  const std::string body = "127.0.0.1:3001/test1 OK\n";
  for (auto _ : state) benchmark::DoNotOptimize(appkit::SniffContentType(body).data());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SniffHostBody);

}  // namespace

BENCHMARK_MAIN();
