#pragma once

// How many workers a back end starts, and where they run. Internal to the back end.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace appkit {

// A worker not kept on any CPU: the system moves it as it likes.
inline constexpr int kAnyCPU = -1;

// ReadFile returns the text of the file at path, or nothing when it cannot be read.
using ReadFile = std::function<std::optional<std::string>(const std::string& path)>;

// CgroupCPULimit is the CPU time that the process's control groups allow it in each period, in
// CPUs rounded up (a quota of 150 ms per 100 ms period is 2), the smallest over the process's
// group and every group above it, under cgroup v2 (cpu.max) and the cgroup v1 "cpu" controller
// (cpu.cfs_quota_us and cpu.cfs_period_us) alike. Nothing when no group sets a limit, or the
// limits cannot be read. The groups are found through /proc/self/cgroup and
// /proc/self/mountinfo, all read through read (WorkerCPUs reads the system's files): 2 in a
// container run with "--cpus=2".
std::optional<int> CgroupCPULimit(const ReadFile& read);

// WorkerCPUs is one entry per worker to start: the CPUs the process may run on (taskset and
// cpusets included), one worker kept on each; or, where the control groups allow less CPU time
// than that, as many workers as that time in CPUs rounded up, each kAnyCPU. More workers than
// the time allows would all run at once and use up each period's time early, then every one of
// them would wait for the next period, answers in flight included. Worked out once for the
// process, at the first call.
std::vector<int> WorkerCPUs();

}  // namespace appkit
