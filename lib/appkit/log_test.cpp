#include "appkit/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "testsupport/log_line.h"
#include "testsupport/output_capture.h"

namespace appkit {
namespace {

using testsupport::CaptureStderr;

TEST(LogTest, LineIsLocalDateTimeSpaceMessage) {
  const std::string line = CaptureStderr([] { LogLine("AppRunner stopped"); });
  EXPECT_THAT(line, testing::MatchesRegex(std::string(testsupport::kLogLinePrefix) +
                                          "AppRunner stopped\n"));
}

TEST(LogTest, BracesInTheMessageAreNotFormatted) {
  const std::string line = CaptureStderr([] { LogLine("a {} b {:x}"); });
  EXPECT_THAT(line, testing::EndsWith(" a {} b {:x}\n"));
}

}  // namespace
}  // namespace appkit
