#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace testsupport {

// OutputCapture points the file descriptor fd at a pipe from its construction until Finish (or
// its destruction) and keeps every byte written to fd meanwhile, by any thread. The pipe is
// drained on a thread of its own, so output larger than the pipe's buffer is taken whole, and
// text that another thread writes can be waited for. stdio's buffers are flushed at both ends,
// so only what is written in between is captured. The constructor throws std::runtime_error,
// naming the call that failed, when the pipe or the redirection cannot be set up.
//
//   OutputCapture log(STDERR_FILENO);
//   StartSomethingThatLogs();
//   EXPECT_THAT(log.WaitFor("ready", std::chrono::seconds(10)), HasSubstr("ready"));
class OutputCapture {
 public:
  explicit OutputCapture(int fd);
  // Restores fd unless Finish already has.
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // WaitFor returns what has been captured so far once it holds text, or once limit has passed.
  std::string WaitFor(std::string_view text, std::chrono::milliseconds limit);

  // Finish restores fd and returns everything captured. Throws std::runtime_error when fd
  // cannot be restored.
  std::string Finish();

 private:
  bool restore();

  int fd_;
  int saved_ = -1;
  int readEnd_ = -1;
  std::mutex mutex_;
  std::condition_variable grown_;
  std::string captured_;
  std::thread reader_;
};

// CaptureOutput runs action under an OutputCapture of fd and returns every byte written to fd
// while action ran; fd is restored afterwards, also when action throws. Throws
// std::runtime_error, naming the call that failed, when the pipe or the redirection cannot be
// set up or undone.
//
//   EXPECT_EQ(CaptureOutput(STDERR_FILENO, [] { LogLine("x"); }), ...);
std::string CaptureOutput(int fd, const std::function<void()>& action);

// CaptureStdout and CaptureStderr are CaptureOutput on standard output and standard error.
std::string CaptureStdout(const std::function<void()>& action);
std::string CaptureStderr(const std::function<void()>& action);

}  // namespace testsupport
