// Measures how long the gateway takes from exec until both of its back ends accept connections:
// RUNS times it starts PROGRAM in DIR (standard output and error to /dev/null, this program's
// own environment), tries to connect to 127.0.0.1:3001 and :3002 over
// and over until both accept, then ends it with SIGTERM; prints the median, the fastest and the
// slowest run in milliseconds:
//   start_clock DIR RUNS PROGRAM
// Exits with status 1 when a run does not get both ports within ten seconds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bool accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// One run: milliseconds from just before exec until both ports accept, or -1.
double run(const std::string& dir, const std::string& program) {
  char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
  const Clock::time_point start = Clock::now();
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    if (chdir(dir.c_str()) != 0) _exit(127);
    execv(program.c_str(), argv);
    _exit(127);
  }
  bool up3001 = false;
  bool up3002 = false;
  while (!(up3001 && up3002) && Clock::now() - start < std::chrono::seconds(10)) {
    up3001 = up3001 || accepts(3001);
    up3002 = up3002 || accepts(3002);
    if (!(up3001 && up3002)) std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  return up3001 && up3002 ? elapsed : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: start_clock DIR RUNS PROGRAM\n");
    return 2;
  }
  std::vector<double> times;
  for (int i = std::stoi(argv[2]); i > 0; --i) {
    const double elapsed = run(argv[1], argv[3]);
    if (elapsed < 0) {
      std::fprintf(stderr, "start_clock: the ports did not both accept within ten seconds\n");
      return 1;
    }
    times.push_back(elapsed);
  }
  std::sort(times.begin(), times.end());
  std::printf("exec to both ports accepting: median %.2f ms, fastest %.2f ms, slowest %.2f ms\n",
              times[times.size() / 2], times.front(), times.back());
}
