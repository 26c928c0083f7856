#include "gateway_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "testsupport/http_client.h"

namespace gateway_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kPollInterval = 20ms;
constexpr auto kWaitLimit = 30s;
// util-linux's prlimit, which runs a command under given resource limits.
constexpr const char* kPrlimit = "/usr/bin/prlimit";

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace

Sandbox::Sandbox() {
  fs::create_directories(ConfigDir());
  fs::create_directories(BinDir());
}

void Sandbox::WriteConfig(std::string_view yaml, std::string_view name) const {
  dir_.WriteFile((fs::path("assets") / "config" / name).string(), yaml);
}

void Sandbox::WriteCommand(std::string_view name, std::string_view script) const {
  const fs::path file = dir_.WriteFile((fs::path("bin") / name).string(), script);
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

Gateway::Gateway(const Sandbox& sandbox, Options options)
    : stdoutFile_(sandbox.Root() / "stdout"),
      stderrFile_(options.mergeOutput ? stdoutFile_ : sandbox.Root() / "stderr") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, sandbox.Root().c_str());
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutFile_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  // The pipe's reader is closed before the gateway starts, so that none of its writes can land.
  int stderrPipe[2] = {-1, -1};
  if (options.stderrReaderGone) {
    if (pipe2(stderrPipe, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
    close(stderrPipe[0]);
    posix_spawn_file_actions_adddup2(&actions, stderrPipe[1], STDERR_FILENO);
  } else if (options.mergeOutput) {
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrFile_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  }
  if (options.closedDescriptor)
    posix_spawn_file_actions_addclose(&actions, *options.closedDescriptor);
  // The test runner's own signal mask and dispositions must not leak into the gateway.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, both;
  sigemptyset(&none);
  sigemptyset(&both);
  sigaddset(&both, SIGINT);
  sigaddset(&both, SIGTERM);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &both);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> limits;
  if (options.openFileLimit) limits.push_back("--nofile=" + std::to_string(*options.openFileLimit));
  if (options.addressSpaceLimit) {
    limits.push_back("--as=" + std::to_string(*options.addressSpaceLimit));
  }
  if (options.stackLimit) limits.push_back("--stack=" + std::to_string(*options.stackLimit));
  std::vector<std::string> command;
  if (!limits.empty()) {
    // prlimit sets the limits on itself and then becomes the gateway, so the pid stays the
    // gateway's and the limits hold from its first instruction.
    command.emplace_back(kPrlimit);
    command.insert(command.end(), limits.begin(), limits.end());
    command.emplace_back("--");
  }
  if (options.ioUringRefused) command.emplace_back(IO_URING_REFUSED_BINARY);
  if (options.controlGroup) {
    command.emplace_back(IN_CGROUP_BINARY);
    command.emplace_back(options.controlGroup->string());
  }
  command.emplace_back(GATEWAY_BINARY);
  std::vector<char*> argv;
  argv.reserve(command.size());
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : options.environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const int failed = posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (stderrPipe[1] >= 0) close(stderrPipe[1]);
  if (failed != 0) throw std::runtime_error("cannot start " + command.front());
}

Gateway::~Gateway() {
  if (Running()) {
    kill(pid_, SIGKILL);
    WaitExit();
  }
}

std::string Gateway::Stdout() const { return readFile(stdoutFile_); }
std::string Gateway::Stderr() const { return readFile(stderrFile_); }

bool Gateway::waitForFile(const fs::path& file,
                          const std::function<bool(const std::string&)>& condition) {
  for (auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(kPollInterval)) {
    if (condition(readFile(file))) return true;
  }
  return condition(readFile(file));
}

bool Gateway::WaitForStdout(const std::function<bool(const std::string&)>& condition) const {
  return waitForFile(stdoutFile_, condition);
}

bool Gateway::WaitForStderr(const std::function<bool(const std::string&)>& condition) const {
  return waitForFile(stderrFile_, condition);
}

void Gateway::Signal(int signalNumber) const { kill(pid_, signalNumber); }

std::optional<int> Gateway::WaitExit(std::chrono::milliseconds timeout) {
  for (auto deadline = std::chrono::steady_clock::now() + timeout; !status_;
       std::this_thread::sleep_for(kPollInterval)) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      break;
    }
  }
  return status_;
}

bool Gateway::Running() { return !WaitExit(std::chrono::milliseconds(0)).has_value(); }

std::vector<std::string> BaseEnvironment(const Sandbox& sandbox,
                                         const std::vector<std::string>& extra) {
  std::vector<std::string> environment{"PATH=" + sandbox.BinDir().string(),
                                       "HOME=" + sandbox.Root().string(), "NO_COLOR=1"};
  // A sanitizer build of the gateway reports through these, and under ThreadSanitizer only they
  // make a report end the process with a failing status.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name))
      environment.push_back(std::string(name) + "=" + value);
  }
  for (const std::string& entry : extra) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(environment, [&name](const std::string& e) { return e.starts_with(name); });
    environment.push_back(entry);
  }
  return environment;
}

bool WaitUntilServing(int port) {
  for (auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(kPollInterval)) {
    if (auto answer = testsupport::HttpGet(port, "/");
        answer && answer->starts_with("HTTP/1.1 200")) {
      return true;
    }
  }
  return false;
}

size_t CountOf(std::string_view text, std::string_view needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

}  // namespace gateway_test
