#include "appkit/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <algorithm>
#include <csignal>
#include <string>

#include "testsupport/probe_process.h"
#include "testsupport/temp_dir.h"

namespace appkit {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testsupport::AwaitBlockedIn;
using testsupport::AwaitTaken;
using testsupport::ExitedWithZero;
using testsupport::KilledBy;
using testsupport::ProbeOptions;
using testsupport::ProbeProcess;
using testsupport::SendToThread;
using testsupport::stopLinePattern;
using testsupport::WriteScript;

std::string signalName(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

TEST(AppRunnerTest, StopSignalWritesOneStopLineAndExitsZero) {
  using Inherited = ProbeOptions::Inherited;
  struct Case {
    int signal;
    Inherited inherited;
    std::string name;
  };
  const Case cases[] = {
      {SIGINT, Inherited::defaultEffect, "SIGINT"},
      {SIGTERM, Inherited::defaultEffect, "SIGTERM"},
      {SIGINT, Inherited::ignored, "SIGINT, started ignored"},
      {SIGTERM, Inherited::ignored, "SIGTERM, started ignored"},
      {SIGINT, Inherited::blocked, "SIGINT, started blocked"},
      {SIGTERM, Inherited::blocked, "SIGTERM, started blocked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeProcess probe({.args = {"return"}, .stopSignals = c.inherited});
    ASSERT_TRUE(probe.awaitStdout("body ran\n"));
    kill(probe.pid(), c.signal);
    EXPECT_TRUE(ExitedWithZero(probe.finish()));
    EXPECT_THAT(probe.err(), MatchesRegex(stopLinePattern));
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
    EXPECT_TRUE(ExitedWithZero(probe.finish()));
    EXPECT_THAT(probe.err(), MatchesRegex(stopLinePattern));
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
  EXPECT_TRUE(ExitedWithZero(probe.finish()));
  const std::string head = "body ran\nbody writing\n";
  const std::string tail = "\ninterrupted writes: 0\n";
  // Compared in parts, so that a failure does not print a mebibyte.
  EXPECT_TRUE(probe.out().starts_with(head));
  EXPECT_TRUE(probe.out().ends_with(tail))
      << probe.out().substr(probe.out().rfind('\n', probe.out().size() - 2));
  EXPECT_EQ(probe.out().size(), head.size() + std::size_t{256} * 4096 + tail.size());
  EXPECT_EQ(std::count(probe.out().begin(), probe.out().end(), 'x'), 256 * 4096);
  EXPECT_THAT(probe.err(), MatchesRegex(stopLinePattern));
}

TEST(AppRunnerTest, SignalsAfterTheFirstChangeNothing) {
  ProbeProcess probe({.args = {"return"}});
  ASSERT_TRUE(probe.awaitStdout("body ran\n"));
  for (const int signal : {SIGINT, SIGTERM, SIGINT, SIGTERM}) kill(probe.pid(), signal);
  EXPECT_TRUE(ExitedWithZero(probe.finish()));
  EXPECT_THAT(probe.err(), MatchesRegex(stopLinePattern));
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
    EXPECT_TRUE(ExitedWithZero(probe.finish()));
    EXPECT_EQ(probe.out(), "body ran\n" + c.recovered + "AppRunner returned\n");
    EXPECT_EQ(probe.err(), "");
  }
}

TEST(AppRunnerTest, AfterARecoveredFailureStopSignalsEndTheProcessAgain) {
  ProbeProcess probe({.args = {"--raise-after-return", "throw", "boom"}});
  EXPECT_TRUE(KilledBy(probe.finish(), SIGTERM));
  EXPECT_THAT(probe.out(), Not(HasSubstr("survived")));
  EXPECT_EQ(probe.err(), "");
}

TEST(AppRunnerTest, SignalBeforeTheBindingHasItsDefaultEffect) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signalName(signal));
    const testsupport::TempDir dir;
    // The signal comes while "clear" runs, before the binding is made.
    WriteScript(dir.Path() + "/bin/clear", "kill -s " + signalName(signal).substr(3) + " $PPID");
    ProbeProcess probe({.args = {"--clear", "return"}, .path = dir.Path() + "/bin"});
    EXPECT_TRUE(KilledBy(probe.finish(), signal));
    EXPECT_EQ(probe.out(), "");
    EXPECT_EQ(probe.err(), "");
  }
}

}  // namespace
}  // namespace appkit
