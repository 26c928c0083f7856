#include "stdout_capture.h"

#include <unistd.h>

#include <cstdio>
#include <thread>

namespace valuedump {

std::string CaptureStdout(const std::function<void()>& action) {
  int ends[2];
  if (::pipe(ends) != 0) return {};
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(ends[1], STDOUT_FILENO);
  ::close(ends[1]);

  // Drained on a thread of its own, so that output larger than the pipe's buffer cannot block.
  std::string captured;
  std::thread reader([&captured, readEnd = ends[0]] {
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(readEnd, buffer, sizeof buffer)) > 0) {
      captured.append(buffer, static_cast<std::size_t>(got));
    }
  });

  action();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  reader.join();
  ::close(ends[0]);
  return captured;
}

}  // namespace valuedump
