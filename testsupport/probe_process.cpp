/*
 * Starts the probe as a child with a controlled environment, signal state and pipes, and watches
 * it until it ends. The constructor forks and keeps the read ends; readSome moves output into out_
 * and err_ and sets a descriptor to -1 at its end, and awaitStdout and finish loop on it until a
 * deadline. finish sets pid_ to -1 once the probe is reaped, which tells the destructor that
 * nothing is left to kill. The Await functions poll /proc instead, so a test can time a signal to
 * a thread's state.
 */
#include "testsupport/probe_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

// Generous: a loaded machine running the sanitizer build may be slow, and no test passes by
// waiting this long.
constexpr auto timeout = std::chrono::seconds(30);

template <typename Condition>
bool awaitCondition(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A file that cannot be opened reads as empty, which AwaitTaken takes for an ended process.
std::string readFile(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The hexadecimal signal mask of a /proc status field such as "SigPnd:".
unsigned long long statusMask(const std::string& status, std::string_view field) {
  const size_t at = status.find(field);
  if (at == std::string::npos) return 0;
  // stoull skips the blank after the field name and stops at the line's end: a mask of
  // 0000000000004000 gives 0x4000.
  return std::stoull(status.substr(at + field.size()), nullptr, 16);
}

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

void WriteScript(const std::string& path, std::string_view body) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  check(chmod(path.c_str(), 0755) == 0, "chmod");
}

ProbeProcess::ProbeProcess(const ProbeOptions& options) {
  std::vector<std::string> args = {RUNNER_PROBE_PATH};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env = {"PROBE_MARK=" + std::string(probeMark)};
  if (options.path) env.push_back("PATH=" + *options.path);
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  // The pointers lead into args and env, which must not change until execve. All is built before
  // the fork because the child may not allocate.
  std::vector<char*> argv;
  argv.reserve(args.size());
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size());
  for (auto& variable : env) envp.push_back(variable.data());
  envp.push_back(nullptr);

  int inPipe[2], outPipe[2], errPipe[2];
  check(pipe2(inPipe, O_CLOEXEC) == 0 && pipe2(outPipe, O_CLOEXEC) == 0 &&
            pipe2(errPipe, O_CLOEXEC) == 0,
        "pipe2");
  // Nothing reads the pipe yet, so the text has to fit into its buffer or this write would block
  // for ever.
  check(static_cast<size_t>(write(inPipe[1], options.stdinText.data(), options.stdinText.size())) ==
            options.stdinText.size(),
        "write");
  close(inPipe[1]);

  pid_ = fork();
  check(pid_ >= 0, "fork");
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec: the test process has threads.
    dup2(inPipe[0], STDIN_FILENO);
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    struct sigaction action {};
    // Exec keeps ignored signals ignored and keeps the mask, so both settings reach the probe.
    action.sa_handler = options.stopSignals == ProbeOptions::Inherited::ignored ? SIG_IGN : SIG_DFL;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigset_t mask;
    sigemptyset(&mask);
    if (options.stopSignals == ProbeOptions::Inherited::blocked) {
      sigaddset(&mask, SIGINT);
      sigaddset(&mask, SIGTERM);
    }
    // Replaces the mask inherited from the forking thread rather than adding to it.
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    if (chdir(options.workDir.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(inPipe[0]);
  // While the parent held a write end, reading would never reach end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
}

ProbeProcess::~ProbeProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

bool ProbeProcess::readSome(int timeoutMs) {
  // poll skips an entry whose descriptor is negative, so a stream already ended leaves revents at
  // 0.
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (outFd_ < 0 && errFd_ < 0) return false;
  if (poll(fds, 2, timeoutMs) <= 0) return false;
  int* const fdOf[2] = {&outFd_, &errFd_};
  std::string* const textOf[2] = {&out_, &err_};
  for (int i = 0; i < 2; ++i) {
    // A hang-up without data also sets revents; read then returns 0 and the stream is closed.
    if (fds[i].revents == 0) continue;
    char buffer[65536];
    const ssize_t n = read(*fdOf[i], buffer, sizeof buffer);
    if (n > 0) {
      textOf[i]->append(buffer, static_cast<size_t>(n));
    } else {
      close(*fdOf[i]);
      *fdOf[i] = -1;
    }
  }
  return true;
}

bool ProbeProcess::awaitStdout(std::string_view text) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out_.find(text) == std::string::npos) {
    if (outFd_ < 0 || std::chrono::steady_clock::now() > deadline) return false;
    readSome(100);
  }
  return true;
}

// Drains the streams before waiting, because a probe blocked on a full pipe would never exit. On a
// timeout pid_ stays set and the destructor kills the probe.
std::optional<int> ProbeProcess::finish() {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (outFd_ >= 0 || errFd_ >= 0) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    readSome(100);
  }
  int status = 0;
  if (!awaitCondition([&] { return waitpid(pid_, &status, WNOHANG) == pid_; })) {
    return std::nullopt;
  }
  pid_ = -1;
  return status;
}

bool ExitedWithZero(std::optional<int> status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

bool KilledBy(std::optional<int> status, int signal) {
  return status && WIFSIGNALED(*status) && WTERMSIG(*status) == signal;
}

bool AwaitBlockedIn(pid_t pid, pid_t tid, long number) {
  const std::string path =
      "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall";
  // The trailing space keeps a shorter number from matching a longer one: 7 does not match a line
  // that starts with 70.
  const std::string prefix = std::to_string(number) + " ";
  return awaitCondition([&] { return readFile(path).starts_with(prefix); });
}

bool AwaitTaken(pid_t pid, pid_t tid, int signal) {
  // Bit 0 stands for signal 1, so SIGTERM, 15, is bit 14, or 0x4000.
  const unsigned long long bit = 1ULL << (signal - 1);
  const std::string path =
      "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status";
  return awaitCondition([&] {
    const std::string status = readFile(path);
    // A process that has ended has nothing pending.
    return status.empty() || ((statusMask(status, "SigPnd:") & bit) == 0 &&
                              (statusMask(status, "ShdPnd:") & bit) == 0);
  });
}

void SendToThread(pid_t pid, pid_t tid, int signal) {
  check(syscall(SYS_tgkill, pid, tid, signal) == 0, "tgkill");
}

}  // namespace testsupport
