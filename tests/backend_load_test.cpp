// The gateway's test back ends under many clients and under clients that misbehave, run as a user
// runs the gateway: many keep-alive clients at once, clients that stall half-way through a
// request, clients that reset the connection, and a descriptor limit that the clients exhaust.
// The back end must answer every request right, keep answering others meanwhile, end the sessions
// of clients that left, and give back what those sessions held.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "gateway_process.h"
#include "testsupport/http_client.h"

namespace gateway_test {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpAnswer;
using testsupport::HttpClient;
using testsupport::HttpGet;

constexpr int kPort = 3001;
constexpr auto kPollInterval = 20ms;
// Bounds every wait on the gateway, only so that a fault cannot hang the suite.
constexpr auto kWaitLimit = 30s;
constexpr std::chrono::milliseconds kSocketLimit = 10s;

// The paths the clients take turns at, with the body each gets from the back end on kPort.
struct Route {
  std::string_view path;
  std::string_view body;
};
constexpr Route kRoutes[] = {
    {"/", "localhost:3001/ OK\n"},
    {"/test1", "localhost:3001/test1 OK\n"},
    {"/test2", "localhost:3001/test2 OK\n"},
};

std::string get(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: localhost:" + std::to_string(kPort) +
         "\r\n\r\n";
}

bool isRightAnswer(std::string_view answer, const Route& route) {
  return answer.starts_with("HTTP/1.1 200 OK\r\n") &&
         answer.ends_with("\r\n\r\n" + std::string(route.body));
}

// An answer that came whole and is right.
bool isRightAnswer(const HttpAnswer& answer, const Route& route) {
  return answer.status != 0 && isRightAnswer(answer.text, route);
}

// Asks the connection for the route and says whether the answer was right.
bool answersRight(HttpClient& connection, const Route& route) {
  return connection.Send(get(route.path)) && isRightAnswer(connection.ReadAnswer(), route);
}

bool waitUntil(const std::function<bool()>& condition) {
  for (auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(kPollInterval)) {
    if (condition()) return true;
  }
  return condition();
}

// A "Name:   1234 kB" line of /proc/<pid>/status, in KiB.
long statusKiB(pid_t pid, std::string_view name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

long residentKiB(pid_t pid) { return statusKiB(pid, "VmRSS"); }

// The sockets listening on the TCP port, as /proc/<pid>/fd names them ("socket:[inode]").
std::vector<std::string> listeningSockets(int port) {
  std::vector<std::string> sockets;
  for (const char* table : {"/proc/net/tcp6", "/proc/net/tcp"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode"
    for (std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
         in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
         timeout >> inode;
         std::getline(in, line)) {
      const size_t colon = local.rfind(':');
      if (state == "0A" && colon != std::string::npos &&
          std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) {
        sockets.push_back("socket:[" + inode + "]");
      }
    }
  }
  return sockets;
}

// listensOn says whether the process itself holds a socket listening on the TCP port, and not
// some other program that answers there.
bool listensOn(pid_t pid, int port) {
  const std::vector<std::string> sockets = listeningSockets(port);
  const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code unreadable;
    const std::string target = std::filesystem::read_symlink(it->path(), unreadable).string();
    if (std::find(sockets.begin(), sockets.end(), target) != sockets.end()) return true;
  }
  return false;
}

// The descriptors of the process whose /proc/<pid>/fd link reads target, such as
// "anon_inode:[eventpoll]".
long descriptorsNamed(pid_t pid, std::string_view target) {
  const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  long count = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code unreadable;
    if (std::filesystem::read_symlink(it->path(), unreadable) == target) ++count;
  }
  return count;
}

long openDescriptors(pid_t pid) {
  const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  long count = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count;
}

// quotaIn is the CPU time that the control group at directory allows itself in each period, in
// CPUs rounded up: "QUOTA PERIOD" or "max PERIOD" in cpu.max (v2), the quota (-1 for none) and
// the period in two files (v1); nothing when the group sets none.
std::optional<long> quotaIn(const std::filesystem::path& directory, bool unified) {
  std::string quota;
  long period = 0;
  const bool read = unified
                        ? static_cast<bool>(std::ifstream(directory / "cpu.max") >> quota >> period)
                        : std::ifstream(directory / "cpu.cfs_quota_us") >> quota &&
                              std::ifstream(directory / "cpu.cfs_period_us") >> period;
  // "max" reads as no time.
  const long time = read ? std::strtol(quota.c_str(), nullptr, 10) : 0;
  if (time <= 0 || period <= 0) return std::nullopt;
  return (time + period - 1) / period;
}

// cpuQuota is the least CPU time that this process's control group and the groups above it
// allow, in CPUs rounded up, read where the hierarchies are mounted as a rule (cgroup v2 at
// /sys/fs/cgroup, the v1 cpu controller at /sys/fs/cgroup/cpu or /sys/fs/cgroup/cpu,cpuacct);
// nothing when no group sets a quota.
std::optional<long> cpuQuota() {
  std::optional<long> least;
  std::ifstream groups("/proc/self/cgroup");
  // "ID:CONTROLLERS:PATH", where the v2 hierarchy has no controllers.
  for (std::string line; std::getline(groups, line);) {
    const size_t first = line.find(':');
    const size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    std::istringstream controllers(line.substr(first + 1, second - first - 1));
    const bool unified = second == first + 1;
    bool cpu = false;
    for (std::string name; std::getline(controllers, name, ',');) cpu = cpu || name == "cpu";
    if (!unified && !cpu) continue;
    const std::filesystem::path group = line.substr(second + 1);
    for (const char* mount :
         unified ? std::vector{"/sys/fs/cgroup"}
                 : std::vector{"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
      // From the group up to the hierarchy's top.
      for (std::filesystem::path below = group.relative_path();; below = below.parent_path()) {
        if (const std::optional<long> quota = quotaIn(mount / below, unified)) {
          least = std::min(least.value_or(*quota), *quota);
        }
        if (below.empty()) break;
      }
    }
  }
  return least;
}

// The workers the gateway starts for each back end, which inherits this process's CPUs and
// control groups: one for each CPU the process may run on, or, where the groups allow less CPU
// time than that, one for each CPU of that time.
long workersPerBackEnd() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const long usable = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  return std::min(usable, cpuQuota().value_or(usable));
}

// CPUQuotaGroup is a control group made for the test, which allows its processes one CPU's time
// in each period, removed when it goes. Directory() is empty where this process cannot make one:
// without root, or without the cpu controller (v2) or its hierarchy (v1).
class CPUQuotaGroup {
 public:
  CPUQuotaGroup() {
    const std::string name = "gateway-test-" + std::to_string(getpid());
    std::ifstream controllers("/sys/fs/cgroup/cgroup.subtree_control");
    for (std::string controller; controllers >> controller;) {
      if (controller == "cpu") {
        make("/sys/fs/cgroup/" + name, {{"cpu.max", "100000 100000"}});
        return;
      }
    }
    for (const std::filesystem::path v1 : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
      if (std::filesystem::exists(v1 / "cpu.cfs_quota_us")) {
        make(v1 / name, {{"cpu.cfs_period_us", "100000"}, {"cpu.cfs_quota_us", "100000"}});
        return;
      }
    }
  }
  CPUQuotaGroup(const CPUQuotaGroup&) = delete;
  CPUQuotaGroup& operator=(const CPUQuotaGroup&) = delete;
  ~CPUQuotaGroup() {
    // A group can go only once the processes in it are reaped, a moment after they end.
    if (!directory_.empty()) waitUntil([this] { return rmdir(directory_.c_str()) == 0; });
  }

  const std::filesystem::path& Directory() const { return directory_; }

 private:
  void make(const std::filesystem::path& directory,
            const std::vector<std::pair<std::string, std::string>>& settings) {
    if (mkdir(directory.c_str(), 0755) != 0) return;
    for (const auto& [file, value] : settings) {
      std::ofstream setting(directory / file);
      if (!(setting << value << std::flush)) {
        rmdir(directory.c_str());
        return;
      }
    }
    directory_ = directory;
  }

  std::filesystem::path directory_;
};

// raiseOwnFileLimit raises this process's soft limit of open files to at least needed, and says
// whether the hard limit allowed it.
bool raiseOwnFileLimit(rlim_t needed) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= needed) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) return false;
  limit.rlim_cur = needed;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

struct LoadResult {
  long answers = 0;
  long wrongAnswers = 0;
  long failedClients = 0;
  long connections = 0;

  LoadResult& operator+=(const LoadResult& other) {
    answers += other.answers;
    wrongAnswers += other.wrongAnswers;
    failedClients += other.failedClients;
    connections += other.connections;
    return *this;
  }
};

// driveClients keeps `clients` keep-alive connections busy for the duration from the calling
// thread, each sending its next request as soon as its answer is in. Each client opens a new
// connection after every requestsPerConnection answers, so that the back end also makes and ends
// sessions all along. A client fails when its connection ends or nothing comes for a long while.
LoadResult driveClients(int clients, std::chrono::milliseconds duration,
                        int requestsPerConnection) {
  struct Client {
    std::optional<HttpClient> connection;
    long answers = 0;
    size_t route = 0;
  };
  LoadResult result;
  std::vector<Client> all(static_cast<size_t>(clients));
  const int poller = epoll_create1(EPOLL_CLOEXEC);
  const auto sendNext = [&](size_t index) {
    Client& client = all[index];
    if (client.answers % requestsPerConnection == 0) {
      client.connection.reset();
      client.connection.emplace(kPort);
      ++result.connections;
      epoll_event interest{.events = EPOLLIN, .data = {.u64 = index}};
      if (!client.connection->Connected() ||
          epoll_ctl(poller, EPOLL_CTL_ADD, client.connection->Fd(), &interest) != 0) {
        return false;
      }
    }
    client.route = static_cast<size_t>(client.answers + static_cast<long>(index)) % 3;
    return client.connection->Send(get(kRoutes[client.route].path));
  };
  const auto retire = [&](size_t index) {
    all[index].connection.reset();
    --clients;
  };
  for (size_t i = 0; i < all.size(); ++i) {
    if (!sendNext(i)) {
      ++result.failedClients;
      retire(i);
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + duration;
  std::vector<epoll_event> events(256);
  while (clients > 0) {
    const int ready = epoll_wait(poller, events.data(), static_cast<int>(events.size()),
                                 static_cast<int>(kSocketLimit.count()));
    if (ready <= 0) {
      result.failedClients += clients;
      break;
    }
    for (int e = 0; e < ready; ++e) {
      const size_t index = events[e].data.u64;
      Client& client = all[index];
      if (!client.connection->ReceiveWaiting()) {
        ++result.failedClients;
        retire(index);
        continue;
      }
      const std::optional<HttpAnswer> answer = client.connection->TakeReceivedAnswer();
      if (!answer) continue;
      if (client.connection->Pending() != 0 || !isRightAnswer(*answer, kRoutes[client.route])) {
        ++result.wrongAnswers;
      }
      ++client.answers;
      ++result.answers;
      if (std::chrono::steady_clock::now() >= deadline) {
        retire(index);
      } else if (!sendNext(index)) {
        ++result.failedClients;
        retire(index);
      }
    }
  }
  all.clear();
  close(poller);
  return result;
}

// runKeepAliveClients is driveClients with the clients shared out between a few threads, so that
// the clients keep up with the back end's workers.
LoadResult runKeepAliveClients(int clients, std::chrono::milliseconds duration,
                               int requestsPerConnection) {
  constexpr int kThreads = 4;
  std::vector<LoadResult> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    const int share = clients / kThreads + (t < clients % kThreads ? 1 : 0);
    threads.emplace_back(
        [&result = results[static_cast<size_t>(t)], share, duration, requestsPerConnection] {
          result = driveClients(share, duration, requestsPerConnection);
        });
  }
  LoadResult total;
  for (int t = 0; t < kThreads; ++t) {
    threads[static_cast<size_t>(t)].join();
    total += results[static_cast<size_t>(t)];
  }
  return total;
}

class BackEndLoadTest : public testing::Test {
 protected:
  // startGateway starts the gateway and waits until both back ends answer, then notes how many
  // descriptors it holds with no client connected.
  void startGateway(Gateway::Options options) {
    sandbox.WriteConfig(
        "http:\n  routers: {}\n  services: {}\nentrypoints: {}\ntls:\n  certProviders: {}\n");
    // Whole-program tests of other build trees may hold the ports for a while.
    ASSERT_TRUE(waitUntil([] {
      return listeningSockets(kPort).empty() && listeningSockets(3002).empty();
    })) << "ports "
        << kPort << " and 3002 stay taken";
    gateway.emplace(sandbox, std::move(options));
    // Another gateway on these ports would answer in this one's place.
    ASSERT_TRUE(waitUntil([this] {
      return listensOn(gateway->Pid(), kPort) && listensOn(gateway->Pid(), 3002);
    })) << gateway->Stderr();
    ASSERT_TRUE(WaitUntilServing(kPort)) << gateway->Stderr();
    ASSERT_TRUE(WaitUntilServing(3002)) << gateway->Stderr();
    // The sessions of those first requests end a moment after their clients close.
    long last = -1;
    ASSERT_TRUE(waitUntil([&] {
      const long now = openDescriptors(gateway->Pid());
      return std::exchange(last, now) == now;
    }));
    idleDescriptors = last;
  }
  void startGateway() { startGateway({.environment = BaseEnvironment(sandbox)}); }

  // In a build with AddressSanitizer, freed memory waits in a quarantine (256 MiB by default)
  // before it can be used again, which would look like memory held for clients that left.
  void startGatewayForMemoryChecks(bool ioUringRefused = false) {
    const char* testOptions = std::getenv("ASAN_OPTIONS");
    const std::string asanOptions = std::string("ASAN_OPTIONS=") +
                                    (testOptions ? std::string(testOptions) + ":" : "") +
                                    "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    startGateway(
        {.environment = BaseEnvironment(sandbox, {asanOptions}), .ioUringRefused = ioUringRefused});
  }

  // memoryLimitKiB is how high the gateway's RSS may stay once the requests that came after the
  // baseline were answered. glibc keeps up to its trim threshold (128 KiB) free at the top of each
  // thread's arena, and each back end has a worker thread per CPU; 2 MiB more covers the rest of
  // the process and the per-thread caches of a sanitizer's allocator. AddressSanitizer also keeps
  // the shadow of memory the program touched, an eighth of it, after the memory is given back,
  // and its allocator keeps freed small blocks mapped for reuse, such as those a string passed
  // through while it grew: a quarter of the peak's growth covers both. ThreadSanitizer, too,
  // keeps the shadow and the metadata of memory once touched; with few CPUs, and so little room
  // for the arenas above, it goes past the limit without that quarter.
  // Only the sanitizer builds read the gateway's own peak. Serving also touches, once, the
  // receive buffers of the workers on io_uring (512 KiB each), whose shadow ThreadSanitizer
  // keeps too, four times as large.
  // NOLINTNEXTLINE(readability-convert-member-functions-to-static)
  long memoryLimitKiB(long baseline) const {
#if defined(__SANITIZE_THREAD__)
    constexpr long kShadowed = 5;
#else
    constexpr long kShadowed = 1;
#endif
    long limit =
        baseline + 2 * workersPerBackEnd() * 128 + 2048 + workersPerBackEnd() * 512 * kShadowed;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    limit += (statusKiB(gateway->Pid(), "VmHWM") - baseline) / 4;
#endif
    return limit;
  }

  // Waits until the gateway has ended the sessions of every client that left, which shows in
  // the descriptors it holds; stillConnected clients have not left.
  bool sessionsEnded(long stillConnected = 0) const {
    return waitUntil(
        [&] { return openDescriptors(gateway->Pid()) <= idleDescriptors + stillConnected; });
  }

  // A sanitizer in the gateway reports what it finds on standard error and may go on running.
  void TearDown() override {
    if (!gateway) return;
    const std::string err = gateway->Stderr();
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
  }

  Sandbox sandbox;
  // Made before the gateway and removed after it, as the group can go only once it is empty.
  std::optional<CPUQuotaGroup> quotaGroup;
  std::optional<Gateway> gateway;
  long idleDescriptors = 0;
};

TEST_F(BackEndLoadTest, ThousandKeepAliveClientsGetRightAnswersAndTheirMemoryComesBack) {
  constexpr int kClients = 1000;
  if (!raiseOwnFileLimit(kClients + 64)) {
    GTEST_SKIP() << "the hard limit of open files is below " << kClients + 64;
  }
  ASSERT_NO_FATAL_FAILURE(startGatewayForMemoryChecks());
  const pid_t pid = gateway->Pid();
  // The first round brings what the back end keeps for reuse up to what this many clients need:
  // Asio's pool of descriptor states, each worker's buffers and each worker thread's malloc
  // arena. Memory taken after the second round on top of that is held for clients that left.
  const LoadResult warmUp = runKeepAliveClients(kClients, 1s, 10);
  ASSERT_EQ(warmUp.failedClients, 0);
  ASSERT_TRUE(sessionsEnded());
  const long baseline = residentKiB(pid);

  const LoadResult load = runKeepAliveClients(kClients, 2s, 10);
  EXPECT_EQ(load.failedClients, 0);
  EXPECT_EQ(load.wrongAnswers, 0);
  EXPECT_GE(load.answers, kClients);
  ASSERT_TRUE(sessionsEnded()) << openDescriptors(pid) << " descriptors open, " << idleDescriptors
                               << " before the clients came";
  const long after = residentKiB(pid);

  // The clients made thousands of sessions and many more requests, so holding a session's memory
  // or a request's would go far over the limit.
  EXPECT_LE(after, memoryLimitKiB(baseline))
      << "RSS " << baseline << " KiB after the warm-up, peak " << statusKiB(pid, "VmHWM")
      << " KiB, " << after << " KiB after " << load.answers << " answers on " << load.connections
      << " connections";
}

TEST_F(BackEndLoadTest, MemoryGrownForHugeRequestsComesBackOnceTheyAreAnswered) {
  // The largest request line (8 KiB) and header section (64 KiB) served, and heads well over
  // what a worker keeps of a buffer, which are refused as soon as they pass the limits.
  const std::string longestPath(std::size_t{8} * 1024 - 16, 'a');
  const std::string largestHost(std::size_t{64} * 1024 - 10, 'a');
  const std::string huge(std::size_t{512} * 1024, 'a');
  struct Case {
    std::string_view name;
    std::string request;
    std::string_view answerStart;
  };
  const Case cases[] = {
      {"longest path", "GET /" + longestPath + " HTTP/1.1\r\nHost: localhost:3001\r\n\r\n",
       "HTTP/1.1 404 "},
      {"longest unclean path",
       "GET //" + longestPath.substr(1) + " HTTP/1.1\r\nHost: localhost:3001\r\n\r\n",
       "HTTP/1.1 301 "},
      {"largest host", "GET /test1 HTTP/1.1\r\nHost: " + largestHost + "\r\n\r\n", "HTTP/1.1 200 "},
      {"huge path", "GET /" + huge + " HTTP/1.1\r\nHost: localhost:3001\r\n\r\n", "HTTP/1.1 414 "},
      {"huge host", "GET /test1 HTTP/1.1\r\nHost: " + huge + "\r\n\r\n", "HTTP/1.1 431 "},
  };
  ASSERT_NO_FATAL_FAILURE(startGatewayForMemoryChecks());
  const pid_t pid = gateway->Pid();
  ASSERT_EQ(runKeepAliveClients(100, 300ms, 10).failedClients, 0);
  ASSERT_TRUE(sessionsEnded());
  [[maybe_unused]] const long baseline = residentKiB(pid);
  // The back end hands connections to its workers in turn, so with twice as many clients as
  // workers every worker serves two, and every session stays until the last client is served.
  // One client at a time: ThreadSanitizer makes huge requests served side by side very slow.
  const long clients = 2 * workersPerBackEnd();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<HttpClient> all;
    for (long i = 0; i < clients; ++i) {
      HttpClient& client = all.emplace_back(kPort);
      ASSERT_TRUE(client.Connected());
      ASSERT_TRUE(client.Send(c.request));
      const HttpAnswer answer = client.ReadAnswer();
      ASSERT_NE(answer.status, 0);
      EXPECT_TRUE(answer.text.starts_with(c.answerStart)) << answer.text.substr(0, 100);
    }
    // Not under the sanitizers, whose allocators replace the one this is about: ThreadSanitizer's
    // own trace of each thread's events grows by tens of MiB with requests this large and keeps
    // them, and AddressSanitizer's allocator keeps the blocks a huge string passed through while
    // it grew mapped for reuse, by size class, a share of the peak that varies from run to run.
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    EXPECT_LE(residentKiB(pid), memoryLimitKiB(baseline))
        << "with the clients still connected: RSS " << baseline << " KiB before, peak "
        << statusKiB(pid, "VmHWM") << " KiB";
#endif
    all.clear();
    ASSERT_TRUE(sessionsEnded());
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    EXPECT_LE(residentKiB(pid), memoryLimitKiB(baseline))
        << "after the clients left: RSS " << baseline << " KiB before, peak "
        << statusKiB(pid, "VmHWM") << " KiB";
#endif
  }
}

TEST_F(BackEndLoadTest, AClientThatDoesNotReadItsAnswersIsNotReadFurther) {
  ASSERT_NO_FATAL_FAILURE(startGatewayForMemoryChecks());
  const pid_t pid = gateway->Pid();
  const long baseline = residentKiB(pid);
  std::string burst;
  while (burst.size() < std::size_t{1} << 20) burst += get("/test1");
  // The requests go until the socket takes no more for a while: the back end has stopped reading
  // them. Were it to read on, the answers (three times the requests' size) would pile up in it.
  constexpr std::size_t kMostSent = std::size_t{256} << 20;
  HttpClient client(kPort, {.receiveBuffer = 4096});
  ASSERT_TRUE(client.Connected());
  std::size_t sent = 0;
  for (auto still = std::chrono::steady_clock::now();
       sent < kMostSent && std::chrono::steady_clock::now() - still < 300ms;) {
    const std::size_t taken = client.SendWhatFits(burst);
    if (taken > 0) still = std::chrono::steady_clock::now();
    if (taken == 0) std::this_thread::sleep_for(kPollInterval);
    sent += taken;
  }
  EXPECT_LT(sent, kMostSent);
  EXPECT_LE(residentKiB(pid), memoryLimitKiB(baseline))
      << "RSS " << baseline << " KiB before, peak " << statusKiB(pid, "VmHWM") << " KiB, after "
      << sent << " bytes of requests";
  const std::optional<std::string> other = HttpGet(kPort, "/test2");
  EXPECT_TRUE(other && isRightAnswer(*other, kRoutes[2])) << other.value_or("no answer");
}

// A sanitizer's allocator keeps the memory given back for reuse, with its shadow, so that a
// sanitized gateway's RSS says little of what it holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kRSSFollowsTheProgram = false;
#else
constexpr bool kRSSFollowsTheProgram = true;
#endif

// Clients that send heads they never finish, and clients that never read the answers to large
// requests, hold the back end to its memory budget (64 MiB) on either loop, while a client beside
// them is served as ever; once they are gone, so is the memory.
TEST_F(BackEndLoadTest, HostileClientsKeepTheBackEndWithinItsMemoryBudgetOnEitherLoop) {
  constexpr int kClients = 2000;
  if (!raiseOwnFileLimit(kClients + 64)) {
    GTEST_SKIP() << "the hard limit of open files is below " << kClients + 64;
  }
  const std::string unfinishedHead =
      "GET /test1 HTTP/1.1\r\nHost: h\r\nX-Fill: " + std::string(std::size_t{1000} << 10, 'f');
  std::string largeRequests;
  for (int i = 0; i < 8; ++i) {
    largeRequests += "GET /test1 HTTP/1.1\r\nHost: " + std::string(60 << 10, 'h') + "\r\n\r\n";
  }
  const std::string unreadAnswers = largeRequests;
  // Past the budget: the receive buffers of the workers, which serving touches once; up to
  // 64 KiB a worker that it has not counted yet; and what the allocator keeps of the memory that
  // connections gave back while others still come.
  constexpr long kBudgetKiB = 64 << 10;
  const long touchedKiB = workersPerBackEnd() * 512;
  const long slackKiB = touchedKiB + (24 << 10);
  for (const bool ioUringRefused : {false, true}) {
    SCOPED_TRACE(ioUringRefused ? "on epoll" : "on the loop the system allows");
    if (gateway) {
      gateway->Signal(SIGTERM);
      ASSERT_TRUE(gateway->WaitExit());
      gateway.reset();
    }
    ASSERT_NO_FATAL_FAILURE(startGatewayForMemoryChecks(ioUringRefused));
    const pid_t pid = gateway->Pid();
    const long baseline = residentKiB(pid);
    for (const std::string* load : {&unfinishedHead, &unreadAnswers}) {
      SCOPED_TRACE(load == &unfinishedHead ? "unfinished heads" : "unread answers");
      std::vector<HttpClient> clients;
      clients.reserve(kClients);
      for (int i = 0; i < kClients; ++i) {
        clients.emplace_back(kPort, testsupport::HttpClientOptions{.receiveBuffer = 4096});
        ASSERT_TRUE(clients.back().Connected()) << "client " << i;
      }
      // Each client sends its load until the back end takes no more for a while.
      std::vector<std::size_t> sent(kClients, 0);
      long highest = residentKiB(pid);
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      for (auto still = std::chrono::steady_clock::now();
           std::chrono::steady_clock::now() - still < 300ms &&
           std::chrono::steady_clock::now() < deadline;) {
        bool moved = false;
        for (int i = 0; i < kClients; ++i) {
          if (sent[i] == load->size()) continue;
          const std::size_t taken =
              clients[i].SendWhatFits(std::string_view(*load).substr(sent[i]));
          sent[i] += taken;
          moved = moved || taken > 0;
        }
        highest = std::max(highest, residentKiB(pid));
        if (moved) {
          still = std::chrono::steady_clock::now();
        } else {
          std::this_thread::sleep_for(kPollInterval);
        }
      }
      if (kRSSFollowsTheProgram) {
        EXPECT_LE(highest - baseline, kBudgetKiB + slackKiB)
            << "RSS " << baseline << " KiB before, " << highest << " KiB at the highest";
      }
      const std::optional<std::string> other = HttpGet(kPort, "/test2");
      EXPECT_TRUE(other && isRightAnswer(*other, kRoutes[2])) << other.value_or("no answer");
      clients.clear();
      ASSERT_TRUE(sessionsEnded());
    }
    // The last of the memory goes once the kernel has let go of the sends called off. The
    // allocator cannot give back the pages it shares with blocks still in use, a few megabytes
    // after so many connections came and went on every worker.
    if (kRSSFollowsTheProgram) {
      const long limit = memoryLimitKiB(baseline) + (8 << 10);
      EXPECT_TRUE(waitUntil([&] { return residentKiB(pid) <= limit; }))
          << "RSS " << baseline << " KiB before, " << residentKiB(pid) << " KiB after, more than "
          << limit;
    }
  }
}

TEST_F(BackEndLoadTest, StalledClientsDoNotKeepOthersWaiting) {
  constexpr int kStalled = 3000;
  if (!raiseOwnFileLimit(kStalled + 64)) {
    GTEST_SKIP() << "the hard limit of open files is below " << kStalled + 64;
  }
  ASSERT_NO_FATAL_FAILURE(startGateway());
  const std::string request = get("/test1");
  const size_t half = request.size() / 2;
  std::vector<HttpClient> stalled;
  stalled.reserve(kStalled);
  for (int i = 0; i < kStalled; ++i) {
    stalled.emplace_back(kPort);
    ASSERT_TRUE(stalled.back().Connected()) << "client " << i;
    ASSERT_TRUE(stalled.back().Send(request.substr(0, half)));
  }
  ASSERT_TRUE(waitUntil([&] {
    return openDescriptors(gateway->Pid()) >= idleDescriptors + kStalled;
  })) << "the back end did not take every stalled client";

  HttpClient other(kPort);
  ASSERT_TRUE(other.Connected());
  for (const Route& route : kRoutes) EXPECT_TRUE(answersRight(other, route)) << route.path;

  // Each stalled request, completed at last, is answered as if it had come in one piece.
  int rightAnswers = 0;
  for (HttpClient& client : stalled) {
    if (!client.Send(std::string_view(request).substr(half))) continue;
    if (isRightAnswer(client.ReadAnswer(), kRoutes[1])) ++rightAnswers;
  }
  EXPECT_EQ(rightAnswers, kStalled);
}

TEST_F(BackEndLoadTest, ClientsThatResetTheConnectionLeaveTheBackEndServing) {
  std::string burst;
  for (int i = 0; i < 20000; ++i) burst += get("/test1");
  // Far more than the back end takes in one read, there at once when the reset comes.
  const std::string bulkBody =
      "POST /test1 HTTP/1.1\r\nHost: localhost:3001\r\nContent-Length: 10000000\r\n\r\n" +
      std::string(900000, 'b');
  struct Case {
    std::string_view name;
    std::string_view sent;
    // A small receive buffer lets the answers pile up at the back end, which then waits to send
    // them when the reset comes.
    int receiveBuffer = 0;
    bool readOneAnswer = false;
  };
  const Case cases[] = {
      {"half a head", "GET /test1 HTTP/1.1\r\nHost: local"},
      {"part of a body",
       "POST /test1 HTTP/1.1\r\nHost: localhost:3001\r\nContent-Length: 100000\r\n\r\nabc"},
      {"part of a chunked body",
       "POST /test1 HTTP/1.1\r\nHost: localhost:3001\r\nTransfer-Encoding: chunked\r\n\r\n"
       "400\r\nabc"},
      {"much of a body at once", bulkBody},
      {"pipelined answers not read", burst, 4096},
      {"pipelined answers read in part", burst, 4096, true},
  };
  constexpr int kClientsPerCase = 50;
  ASSERT_NO_FATAL_FAILURE(startGateway());
  HttpClient steady(kPort);
  ASSERT_TRUE(steady.Connected());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < kClientsPerCase; ++i) {
      HttpClient client(kPort, {.receiveBuffer = c.receiveBuffer});
      ASSERT_TRUE(client.Connected());
      client.SendWhatFits(c.sent);
      if (c.readOneAnswer) {
        ASSERT_NE(client.ReadAnswer().status, 0);
      }
      client.Reset();
    }
    EXPECT_TRUE(answersRight(steady, kRoutes[2]));
    std::optional<std::string> fresh = HttpGet(kPort, "/test1");
    EXPECT_TRUE(fresh && isRightAnswer(*fresh, kRoutes[1])) << fresh.value_or("no answer");
  }
  EXPECT_TRUE(sessionsEnded(/*stillConnected=*/1))
      << openDescriptors(gateway->Pid()) << " descriptors open, " << idleDescriptors
      << " before the steady client came";
  EXPECT_TRUE(gateway->Running());
}

TEST_F(BackEndLoadTest, WhereIoUringIsRefusedTheBackEndsServeOnEpoll) {
  ASSERT_NO_FATAL_FAILURE(
      startGateway({.environment = BaseEnvironment(sandbox), .ioUringRefused = true}));
  const pid_t pid = gateway->Pid();
  EXPECT_EQ(descriptorsNamed(pid, "anon_inode:[io_uring]"), 0);
  // One event loop for each worker of each back end.
  EXPECT_EQ(descriptorsNamed(pid, "anon_inode:[eventpoll]"), 2 * workersPerBackEnd());

  // Keep-alive, pipelined requests, a head in two pieces and a short connection, on both ports.
  HttpClient client(kPort);
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.Send(get(kRoutes[0].path) + get(kRoutes[1].path) + get(kRoutes[2].path)));
  for (const Route& route : kRoutes) {
    const HttpAnswer answer = client.ReadAnswer();
    EXPECT_TRUE(isRightAnswer(answer, route)) << answer.text;
  }
  const std::string request = get(kRoutes[1].path);
  ASSERT_TRUE(client.Send(request.substr(0, 10)));
  std::this_thread::sleep_for(kPollInterval);
  ASSERT_TRUE(client.Send(request.substr(10)));
  const HttpAnswer answer = client.ReadAnswer();
  EXPECT_TRUE(isRightAnswer(answer, kRoutes[1])) << answer.text;
  const std::optional<std::string> other = HttpGet(3002, "/test2");
  EXPECT_TRUE(other && other->ends_with("localhost:3002/test2 OK\n")) << other.value_or("none");
}

TEST_F(BackEndLoadTest, UnderACPUQuotaTheBackEndsStartAWorkerForEachCPUOfIt) {
  quotaGroup.emplace();
  if (quotaGroup->Directory().empty()) {
    GTEST_SKIP() << "no control group with a CPU quota can be made here";
  }
  ASSERT_NO_FATAL_FAILURE(startGateway(
      {.environment = BaseEnvironment(sandbox), .controlGroup = quotaGroup->Directory()}));
  const pid_t pid = gateway->Pid();
  // One event loop for each worker of each back end, on whichever CPU the system puts them.
  EXPECT_EQ(descriptorsNamed(pid, "anon_inode:[io_uring]") +
                descriptorsNamed(pid, "anon_inode:[eventpoll]"),
            2);
  EXPECT_EQ(runKeepAliveClients(20, 200ms, 5).failedClients, 0);
  const std::optional<std::string> other = HttpGet(3002, "/test2");
  EXPECT_TRUE(other && other->ends_with("localhost:3002/test2 OK\n")) << other.value_or("none");
}

TEST_F(BackEndLoadTest, ExhaustedDescriptorsOnlyPauseAcceptingUntilClientsLeave) {
  // The limit leaves this many descriptors above what the gateway holds when idle, whatever the
  // number of CPUs (and so of worker event loops) is.
  constexpr int kSpare = 40;
  ASSERT_NO_FATAL_FAILURE(startGateway());
  const long needed = idleDescriptors;
  gateway->Signal(SIGTERM);
  ASSERT_TRUE(gateway->WaitExit());
  gateway.reset();
  ASSERT_NO_FATAL_FAILURE(startGateway({.environment = BaseEnvironment(sandbox),
                                        .openFileLimit = static_cast<int>(needed) + kSpare}));

  HttpClient served(kPort);
  ASSERT_TRUE(served.Connected());
  ASSERT_TRUE(answersRight(served, kRoutes[0]));
  std::vector<HttpClient> flood;
  for (int i = 0; i < 2 * kSpare; ++i) {
    flood.emplace_back(kPort);
    ASSERT_TRUE(flood.back().Connected()) << "client " << i;
    ASSERT_TRUE(flood.back().Send(get("/test1")));
  }
  ASSERT_TRUE(gateway->WaitForStderr([](const std::string& err) {
    return err.find(": accept4: too many open files; retrying in ") != std::string::npos;
  })) << gateway->Stderr();
  EXPECT_TRUE(answersRight(served, kRoutes[1])) << "serving stopped with accepting";

  flood.clear();
  EXPECT_TRUE(WaitUntilServing(kPort));
  EXPECT_TRUE(WaitUntilServing(3002));
  EXPECT_TRUE(answersRight(served, kRoutes[2]));
  HttpClient later(kPort);
  ASSERT_TRUE(later.Connected());
  for (const Route& route : kRoutes) EXPECT_TRUE(answersRight(later, route)) << route.path;
  EXPECT_TRUE(gateway->Running());
}

}  // namespace
}  // namespace gateway_test
