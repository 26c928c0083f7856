// Loading a configuration file of 100,000 routers (and as many services), side by side in one run:
// the YAML events alone, the whole Load (lookup, read, events, tree, typing, folding), Load with
// the listing of the routers that the routing model does, and a general YAML library's load of
// the same text into its own tree as a peer. Each benchmark also reports the peak memory of one
// run, measured in a fresh process: the resident set's growth and its whole size at the peak, and
// the growth per byte of the file.
//
// Run: cmake --preset release -B /tmp/bench-confsrc && cmake --build /tmp/bench-confsrc
//      --target confsrc_bench && /tmp/bench-confsrc/bench/confsrc_bench
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>
#include <yaml.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "confsrc/config.h"
#include "confsrc/read_file.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRouters = 100'000;

// Fixture holds the generated file in a directory of its own for the whole run.
struct Fixture {
  fs::path dir;
  std::string content;

  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "confsrc-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    std::string routers = "http:\n  routers:\n", services = "  services:\n";
    for (int i = 0; i < kRouters; ++i) {
      const std::string n = std::to_string(i);
      routers.append("    Router").append(n).append(":\n      entryPoint: web\n      service: app");
      routers.append(n).append("\n      rules: 'Host(`h").append(n);
      routers.append(".example`) && PathPrefix(`/api`) || Method(`GET`)'\n");
      services.append("    app").append(n).append(": '127.0.0.1:3001'\n");
    }
    content = routers + services +
              "entrypoints:\n  web:\n    tls:\n      enabled: false\n"
              "tls:\n  certProviders:\n    default:\n      cert: certs/server.crt\n"
              "      key: certs/server.key\n";
    std::ofstream(dir / "config.yaml") << content;
  }
  ~Fixture() { fs::remove_all(dir); }
};

const Fixture& fixture() {
  static const Fixture generated;
  return generated;
}

long statusKiB(const char* field) {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long value = -1;
  const std::size_t length = std::strlen(field);
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, field, length) == 0) value = std::atol(line + length);
  }
  std::fclose(status);
  return value;
}

// Peak is the memory that one run of a piece of work takes, measured in a fresh process.
struct Peak {
  double growthMiB = -1;  // the resident set's rise above where it was before the work
  double totalMiB = -1;   // the process's whole resident set at its peak
};

// measurePeak runs the work named in this same program, started afresh with "--peak NAME DIR",
// so that no memory freed by earlier runs hides the work's own.
Peak measurePeak(const std::string& name) {
  const std::string command = "/proc/" + std::to_string(::getpid()) + "/exe --peak " + name + " '" +
                              fixture().dir.string() + "'";
  Peak peak;
  if (std::FILE* child = ::popen(command.c_str(), "r")) {
    if (std::fscanf(child, "%lf %lf", &peak.growthMiB, &peak.totalMiB) != 2) peak = Peak{};
    ::pclose(child);
  }
  return peak;
}

std::size_t parseEvents(const std::string& content) {
  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) == 0) std::abort();
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(content.data()),
                               content.size());
  yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
  std::size_t events = 0;
  yaml_event_t event;
  while (true) {
    if (yaml_parser_parse(&parser, &event) == 0) std::abort();
    ++events;
    const bool end = event.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&event);
    if (end) break;
  }
  yaml_parser_delete(&parser);
  return events;
}

void load(const std::string& dir) {
  auto config = confsrc::NewConfig("config", "yaml", dir);
  if (config->Load()) std::abort();
  benchmark::DoNotOptimize(config);
}

void loadAndListRouters(const std::string& dir) {
  auto config = confsrc::NewConfig("config", "yaml", dir);
  if (config->Load()) std::abort();
  const auto routers = config->Section("http.routers");
  if (routers == nullptr || routers->Settings().size() != kRouters) std::abort();
}

// loadPeer loads the text with the peer library into its own node tree.
void loadPeer(const std::string& content) {
  const YAML::Node tree = YAML::Load(content);
  if (!tree["http"]["routers"].IsMap()) std::abort();
  benchmark::DoNotOptimize(tree);
}

void setCounters(benchmark::State& state, const std::string& name) {
  const Peak peak = measurePeak(name);
  const double fileMiB = static_cast<double>(fixture().content.size()) / (1024.0 * 1024.0);
  state.counters["file_MiB"] = fileMiB;
  state.counters["peak_growth_MiB"] = peak.growthMiB;
  state.counters["peak_rss_MiB"] = peak.totalMiB;
  state.counters["growth_per_byte"] = peak.growthMiB / fileMiB;
}

void BM_ParseEventsOnly(benchmark::State& state) {
  const std::string& content = fixture().content;
  for (auto _ : state) benchmark::DoNotOptimize(parseEvents(content));
  setCounters(state, "events");
}
BENCHMARK(BM_ParseEventsOnly)->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) {
  for (auto _ : state) load(fixture().dir.string());
  setCounters(state, "load");
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

void BM_LoadAndListRouters(benchmark::State& state) {
  for (auto _ : state) loadAndListRouters(fixture().dir.string());
  setCounters(state, "list");
}
BENCHMARK(BM_LoadAndListRouters)->Unit(benchmark::kMillisecond);

void BM_PeerLibraryLoad(benchmark::State& state) {
  const std::string& content = fixture().content;
  for (auto _ : state) loadPeer(content);
  setCounters(state, "peer");
}
BENCHMARK(BM_PeerLibraryLoad)->Unit(benchmark::kMillisecond);

// runPeak is the "--peak NAME DIR" mode: one run of the work, then the growth and the total.
int runPeak(const std::string& name, const std::string& dir) {
  // The bare parse and the peer are given the text read beforehand, as in their benchmarks.
  std::string content;
  if (name == "events" || name == "peer") {
    content = std::get<std::string>(confsrc::ReadWholeFile(dir + "/config.yaml"));
  }
  // Writing 5 to clear_refs resets the high-water mark to the present resident set.
  if (std::FILE* clear = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", clear);
    std::fclose(clear);
  }
  const long before = statusKiB("VmRSS:");
  if (name == "events") {
    benchmark::DoNotOptimize(parseEvents(content));
  } else if (name == "peer") {
    loadPeer(content);
  } else if (name == "load") {
    load(dir);
  } else {
    loadAndListRouters(dir);
  }
  const long peak = statusKiB("VmHWM:");
  std::printf("%f %f\n", static_cast<double>(peak - before) / 1024.0,
              static_cast<double>(peak) / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--peak") return runPeak(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
