// Opens COUNT keep-alive connections to 127.0.0.1:PORT, makes one request on each and reads its
// answer, prints "ready" and then holds the connections open until it is killed:
//   idle_clients PORT COUNT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: idle_clients PORT COUNT\n");
    return 2;
  }
  const int port = std::stoi(argv[1]);
  const int count = std::stoi(argv[2]);
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request =
      "GET /test1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  std::vector<int> connections;
  for (int i = 0; i < count; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
      std::perror("idle_clients");
      return 1;
    }
    // The answer ends with the body's line feed: "...\r\n\r\n127.0.0.1:PORT/test1 OK\n".
    std::string answer;
    char chunk[1024];
    while (!answer.ends_with("OK\n")) {
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        std::fprintf(stderr, "idle_clients: connection %d ended before its answer\n", i);
        return 1;
      }
      answer.append(chunk, static_cast<std::size_t>(n));
    }
    connections.push_back(fd);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) pause();
}
