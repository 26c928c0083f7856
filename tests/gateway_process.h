#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/temp_dir.h"

namespace gateway_test {

// Sandbox is a temporary working directory for one run of the gateway: assets/config for its
// configuration, bin/ for commands found through PATH, and the files that catch its output.
// It is removed when the sandbox goes away.
class Sandbox {
 public:
  Sandbox();

  const std::filesystem::path& Root() const { return root_; }
  std::filesystem::path ConfigDir() const { return root_ / "assets" / "config"; }
  std::filesystem::path BinDir() const { return root_ / "bin"; }

  // WriteConfig writes assets/config/<name>.
  void WriteConfig(std::string_view yaml, std::string_view name = "config.yaml") const;

  // WriteCommand writes an executable shell script bin/<name>.
  void WriteCommand(std::string_view name, std::string_view script) const;

 private:
  testsupport::TempDir dir_;
  std::filesystem::path root_ = dir_.Path();
};

// Gateway is one running gateway process, started in a sandbox with exactly the given
// environment, its standard output and standard error caught in files of the sandbox (both in
// one file when merged, so that their order can be checked). A process still running when the
// object goes away is killed and reaped.
class Gateway {
 public:
  struct Options {
    std::vector<std::string> environment;
    bool mergeOutput = false;
    // When set, the gateway starts with this as both the soft and the hard limit of open files,
    // as under "ulimit -n": the hard limit keeps the gateway from raising its soft limit.
    std::optional<int> openFileLimit = std::nullopt;
    // When set, the gateway starts with this many bytes as both limits of its address space.
    std::optional<long> addressSpaceLimit = std::nullopt;
    // When set, the gateway starts with this many bytes as both limits of its stack, which is
    // also the size of every thread's stack that it starts.
    std::optional<long> stackLimit = std::nullopt;
    // When set, the gateway starts with this standard descriptor (0, 1 or 2) closed, as under
    // "2>&-"; what it would have written there is then not caught.
    std::optional<int> closedDescriptor = std::nullopt;
    // When set, the gateway's standard error is a pipe whose reader has already gone, as when
    // the program that read it ended: every write there fails with EPIPE and raises SIGPIPE.
    bool stderrReaderGone = false;
    // When set, the gateway starts where the system refuses io_uring, as a container's seccomp
    // profile may: io_uring_setup fails with ENOSYS.
    bool ioUringRefused = false;
    // When set, the gateway starts in the control group at this directory.
    std::optional<std::filesystem::path> controlGroup = std::nullopt;
  };

  Gateway(const Sandbox& sandbox, Options options);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  pid_t Pid() const { return pid_; }
  std::string Stdout() const;
  std::string Stderr() const;

  // WaitFor polls the output (standard output, standard error or both) until the condition
  // holds or the time is up, and says whether it held.
  bool WaitForStdout(const std::function<bool(const std::string&)>& condition) const;
  bool WaitForStderr(const std::function<bool(const std::string&)>& condition) const;

  // Signal sends the signal to the process.
  void Signal(int signalNumber) const;

  // WaitExit waits for the process to end and returns its wait status, or nothing when it is
  // still running when the time is up.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Running says whether the process has not ended yet.
  bool Running();

 private:
  static bool waitForFile(const std::filesystem::path& file,
                          const std::function<bool(const std::string&)>& condition);

  std::filesystem::path stdoutFile_;
  std::filesystem::path stderrFile_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The environment a user's shell would hand the gateway in the sandbox: PATH to its bin/ only,
// HOME at its root, and no colour, plus the test's own sanitizer options; extra entries
// ("NAME=value") are added or replace these.
std::vector<std::string> BaseEnvironment(const Sandbox& sandbox,
                                         const std::vector<std::string>& extra = {});

// WaitUntilServing retries testsupport::HttpGet of "/" until the back end answers (bounded in
// time).
bool WaitUntilServing(int port);

// CountOf counts the non-overlapping occurrences of needle in text.
size_t CountOf(std::string_view text, std::string_view needle);

}  // namespace gateway_test
