// Clients that load or misbehave against a test back end on 127.0.0.1:PORT, for
// bench/load_faults.sh:
//   fault_clients stall PORT COUNT    COUNT connections that each send half a request; prints
//                                     "ready", then holds them until it is killed
//   fault_clients flood PORT COUNT    COUNT connections that each send a whole request and never
//                                     read; prints "ready", then holds them until it is killed
//   fault_clients reset PORT COUNT    COUNT times: a connection reset half-way through a request,
//                                     and one reset while answers to a pipelined burst wait
//   fault_clients latency PORT COUNT  COUNT requests one after the other, each on a connection of
//                                     its own; prints "p50_us p99_us max_us failed"
// Exits with status 1 when a connection cannot be made.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

int port = 0;

std::string request() {
  return "GET /test1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// connectOrExit connects to the back end, with a small receive buffer when asked, or ends the
// program.
int connectOrExit(int receiveBuffer = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd >= 0 && receiveBuffer > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("fault_clients: connect");
    std::exit(1);
  }
  return fd;
}

void sendWhatFits(int fd, std::string_view bytes) {
  for (ssize_t sent; !bytes.empty() && (sent = send(fd, bytes.data(), bytes.size(),
                                                    MSG_NOSIGNAL | MSG_DONTWAIT)) > 0;) {
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// resetClose closes with a reset rather than an orderly end.
void resetClose(int fd) {
  const linger abort{.l_onoff = 1, .l_linger = 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(fd);
}

[[noreturn]] void holdOpen(int count, std::string_view sent) {
  std::vector<int> connections;
  for (int i = 0; i < count; ++i) {
    connections.push_back(connectOrExit());
    sendWhatFits(connections.back(), sent);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) pause();
}

void resets(int count) {
  const std::string whole = request();
  std::string burst;
  for (int i = 0; i < 20000; ++i) burst += whole;
  for (int i = 0; i < count; ++i) {
    const int halfway = connectOrExit();
    sendWhatFits(halfway, std::string_view(whole).substr(0, whole.size() / 2));
    resetClose(halfway);
    // The small window makes the answers pile up at the back end.
    const int unread = connectOrExit(4096);
    sendWhatFits(unread, burst);
    resetClose(unread);
  }
  std::printf("reset %d connections\n", 2 * count);
}

// An answer is whole once its body, which ends with "OK\n", is in.
bool answered(int fd, const std::string& sent) {
  if (send(fd, sent.data(), sent.size(), MSG_NOSIGNAL) != ssize_t(sent.size())) return false;
  std::string answer;
  char chunk[1024];
  while (!answer.ends_with("OK\n")) {
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  return answer.starts_with("HTTP/1.1 200 OK\r\n");
}

void latency(int count) {
  const std::string sent = request();
  std::vector<double> micros;
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = connectOrExit();
    const timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const bool ok = answered(fd, sent);
    close(fd);
    if (!ok) {
      ++failed;
      continue;
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double share) {
    return micros.empty()
               ? 0.0
               : micros[static_cast<std::size_t>(share * static_cast<double>(micros.size() - 1))];
  };
  std::printf("%.0f %.0f %.0f %d\n", at(0.5), at(0.99), at(1.0), failed);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: fault_clients stall|flood|reset|latency PORT COUNT\n");
    return 2;
  }
  const std::string_view mode = argv[1];
  port = std::stoi(argv[2]);
  const int count = std::stoi(argv[3]);
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  const std::string whole = request();
  if (mode == "stall") holdOpen(count, std::string_view(whole).substr(0, whole.size() / 2));
  if (mode == "flood") holdOpen(count, whole);
  if (mode == "reset") {
    resets(count);
  } else if (mode == "latency") {
    latency(count);
  } else {
    std::fprintf(stderr, "fault_clients: unknown mode %s\n", argv[1]);
    return 2;
  }
}
