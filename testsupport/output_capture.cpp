#include "testsupport/output_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

[[noreturn]] void fail(const char* call) {
  throw std::runtime_error(std::string("output capture: ") + call + ": " + std::strerror(errno));
}

}  // namespace

std::string CaptureOutput(int fd, const std::function<void()>& action) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) fail("pipe2");
  std::fflush(nullptr);
  const int saved = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (saved < 0 || ::dup2(ends[1], fd) < 0) {
    const int error = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    if (saved >= 0) ::close(saved);
    errno = error;
    fail(saved < 0 ? "dup" : "dup2");
  }
  ::close(ends[1]);

  std::string captured;
  std::thread reader([&captured, readEnd = ends[0]] {
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(readEnd, buffer, sizeof buffer);
      if (got > 0) {
        captured.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        break;
      }
    }
  });
  // Restoring fd closes the pipe's last write end, which ends the reader.
  const auto restore = [&] {
    std::fflush(nullptr);
    const bool restored = ::dup2(saved, fd) >= 0;
    const int error = errno;
    ::close(saved);
    reader.join();
    ::close(ends[0]);
    errno = error;
    return restored;
  };
  try {
    action();
  } catch (...) {
    restore();
    throw;
  }
  if (!restore()) fail("dup2");
  return captured;
}

std::string CaptureStdout(const std::function<void()>& action) {
  return CaptureOutput(STDOUT_FILENO, action);
}

std::string CaptureStderr(const std::function<void()>& action) {
  return CaptureOutput(STDERR_FILENO, action);
}

}  // namespace testsupport
