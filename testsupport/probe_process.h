#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/log_line.h"

namespace testsupport {

// WriteScript writes an executable /bin/sh script with the given body at path, making the
// directories above it.
void WriteScript(const std::string& path, std::string_view body);

struct ProbeOptions {
  // The probe's arguments, after the program name.
  std::vector<std::string> args = {};
  // The probe's PATH; unset when empty optional. Its only other variables are PROBE_MARK and the
  // sanitizer options of the test.
  std::optional<std::string> path = std::nullopt;
  std::string workDir = "/";
  // How the probe inherits SIGINT and SIGTERM: with their default effect, ignored (as nohup or a
  // script's background job leaves them) or blocked.
  enum class Inherited { defaultEffect, ignored, blocked };
  Inherited stopSignals = Inherited::defaultEffect;
  // What the probe reads on standard input before end of file.
  std::string stdinText = {};
};

// The value of PROBE_MARK in the probe's environment.
inline constexpr std::string_view probeMark = "mark-from-the-test";

// ProbeProcess runs the runner probe with its standard output and standard error on pipes.
// Every wait is bounded by a generous timeout; a probe still running when the object goes is
// killed by its pid and reaped.
class ProbeProcess {
 public:
  explicit ProbeProcess(const ProbeOptions& options);
  ~ProbeProcess();
  ProbeProcess(const ProbeProcess&) = delete;
  ProbeProcess& operator=(const ProbeProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  // awaitStdout reads until standard output holds text; false on end of file or timeout.
  bool awaitStdout(std::string_view text);

  // finish reads both streams to their end and reaps the probe. Returns its wait status, or
  // nothing when it did not end in time (it is then killed).
  std::optional<int> finish();

 private:
  // readSome waits for output on either stream and appends it; false on timeout or when both
  // streams are at their end.
  bool readSome(int timeoutMs);

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
};

// The stop line on standard error, as a regular expression.
inline const std::string stopLinePattern = std::string(kLogLinePrefix) + "AppRunner stopped\n";

// ExitedWithZero tells whether a wait status from finish is a normal exit with status 0.
bool ExitedWithZero(std::optional<int> status);

// KilledBy tells whether a wait status from finish is the end by signal.
bool KilledBy(std::optional<int> status, int signal);

// AwaitBlockedIn waits until thread tid of process pid is blocked in the system call number.
bool AwaitBlockedIn(pid_t pid, pid_t tid, long number);

// AwaitTaken waits until signal is no longer pending, neither for thread tid nor for process pid.
bool AwaitTaken(pid_t pid, pid_t tid, int signal);

// SendToThread sends signal to thread tid of process pid.
void SendToThread(pid_t pid, pid_t tid, int signal);

}  // namespace testsupport
