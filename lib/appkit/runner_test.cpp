#include "runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <string>

#include "testdata/probe_process.h"

namespace appkit {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

constexpr char stopLine[] =
    "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} AppRunner stopped\n";

bool exitedWithZero(std::optional<int> status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

bool killedBy(std::optional<int> status, int signal) {
  return status && WIFSIGNALED(*status) && WTERMSIG(*status) == signal;
}

std::string signalName(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

TEST(AppRunnerTest, StopSignalWritesOneStopLineAndExitsZero) {
  struct Case {
    int signal;
    bool startedIgnored;
  };
  const Case cases[] = {{SIGINT, false}, {SIGTERM, false}, {SIGINT, true}, {SIGTERM, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(signalName(c.signal) + (c.startedIgnored ? ", started ignored" : ""));
    ProbeProcess probe({.args = {"return"}, .ignoreStopSignals = c.startedIgnored});
    ASSERT_TRUE(probe.awaitStdout("body ran\n"));
    kill(probe.pid(), c.signal);
    EXPECT_TRUE(exitedWithZero(probe.finish()));
    EXPECT_THAT(probe.err(), MatchesRegex(stopLine));
    EXPECT_EQ(probe.out(), "body ran\n");
  }
}

TEST(AppRunnerTest, SignalSentToAThreadTheBodyStartedStops) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signalName(signal));
    ProbeProcess probe({.args = {"thread"}});
    ASSERT_TRUE(probe.awaitStdout(" started\n"));
    const pid_t tid = std::stoi(probe.out().substr(probe.out().find("thread ") + 7));
    SendToThread(probe.pid(), tid, signal);
    EXPECT_TRUE(exitedWithZero(probe.finish()));
    EXPECT_THAT(probe.err(), MatchesRegex(stopLine));
  }
}

TEST(AppRunnerTest, SignalDuringTheBodyBreaksNoWriteAndStopsOnceTheBodyReturns) {
  ProbeProcess probe({.args = {"write-lots"}});
  ASSERT_TRUE(probe.awaitStdout("body writing\n"));
  // Nothing reads standard output now, so the body's writes fill the pipe and block: the signal
  // lands on the main thread in the middle of one of them.
  ASSERT_TRUE(AwaitBlockedIn(probe.pid(), probe.pid(), SYS_write));
  SendToThread(probe.pid(), probe.pid(), SIGINT);
  ASSERT_TRUE(AwaitTaken(probe.pid(), probe.pid(), SIGINT));
  EXPECT_TRUE(exitedWithZero(probe.finish()));
  const std::string head = "body ran\nbody writing\n";
  const std::string tail = "\ninterrupted writes: 0\n";
  // Compared in parts, so that a failure does not print a mebibyte.
  EXPECT_TRUE(probe.out().starts_with(head));
  EXPECT_TRUE(probe.out().ends_with(tail))
      << probe.out().substr(probe.out().rfind('\n', probe.out().size() - 2));
  EXPECT_EQ(probe.out().size(), head.size() + 256 * 4096 + tail.size());
  EXPECT_EQ(std::count(probe.out().begin(), probe.out().end(), 'x'), 256 * 4096);
  EXPECT_THAT(probe.err(), MatchesRegex(stopLine));
}

TEST(AppRunnerTest, SignalsAfterTheFirstChangeNothing) {
  ProbeProcess probe({.args = {"return"}});
  ASSERT_TRUE(probe.awaitStdout("body ran\n"));
  for (const int signal : {SIGINT, SIGTERM, SIGINT, SIGTERM}) kill(probe.pid(), signal);
  EXPECT_TRUE(exitedWithZero(probe.finish()));
  EXPECT_THAT(probe.err(), MatchesRegex(stopLine));
}

TEST(AppRunnerTest, FailingBodyIsRecoveredWithoutASignal) {
  struct Case {
    std::vector<std::string> args;
    std::string recovered;
  };
  const Case cases[] = {
      {{"throw", "router \"web\" has no rule"}, "Recovered: router \"web\" has no rule\n"},
      {{"throw-empty"}, "Recovered: failure without a message\n"},
      {{"throw-int"}, "Recovered: failure without a message\n"},
      {{"throw-with-thread"}, "Recovered: body failed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ProbeProcess probe({.args = c.args});
    EXPECT_TRUE(exitedWithZero(probe.finish()));
    EXPECT_EQ(probe.out(), "body ran\n" + c.recovered + "AppRunner returned\n");
    EXPECT_EQ(probe.err(), "");
  }
}

TEST(AppRunnerTest, AfterARecoveredFailureStopSignalsEndTheProcessAgain) {
  ProbeProcess probe({.args = {"--raise-after-return", "throw", "boom"}});
  EXPECT_TRUE(killedBy(probe.finish(), SIGTERM));
  EXPECT_THAT(probe.out(), Not(HasSubstr("survived")));
  EXPECT_EQ(probe.err(), "");
}

TEST(AppRunnerTest, SignalBeforeTheBindingHasItsDefaultEffect) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signalName(signal));
    const TempDir dir;
    // The signal comes while "clear" runs, before the binding is made.
    WriteScript(dir.path() + "/bin/clear", "kill -s " + signalName(signal).substr(3) + " $PPID");
    ProbeProcess probe({.args = {"--clear", "return"}, .path = dir.path() + "/bin"});
    EXPECT_TRUE(killedBy(probe.finish(), signal));
    EXPECT_EQ(probe.out(), "");
    EXPECT_EQ(probe.err(), "");
  }
}

}  // namespace
}  // namespace appkit
