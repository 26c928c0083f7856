#pragma once

#include <functional>
#include <string>

namespace testsupport {

// CaptureOutput runs action with the file descriptor fd pointed at a pipe and returns every byte
// written to fd while action ran; fd is restored afterwards, also when action throws. The pipe
// is drained on a thread of its own, so output larger than the pipe's buffer is taken whole.
// stdio's buffers are flushed before and after, so only what action writes is captured. Throws
// std::runtime_error, naming the call that failed, when the pipe or the redirection cannot be
// set up or undone.
//
//   EXPECT_EQ(CaptureOutput(STDERR_FILENO, [] { LogLine("x"); }), ...);
std::string CaptureOutput(int fd, const std::function<void()>& action);

// CaptureStdout and CaptureStderr are CaptureOutput on standard output and standard error.
std::string CaptureStdout(const std::function<void()>& action);
std::string CaptureStderr(const std::function<void()>& action);

}  // namespace testsupport
