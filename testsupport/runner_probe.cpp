// A small program for the runner's tests: it calls AppRunner with the body its arguments choose.
//
//   runner_probe [--clear] [--raise-after-return] BODY [TEXT]
//
// Every body first prints "body ran" (so a test knows the signal binding is in force). Bodies:
//   return               returns at once
//   thread               starts a detached thread that prints "thread <tid> started" and sleeps for
//   ever write-lots           prints "body writing", writes 1 MiB to standard output in 4 KiB
//   writes,
//                        then prints "interrupted writes: <how many write(2) calls failed, EINTR>"
//   throw TEXT           throws std::runtime_error(TEXT)
//   throw-empty          throws std::runtime_error with an empty message
//   throw-int            throws the int 42
//   throw-with-thread    starts a detached thread that sleeps for ever, then throws "body failed"
// When AppRunner returns, the probe prints "AppRunner returned", with --raise-after-return sends
// itself SIGTERM and prints "survived SIGTERM", and ends with std::_Exit(0) as the gateway does.
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "appkit/output.h"
#include "appkit/runner.h"

namespace {

void sleepForEver() {
  for (;;) pause();
}

void writeLots() {
  appkit::WriteStdout("body writing\n");
  const std::string chunk(4096, 'x');
  int interrupted = 0;
  for (int i = 0; i < 256; ++i) {
    // Raw write(2) on purpose: a write broken by a signal must show up here, not be retried away.
    ssize_t written;
    while ((written = write(STDOUT_FILENO, chunk.data(), chunk.size())) < 0 && errno == EINTR) {
      ++interrupted;
    }
    if (written != static_cast<ssize_t>(chunk.size())) std::_Exit(3);
  }
  appkit::WriteStdout("\ninterrupted writes: " + std::to_string(interrupted) + "\n");
}

}  // namespace

int main(int argc, char** argv) {
  bool clear = false;
  bool raiseAfterReturn = false;
  int next = 1;
  for (; next < argc && std::string_view(argv[next]).starts_with("--"); ++next) {
    const std::string_view flag = argv[next];
    if (flag == "--clear") clear = true;
    if (flag == "--raise-after-return") raiseAfterReturn = true;
  }
  if (next >= argc) return 2;
  const std::string body = argv[next];
  const std::string text = next + 1 < argc ? argv[next + 1] : "";

  appkit::AppRunner(clear, [&] {
    appkit::WriteStdout("body ran\n");
    if (body == "thread") {
      std::thread([] {
        // ThreadSanitizer's runtime readies a thread for signals on its first blocking call and
        // loses a signal that lands meanwhile; one nap first keeps the test's signal clear of it.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        appkit::WriteStdout("thread " + std::to_string(gettid()) + " started\n");
        sleepForEver();
      }).detach();
    } else if (body == "write-lots") {
      writeLots();
    } else if (body == "throw") {
      throw std::runtime_error(text);
    } else if (body == "throw-empty") {
      throw std::runtime_error("");
    } else if (body == "throw-int") {
      throw 42;
    } else if (body == "throw-with-thread") {
      std::thread(sleepForEver).detach();
      throw std::runtime_error("body failed");
    }
  });
  appkit::WriteStdout("AppRunner returned\n");
  if (raiseAfterReturn) {
    raise(SIGTERM);
    appkit::WriteStdout("survived SIGTERM\n");
  }
  std::_Exit(0);
}
