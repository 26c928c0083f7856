#include "appkit/log.h"

#include <pthread.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <memory>
#include <mutex>

#include "appkit/output.h"

namespace appkit {
namespace {

// writeWithoutSIGPIPE writes text to standard error as WriteAll does, but a reader that has gone
// costs only this text: the SIGPIPE that the failed write raises for the calling thread is held
// back by the thread's mask and taken before the mask is restored, unless one was already
// pending, which is left as it was. Log lines come from threads that only serve and log, where
// the signal's default effect would end the whole process.
void writeWithoutSIGPIPE(std::string_view text) {
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  if (!WriteAll(STDERR_FILENO, text) && !alreadyPending) {
    sigemptyset(&pending);
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      const timespec noWait{};
      sigtimedwait(&pipeSignal, nullptr, &noWait);
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Writes each formatted line to standard error in one write(2): stdio's stderr gives no such
// promise, and nothing may stay buffered when the process ends with _Exit.
class StderrLineSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    writeWithoutSIGPIPE(std::string_view(line.data(), line.size()));
  }
  void flush_() override {}
};

spdlog::logger& processLogger() {
  // Never destroyed: threads may still log while the process exits.
  static spdlog::logger* const logger = [] {
    auto* created = new spdlog::logger("gateway", std::make_shared<StderrLineSink>());
    created->set_pattern("%Y/%m/%d %H:%M:%S %v", spdlog::pattern_time_type::local);
    created->set_level(spdlog::level::trace);
    created->flush_on(spdlog::level::trace);
    // spdlog's own handler prints its text to stderr; a failed log line is dropped instead.
    created->set_error_handler([](const std::string&) {});
    return created;
  }();
  return *logger;
}

}  // namespace

void LogLine(std::string_view message) {
  processLogger().log(spdlog::level::info, spdlog::string_view_t(message.data(), message.size()));
}

}  // namespace appkit
