#include "httpserver/worker_cpus.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <thread>
#include <utility>

namespace appkit {
namespace {

// The cgroup hierarchies that can limit CPU time, as /proc/self/cgroup names them.
enum class Hierarchy { kUnified, kCpuController };

// A hierarchy's group of this process: the hierarchy and the group's path in it.
struct Group {
  Hierarchy hierarchy;
  std::string path;
};

// splitOn cuts text at every separator.
std::vector<std::string_view> splitOn(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool listHolds(std::string_view commaList, std::string_view item) {
  const std::vector<std::string_view> items = splitOn(commaList, ',');
  return std::find(items.begin(), items.end(), item) != items.end();
}

// groupsOf reads /proc/self/cgroup: lines of "ID:CONTROLLERS:PATH", where the unified (v2)
// hierarchy has ID 0 and no controllers.
std::vector<Group> groupsOf(std::string_view text) {
  std::vector<Group> groups;
  for (const std::string_view line : splitOn(text, '\n')) {
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string path(line.substr(second + 1));
    if (id == "0" && controllers.empty()) {
      groups.push_back({Hierarchy::kUnified, std::move(path)});
    } else if (listHolds(controllers, "cpu")) {
      groups.push_back({Hierarchy::kCpuController, std::move(path)});
    }
  }
  return groups;
}

// unescaped undoes mountinfo's octal escapes of blanks and backslashes ("\040" for a space).
std::string unescaped(std::string_view field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto isOctal = [&](std::size_t at) { return field[at] >= '0' && field[at] <= '7'; };
    if (field[i] == '\\' && i + 3 < field.size() && isOctal(i + 1) && isOctal(i + 2) &&
        isOctal(i + 3)) {
      text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                (field[i + 3] - '0'));
      i += 3;
    } else {
      text += field[i];
    }
  }
  return text;
}

// Where a group shows in the file system: its directory, under the point where its hierarchy is
// mounted.
struct GroupDirectory {
  std::string mountPoint;
  std::string directory;
};

// directoryOf finds, in /proc/self/mountinfo, a mount of group's hierarchy that shows the group;
// nothing when none does. Each line is "ID PARENT DEVICE ROOT POINT OPTIONS [TAGS...] - TYPE
// SOURCE SUPEROPTIONS", where ROOT is the group of the hierarchy that the mount shows at POINT.
std::optional<GroupDirectory> directoryOf(const Group& group, std::string_view mountinfo) {
  for (const std::string_view line : splitOn(mountinfo, '\n')) {
    const std::vector<std::string_view> fields = splitOn(line, ' ');
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || fields.end() - dash < 4) continue;
    const std::string_view type = dash[1];
    const bool shows = group.hierarchy == Hierarchy::kUnified
                           ? type == "cgroup2"
                           : type == "cgroup" && listHolds(dash[3], "cpu");
    if (!shows) continue;
    const std::string root = unescaped(fields[3]);
    const std::string point = unescaped(fields[4]);
    const std::string_view path = group.path;
    std::string_view below;
    if (root == "/") {
      below = path == "/" ? "" : path;
    } else if (path == root) {
      below = "";
    } else if (path.starts_with(root) && path[root.size()] == '/') {
      below = path.substr(root.size());
    } else {
      continue;
    }
    return GroupDirectory{point, point + std::string(below)};
  }
  return std::nullopt;
}

std::optional<std::int64_t> numberIn(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// wholeCPUs is a quota of quota per period, in CPUs rounded up; nothing unless both are positive.
std::optional<int> wholeCPUs(std::optional<std::int64_t> quota,
                             std::optional<std::int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  const std::int64_t cpus = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  return static_cast<int>(std::min<std::int64_t>(cpus, 1 << 20));
}

// limitIn reads the limit that the group at directory sets itself: "QUOTA PERIOD" or
// "max PERIOD" in cpu.max (v2), or the quota (-1 for none) and the period in two files (v1).
std::optional<int> limitIn(Hierarchy hierarchy, const std::string& directory,
                           const ReadFile& read) {
  if (hierarchy == Hierarchy::kUnified) {
    const std::optional<std::string> max = read(directory + "/cpu.max");
    if (!max) return std::nullopt;
    const std::vector<std::string_view> fields = splitOn(*max, ' ');
    if (fields.size() != 2) return std::nullopt;
    return wholeCPUs(numberIn(fields[0]), numberIn(fields[1]));
  }
  const std::optional<std::string> quota = read(directory + "/cpu.cfs_quota_us");
  const std::optional<std::string> period = read(directory + "/cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  return wholeCPUs(numberIn(*quota), numberIn(*period));
}

std::optional<std::string> readSystemFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

// The CPUs this process may run on (taskset and container limits included), at least one.
std::vector<int> usableCPUs() {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
  }
  if (cpus.empty()) {
    for (unsigned cpu = 0; cpu < std::max(1u, std::thread::hardware_concurrency()); ++cpu) {
      cpus.push_back(static_cast<int>(cpu));
    }
  }
  return cpus;
}

}  // namespace

std::optional<int> CgroupCPULimit(const ReadFile& read) {
  const std::optional<std::string> cgroups = read("/proc/self/cgroup");
  if (!cgroups) return std::nullopt;
  const std::vector<Group> groups = groupsOf(*cgroups);
  if (groups.empty()) return std::nullopt;
  const std::optional<std::string> mountinfo = read("/proc/self/mountinfo");
  if (!mountinfo) return std::nullopt;
  std::optional<int> limit;
  for (const Group& group : groups) {
    const std::optional<GroupDirectory> found = directoryOf(group, *mountinfo);
    if (!found) continue;
    // From the group up to the mount's point, which shows the highest group visible here.
    for (std::string directory = found->directory;;) {
      if (const std::optional<int> own = limitIn(group.hierarchy, directory, read)) {
        limit = std::min(limit.value_or(*own), *own);
      }
      if (directory.size() <= found->mountPoint.size()) break;
      directory.erase(directory.rfind('/'));
    }
  }
  return limit;
}

std::vector<int> WorkerCPUs() {
  // Both back ends ask at start; the files are read for the first alone.
  static const std::vector<int> chosen = [] {
    std::vector<int> cpus = usableCPUs();
    const std::optional<int> limit = CgroupCPULimit(readSystemFile);
    if (limit && static_cast<std::size_t>(*limit) < cpus.size()) {
      cpus.assign(static_cast<std::size_t>(std::max(*limit, 1)), kAnyCPU);
    }
    return cpus;
  }();
  return chosen;
}

}  // namespace appkit
