#include "appkit/process_settings.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cstdlib>

namespace appkit {
namespace {

TEST(ProcessSettingsTest, TheSoftOpenFileLimitIsRaisedToTheHardLimit) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 2) GTEST_SKIP() << "no room below the hard limit";
  rlimit lowered = limit;
  lowered.rlim_cur = limit.rlim_max / 2;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  ApplyProcessSettings();
  rlimit raised{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, limit.rlim_max);
}

TEST(ProcessSettingsTest, LargeBlocksKeepMappingsOfTheirOwn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers bring their own allocator";
#endif
  ApplyProcessSettings();
  // glibc's own default would raise its threshold past 1 MiB once such a mapped block is freed,
  // and then serve the smaller block below from its arena.
  volatile void* huge = std::malloc(1 << 20);
  std::free(const_cast<void*>(huge));
  void* volatile large = std::malloc(std::size_t{200} * 1024);
  EXPECT_GE(mallinfo2().hblks, 1);
  std::free(large);
}

}  // namespace
}  // namespace appkit
