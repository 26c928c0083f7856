/*
 * Runs CgroupCPULimit against made-up files, so the results do not depend on the machine or
 * container the test runs in. Each case maps paths to file contents, and a reader backed by that
 * map stands in for the file system. The function finds the group in the cgroup text, locates its
 * directory through the mountinfo text, then reads limits from there up to the mount point. The
 * cases share no state, so they can be reordered or extended freely.
 */
#include "httpserver/worker_cpus.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace appkit {
namespace {

// Mounts as a host with both hierarchies shows them, and as a container shows its own groups.
constexpr const char* kHostMounts =
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
    "34 32 0:31 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
// The root field is "/", so a group's path is appended whole to the mount point: "/app" is looked
// up in /sys/fs/cgroup/app. The tag "shared:4" is optional in this format, which is why the type
// is found from the lone dash and not by counting fields.
constexpr const char* kUnifiedMounts =
    "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw\n";
// The root here is /docker/abc, which is cut from the front of the group's path: that group itself
// lands on /sys/fs/cgroup/cpu with nothing appended. "/docker/abcd" does not match, because the
// character after the root is "d" and not "/".
constexpr const char* kContainerV1Mounts =
    "40 35 0:30 /docker/abc /sys/fs/cgroup/cpu ro,relatime master:9 - cgroup cgroup rw,cpu\n";

TEST(WorkerCPUsTest, CgroupCPULimitIsTheSmallestQuotaFromTheGroupUpInWholeCPUs) {
  using Files = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    // Keys must equal the paths the code builds, character for character: mount point, group path,
    // then the limit file's name. A path left out counts as unreadable, so that directory adds no
    // limit and the walk goes on upwards.
    Files files;
    std::optional<int> limit;
  };
  // Limits are quota divided by period, rounded up: 250000 / 100000 leaves a remainder, so 2
  // becomes 3. With 400000 / 100000 below and 50000 / 50000 above, 4 and 1 give 1.
  const Case cases[] = {
      {"v2, a quota of two CPUs",
       {{"/proc/self/cgroup", "0::/app\n"},
        {"/proc/self/mountinfo", kUnifiedMounts},
        {"/sys/fs/cgroup/app/cpu.max", "200000 100000\n"}},
       2},
      {"v2, a part of a CPU rounds up",
       {{"/proc/self/cgroup", "0::/app\n"},
        {"/proc/self/mountinfo", kUnifiedMounts},
        {"/sys/fs/cgroup/app/cpu.max", "150000 100000\n"}},
       2},
      {"v2, less than one CPU",
       {{"/proc/self/cgroup", "0::/app\n"},
        {"/proc/self/mountinfo", kUnifiedMounts},
        {"/sys/fs/cgroup/app/cpu.max", "20000 100000\n"}},
       1},
      {"v2, no quota",
       {{"/proc/self/cgroup", "0::/app\n"},
        {"/proc/self/mountinfo", kUnifiedMounts},
        {"/sys/fs/cgroup/app/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v2, the quota of a group above",
       {{"/proc/self/cgroup", "0::/system.slice/gateway.service\n"},
        {"/proc/self/mountinfo", kUnifiedMounts},
        {"/sys/fs/cgroup/system.slice/gateway.service/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/system.slice/cpu.max", "300000 100000\n"}},
       3},
      {"v2, the smaller of two",
       {{"/proc/self/cgroup", "0::/a/b\n"},
        {"/proc/self/mountinfo", kUnifiedMounts},
        {"/sys/fs/cgroup/a/b/cpu.max", "400000 100000\n"},
        {"/sys/fs/cgroup/a/cpu.max", "50000 50000\n"}},
       1},
      {"v2, in a container's own namespace",
       {{"/proc/self/cgroup", "0::/\n"},
        {"/proc/self/mountinfo", kUnifiedMounts},
        {"/sys/fs/cgroup/cpu.max", "400000 100000\n"}},
       4},
      {"v1 and v2 side by side, the quota on v1",
       {{"/proc/self/cgroup", "4:memory:/x\n2:cpu,cpuacct:/job\n0::/job\n"},
        {"/proc/self/mountinfo", kHostMounts},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "250000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1, no quota",
       {{"/proc/self/cgroup", "2:cpu,cpuacct:/job\n"},
        {"/proc/self/mountinfo", kHostMounts},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1, a container's mount shows its own group at the mount's point",
       {{"/proc/self/cgroup", "3:cpu:/docker/abc\n"},
        {"/proc/self/mountinfo", kContainerV1Mounts},
        {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       1},
      {"a mount point with a blank, escaped",
       {{"/proc/self/cgroup", "0::/app\n"},
        {"/proc/self/mountinfo", "30 23 0:26 / /cg\\040root rw - cgroup2 cgroup2 rw\n"},
        {"/cg root/app/cpu.max", "100000 100000\n"}},
       1},
      {"a group that no mount shows",
       {{"/proc/self/cgroup", "3:cpu:/elsewhere\n"},
        {"/proc/self/mountinfo", kContainerV1Mounts},
        {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"a group name that only begins like the mount's root",
       {{"/proc/self/cgroup", "3:cpu:/docker/abcd\n"},
        {"/proc/self/mountinfo", kContainerV1Mounts},
        {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"unreadable or odd limits",
       {{"/proc/self/cgroup", "0::/a/b\n"},
        {"/proc/self/mountinfo", kUnifiedMounts},
        {"/sys/fs/cgroup/a/b/cpu.max", "lots 100000\n"},
        {"/sys/fs/cgroup/a/cpu.max", "100000 0\n"}},
       std::nullopt},
      {"no cgroup file", {}, std::nullopt},
      {"no mountinfo", {{"/proc/self/cgroup", "0::/app\n"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    // All cases share one expectation, so a failure would not tell which case it came from without
    // the name.
    SCOPED_TRACE(c.name);
    const auto read = [&c](const std::string& path) -> std::optional<std::string> {
      const auto found = c.files.find(path);
      if (found == c.files.end()) return std::nullopt;
      return found->second;
    };
    // EXPECT and not ASSERT, so that the remaining cases still run after a mismatch.
    EXPECT_EQ(CgroupCPULimit(read), c.limit);
  }
}

}  // namespace
}  // namespace appkit
