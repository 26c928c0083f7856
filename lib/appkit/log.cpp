#include "appkit/log.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "appkit/output.h"

namespace appkit {
namespace {

// Writes each formatted line to standard error in one write(2): stdio's stderr gives no such
// promise, and nothing may stay buffered when the process ends with _Exit.
class StderrLineSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    WriteAll(STDERR_FILENO, std::string_view(line.data(), line.size()));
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
