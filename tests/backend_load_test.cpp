// The gateway's test back ends under many clients and under clients that misbehave, run as a user
// runs the gateway: many keep-alive clients at once, clients that stall half-way through a
// request, clients that reset the connection, and a descriptor limit that the clients exhaust.
// The back end must answer every request right, keep answering others meanwhile, end the sessions
// of clients that left, and give back what those sessions held.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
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
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "gateway_process.h"
#include "httpserver/worker_cpus.h"

namespace gateway_test {
namespace {

using namespace std::chrono_literals;

constexpr int kPort = 3001;
constexpr auto kPollInterval = 20ms;
// Bounds every wait on the gateway, only so that a fault cannot hang the suite.
constexpr auto kWaitLimit = 30s;
constexpr timeval kSocketLimit{10, 0};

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

// answerLength is the length of the whole answer at the front of buffered (the back end always
// sends Content-Length), or 0 while it is still incomplete.
size_t answerLength(std::string_view buffered) {
  const size_t headEnd = buffered.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return 0;
  constexpr std::string_view kLengthField = "\r\nContent-Length: ";
  const size_t field = buffered.substr(0, headEnd).find(kLengthField);
  if (field == std::string_view::npos) return headEnd + 4;
  const size_t length = std::strtoul(buffered.data() + field + kLengthField.size(), nullptr, 10);
  const size_t total = headEnd + 4 + length;
  return buffered.size() >= total ? total : 0;
}

bool isRightAnswer(std::string_view answer, const Route& route) {
  return answer.starts_with("HTTP/1.1 200 OK\r\n") &&
         answer.ends_with("\r\n\r\n" + std::string(route.body));
}

// Connection is one loopback client socket, closed when the object goes.
class Connection {
 public:
  // Connects to 127.0.0.1:port; Connected() tells whether that worked. The time limit also bounds
  // connecting, which a back end that accepts nothing stalls.
  explicit Connection(int port, int receiveBuffer = 0)
      : fd_(ConnectLoopback(port, kSocketLimit, receiveBuffer)) {}
  ~Connection() { closeNow(); }
  Connection(Connection&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), buffered_(std::move(other.buffered_)) {}
  Connection& operator=(Connection&&) = delete;

  bool Connected() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

  bool Send(std::string_view bytes) const {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }

  // SendWhatFits sends as much of bytes as the socket takes without waiting, and returns how
  // much that was.
  size_t SendWhatFits(std::string_view bytes) const {
    size_t total = 0;
    for (ssize_t sent;
         total < bytes.size() && (sent = send(fd_, bytes.data() + total, bytes.size() - total,
                                              MSG_NOSIGNAL | MSG_DONTWAIT)) > 0;) {
      total += static_cast<size_t>(sent);
    }
    return total;
  }

  // ReadAnswer reads the next whole answer, or returns nothing when the connection ends or
  // nothing comes in kSocketLimit.
  std::optional<std::string> ReadAnswer() {
    for (size_t length; (length = answerLength(buffered_)) == 0;) {
      char chunk[4096];
      const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) return std::nullopt;
      buffered_.append(chunk, static_cast<size_t>(got));
    }
    const size_t length = answerLength(buffered_);
    std::string answer = buffered_.substr(0, length);
    buffered_.erase(0, length);
    return answer;
  }

  // Reset closes the connection with a reset instead of an orderly end: whatever the back end
  // still sends is refused, and what it has not read yet is thrown away.
  void Reset() {
    const linger abort{.l_onoff = 1, .l_linger = 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    closeNow();
  }

 private:
  void closeNow() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  int fd_;
  std::string buffered_;
};

// Asks the connection for the route and says whether the answer was right.
bool answersRight(Connection& connection, const Route& route) {
  if (!connection.Send(get(route.path))) return false;
  const std::optional<std::string> answer = connection.ReadAnswer();
  return answer && isRightAnswer(*answer, route);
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

// The workers the gateway starts for each back end: it inherits this process's CPUs and
// control groups.
long workersPerBackEnd() { return static_cast<long>(appkit::WorkerCPUs().size()); }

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
    std::optional<Connection> connection;
    std::string buffered;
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
      client.buffered.clear();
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
                                 static_cast<int>(kSocketLimit.tv_sec * 1000));
    if (ready <= 0) {
      result.failedClients += clients;
      break;
    }
    for (int e = 0; e < ready; ++e) {
      const size_t index = events[e].data.u64;
      Client& client = all[index];
      char chunk[4096];
      const ssize_t got = recv(client.connection->Fd(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (got <= 0) {
        ++result.failedClients;
        retire(index);
        continue;
      }
      client.buffered.append(chunk, static_cast<size_t>(got));
      const size_t length = answerLength(client.buffered);
      if (length == 0) continue;
      if (length != client.buffered.size() ||
          !isRightAnswer(client.buffered, kRoutes[client.route])) {
        ++result.wrongAnswers;
      }
      client.buffered.clear();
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
  void startGatewayForMemoryChecks() {
    const char* testOptions = std::getenv("ASAN_OPTIONS");
    const std::string asanOptions = std::string("ASAN_OPTIONS=") +
                                    (testOptions ? std::string(testOptions) + ":" : "") +
                                    "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    startGateway({.environment = BaseEnvironment(sandbox, {asanOptions})});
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
  // Only the sanitizer builds read the gateway's own peak.
  // NOLINTNEXTLINE(readability-convert-member-functions-to-static)
  long memoryLimitKiB(long baseline) const {
    long limit = baseline + 2 * workersPerBackEnd() * 128 + 2048;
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
    std::vector<Connection> all;
    for (long i = 0; i < clients; ++i) {
      Connection& client = all.emplace_back(kPort);
      ASSERT_TRUE(client.Connected());
      ASSERT_TRUE(client.Send(c.request));
      const std::optional<std::string> answer = client.ReadAnswer();
      ASSERT_TRUE(answer);
      EXPECT_TRUE(answer->starts_with(c.answerStart)) << answer->substr(0, 100);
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
  Connection client(kPort, /*receiveBuffer=*/4096);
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

TEST_F(BackEndLoadTest, StalledClientsDoNotKeepOthersWaiting) {
  constexpr int kStalled = 3000;
  if (!raiseOwnFileLimit(kStalled + 64)) {
    GTEST_SKIP() << "the hard limit of open files is below " << kStalled + 64;
  }
  ASSERT_NO_FATAL_FAILURE(startGateway());
  const std::string request = get("/test1");
  const size_t half = request.size() / 2;
  std::vector<Connection> stalled;
  stalled.reserve(kStalled);
  for (int i = 0; i < kStalled; ++i) {
    stalled.emplace_back(kPort);
    ASSERT_TRUE(stalled.back().Connected()) << "client " << i;
    ASSERT_TRUE(stalled.back().Send(request.substr(0, half)));
  }
  ASSERT_TRUE(waitUntil([&] {
    return openDescriptors(gateway->Pid()) >= idleDescriptors + kStalled;
  })) << "the back end did not take every stalled client";

  Connection other(kPort);
  ASSERT_TRUE(other.Connected());
  for (const Route& route : kRoutes) EXPECT_TRUE(answersRight(other, route)) << route.path;

  // Each stalled request, completed at last, is answered as if it had come in one piece.
  int rightAnswers = 0;
  for (Connection& client : stalled) {
    if (!client.Send(std::string_view(request).substr(half))) continue;
    const std::optional<std::string> answer = client.ReadAnswer();
    if (answer && isRightAnswer(*answer, kRoutes[1])) ++rightAnswers;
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
  Connection steady(kPort);
  ASSERT_TRUE(steady.Connected());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < kClientsPerCase; ++i) {
      Connection client(kPort, c.receiveBuffer);
      ASSERT_TRUE(client.Connected());
      client.SendWhatFits(c.sent);
      if (c.readOneAnswer) {
        ASSERT_TRUE(client.ReadAnswer());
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
  Connection client(kPort);
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.Send(get(kRoutes[0].path) + get(kRoutes[1].path) + get(kRoutes[2].path)));
  for (const Route& route : kRoutes) {
    const std::optional<std::string> answer = client.ReadAnswer();
    EXPECT_TRUE(answer && isRightAnswer(*answer, route)) << answer.value_or("no answer");
  }
  const std::string request = get(kRoutes[1].path);
  ASSERT_TRUE(client.Send(request.substr(0, 10)));
  std::this_thread::sleep_for(kPollInterval);
  ASSERT_TRUE(client.Send(request.substr(10)));
  const std::optional<std::string> answer = client.ReadAnswer();
  EXPECT_TRUE(answer && isRightAnswer(*answer, kRoutes[1])) << answer.value_or("no answer");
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

  Connection served(kPort);
  ASSERT_TRUE(served.Connected());
  ASSERT_TRUE(answersRight(served, kRoutes[0]));
  std::vector<Connection> flood;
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
  Connection later(kPort);
  ASSERT_TRUE(later.Connected());
  for (const Route& route : kRoutes) EXPECT_TRUE(answersRight(later, route)) << route.path;
  EXPECT_TRUE(gateway->Running());
}

}  // namespace
}  // namespace gateway_test
