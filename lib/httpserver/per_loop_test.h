#pragma once

// The tests of the back end run once per event loop: a suite derived from PerLoopTest and
// instantiated with
//   INSTANTIATE_TEST_SUITE_P(Loops, Suite, kEachLoop, LoopName);
// runs each of its tests on io_uring and on epoll, and skips them, with the host's reason, on a
// loop that the host refuses.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <system_error>

#include "httpserver/event_loop.h"
#include "httpserver/server.h"

namespace appkit {

inline const auto kEachLoop = testing::Values(EventLoop::kIoUring, EventLoop::kEpoll);

inline void PrintTo(EventLoop loop, std::ostream* out) {
  *out << (loop == EventLoop::kIoUring ? "io_uring" : "epoll");
}

inline std::string LoopName(const testing::TestParamInfo<EventLoop>& info) {
  return info.param == EventLoop::kIoUring ? "IoUring" : "Epoll";
}

// StartBackEnd starts a back end on port (0: one that the system picks) whose workers run as
// options ask, and waits until it accepts or has logged why it cannot; returns the port bound,
// or -1.
inline int StartBackEnd(const BackEndOptions& options, int port = 0) {
  auto listening = std::make_shared<std::promise<int>>();
  std::future<int> bound = listening->get_future();
  StartTestHTTPServerReporting(
      port, [listening](int boundPort) { listening->set_value(boundPort); }, options);
  return bound.get();
}

class PerLoopTest : public testing::TestWithParam<EventLoop> {
 protected:
  void SetUp() override {
    static const std::map<EventLoop, std::error_code> refusals = {
        {EventLoop::kIoUring, EventLoopRefusal(EventLoop::kIoUring)},
        {EventLoop::kEpoll, EventLoopRefusal(EventLoop::kEpoll)},
    };
    if (const std::error_code refused = refusals.at(GetParam())) {
      GTEST_SKIP() << LoopName({GetParam(), 0}) << " is refused here: " << refused.message();
    }
  }

  static BackEndOptions Loop() { return {.loop = GetParam()}; }

  // SharedBackEnd returns the port of the back end on this test's loop that the tests of the
  // process share, started on first use; it serves until the process ends.
  static int SharedBackEnd() {
    static std::map<EventLoop, int> ports;
    const auto [at, added] = ports.try_emplace(GetParam(), -1);
    if (added) at->second = StartBackEnd(Loop());
    return at->second;
  }
};

// SharedBackEndTest is a PerLoopTest whose tests talk to the back end of its loop that they
// share, at port_.
class SharedBackEndTest : public PerLoopTest {
 protected:
  void SetUp() override {
    PerLoopTest::SetUp();
    if (IsSkipped()) return;
    port_ = SharedBackEnd();
    ASSERT_GT(port_, 0);
  }

  int port_ = -1;
};

}  // namespace appkit
