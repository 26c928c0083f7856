#include "appkit/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace appkit {
namespace {

// Runs fn with standard error sent into a pipe and returns what was written there.
template <typename Fn>
std::string CaptureStderr(Fn fn) {
  int pipeFds[2];
  EXPECT_EQ(pipe(pipeFds), 0);
  const int savedStderr = dup(STDERR_FILENO);
  dup2(pipeFds[1], STDERR_FILENO);
  close(pipeFds[1]);
  fn();
  dup2(savedStderr, STDERR_FILENO);
  close(savedStderr);
  std::string captured;
  char buffer[4096];
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) captured.append(buffer, n);
  close(pipeFds[0]);
  return captured;
}

TEST(LogTest, LineIsLocalDateTimeSpaceMessage) {
  const std::string line = CaptureStderr([] { LogLine("AppRunner stopped"); });
  EXPECT_THAT(line,
              testing::MatchesRegex(
                  "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} AppRunner stopped\n"));
}

TEST(LogTest, BracesInTheMessageAreNotFormatted) {
  const std::string line = CaptureStderr([] { LogLine("a {} b {:x}"); });
  EXPECT_THAT(line, testing::EndsWith(" a {} b {:x}\n"));
}

}  // namespace
}  // namespace appkit
