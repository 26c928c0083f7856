/*
 * Sends a descriptor's output through a pipe into a string. The constructor keeps a duplicate of
 * the original descriptor, puts the pipe in its place and starts a reader thread, which appends to
 * captured_ under mutex_ and wakes WaitFor. restore() undoes this and joins the reader, so Finish
 * can take the text without the lock. The free functions wrap one action in this cycle.
 */
#include "testsupport/output_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

namespace testsupport {
namespace {

[[noreturn]] void fail(const char* call) {
  throw std::runtime_error(std::string("output capture: ") + call + ": " + std::strerror(errno));
}

}  // namespace

OutputCapture::OutputCapture(int fd) : fd_(fd) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) fail("pipe2");
  // Text buffered earlier must go to the old target before fd changes.
  std::fflush(nullptr);
  saved_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (saved_ < 0 || ::dup2(ends[1], fd) < 0) {
    const int error = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    if (saved_ >= 0) ::close(saved_);
    // close may overwrite errno, which fail puts into its message.
    errno = error;
    fail(saved_ < 0 ? "dup" : "dup2");
  }
  ::close(ends[1]);
  readEnd_ = ends[0];
  reader_ = std::thread([this] {
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(readEnd_, buffer, sizeof buffer);
      if (got > 0) {
        const std::lock_guard lock(mutex_);
        captured_.append(buffer, static_cast<std::size_t>(got));
        grown_.notify_all();
      } else if (got == 0 || errno != EINTR) {
        break;
      }
    }
  });
}

OutputCapture::~OutputCapture() {
  if (saved_ >= 0) restore();
}

std::string OutputCapture::WaitFor(std::string_view text, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate is checked before the first sleep, so text captured earlier returns at once.
  grown_.wait_for(lock, limit, [&] { return captured_.find(text) != std::string::npos; });
  return captured_;
}

std::string OutputCapture::Finish() {
  if (!restore()) fail("dup2");
  return std::move(captured_);
}

// Restoring fd closes the pipe's last write end, which ends the reader.
bool OutputCapture::restore() {
  std::fflush(nullptr);
  const bool restored = ::dup2(saved_, fd_) >= 0;
  const int error = errno;
  ::close(saved_);
  // Marks fd as restored, so the destructor does not do it twice.
  saved_ = -1;
  reader_.join();
  ::close(readEnd_);
  errno = error;
  return restored;
}

std::string CaptureOutput(int fd, const std::function<void()>& action) {
  OutputCapture capture(fd);
  action();
  return capture.Finish();
}

std::string CaptureStdout(const std::function<void()>& action) {
  return CaptureOutput(STDOUT_FILENO, action);
}

std::string CaptureStderr(const std::function<void()>& action) {
  return CaptureOutput(STDERR_FILENO, action);
}

}  // namespace testsupport
