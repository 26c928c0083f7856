/*
 * Checks captures against real descriptors: size beyond a pipe's buffer, stdio buffering, nesting,
 * and restoration after a throw. Restoration is judged by comparing fstat's device and inode
 * before and after, since the descriptor number itself stays the same. One case covers a
 * descriptor that cannot be captured.
 */
#include "testsupport/output_capture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace testsupport {
namespace {

// Device and inode of what the descriptor points at.
std::pair<dev_t, ino_t> identity(int fd) {
  struct stat status {};
  EXPECT_EQ(::fstat(fd, &status), 0);
  return {status.st_dev, status.st_ino};
}

TEST(CaptureOutputTest, TakesOutputFarLargerThanAPipeWhole) {
  // 1 << 20 is 1048576 bytes, above the 65536 a Linux pipe holds by default, so the write can
  // finish only while another thread drains the pipe.
  const std::string big(1 << 20, 'x');
  EXPECT_EQ(CaptureStderr([&] {
              ASSERT_EQ(::write(STDERR_FILENO, big.data(), big.size()),
                        static_cast<ssize_t>(big.size()));
            }),
            big);
}

TEST(CaptureOutputTest, TakesBufferedStdioOutputAndNothingBeforeIt) {
  std::fputs("before, still buffered ", stdout);
  EXPECT_EQ(CaptureStdout([] { std::fputs("inside, buffered", stdout); }), "inside, buffered");
}

TEST(CaptureOutputTest, CapturesNestAndEachStreamIsRestored) {
  const auto outBefore = identity(STDOUT_FILENO);
  const auto errBefore = identity(STDERR_FILENO);
  std::string err;
  const std::string out = CaptureStdout([&] {
    err = CaptureStderr([] { std::fputs("to stderr", stderr); });
    std::fputs("to stdout", stdout);
  });
  EXPECT_EQ(out, "to stdout");
  EXPECT_EQ(err, "to stderr");
  EXPECT_EQ(identity(STDOUT_FILENO), outBefore);
  EXPECT_EQ(identity(STDERR_FILENO), errBefore);
}

TEST(CaptureOutputTest, AnExceptionFromTheActionRestoresTheStream) {
  const auto before = identity(STDOUT_FILENO);
  EXPECT_THROW(CaptureStdout([] { throw std::logic_error("out of the action"); }),
               std::logic_error);
  EXPECT_EQ(identity(STDOUT_FILENO), before);
}

TEST(CaptureOutputTest, AClosedDescriptorIsAnError) {
  // Relies on descriptor 1000 not being open: duplicating it fails before the action could run.
  EXPECT_THROW(CaptureOutput(1000, [] {}), std::runtime_error);
}

}  // namespace
}  // namespace testsupport
