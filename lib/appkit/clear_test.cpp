#include "appkit/clear.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>

#include "testsupport/probe_process.h"
#include "testsupport/temp_dir.h"

namespace appkit {
namespace {

using ::testing::MatchesRegex;
using testsupport::ExitedWithZero;
using testsupport::probeMark;
using testsupport::ProbeProcess;
using testsupport::stopLinePattern;
using testsupport::WriteScript;

// A fake "clear" that tells which copy ran, what it read, where and with which environment, and
// writes to its standard error.
std::string fakeClear(const std::string& name) {
  const std::string echo = "echo \"clear " + name;
  return "if read line; then input=\"$line\"; else input=\"end of file\"; fi\n" + echo +
         ": stdin $input, cwd $(pwd), mark $PROBE_MARK, args $#\"\n" + echo + " complains\" >&2";
}

// Runs the probe in workDir with clearing as asked and the body "return", stops it once the body
// ran, and returns what came before the body's line on standard output.
std::string clearOutput(const std::string& workDir, std::optional<std::string> path,
                        bool clear = true) {
  std::vector<std::string> args = {"return"};
  if (clear) args.insert(args.begin(), "--clear");
  ProbeProcess probe({.args = args,
                      .path = std::move(path),
                      .workDir = workDir,
                      .stdinText = "typed by the user\n"});
  EXPECT_TRUE(probe.awaitStdout("body ran\n"));
  kill(probe.pid(), SIGTERM);
  EXPECT_TRUE(ExitedWithZero(probe.finish()));
  // The child's standard error is discarded: only the stop line reaches ours.
  EXPECT_THAT(probe.err(), MatchesRegex(stopLinePattern));
  return probe.out().substr(0, probe.out().find("body ran\n"));
}

TEST(ClearTest, RunsClearWithOurOutputEnvironmentAndDirectoryAndNothingElse) {
  const testsupport::TempDir dir;
  WriteScript(dir.Path() + "/bin/clear", fakeClear("bin"));
  EXPECT_EQ(clearOutput(dir.Path(), dir.Path() + "/bin"),
            "clear bin: stdin end of file, cwd " + dir.Path() + ", mark " + std::string(probeMark) +
                ", args 0\n");
}

TEST(ClearTest, ShoudClearFalseStartsNoChild) {
  const testsupport::TempDir dir;
  WriteScript(dir.Path() + "/bin/clear", fakeClear("bin"));
  EXPECT_EQ(clearOutput(dir.Path(), dir.Path() + "/bin", /*clear=*/false), "");
}

TEST(ClearTest, RunsTheFirstAbsoluteMatchOnPathAndNothingAfterARelativeOne) {
  const testsupport::TempDir dir;
  const std::string& d = dir.Path();
  // Relative entries are resolved in the probe's working directory, d/work, which holds a clear.
  for (const std::string name : {"a", "b", "work", "work/rel"}) {
    WriteScript(std::string(d).append("/").append(name).append("/clear"), fakeClear(name));
  }
  WriteScript(d + "/notexec/clear", fakeClear("notexec"));
  ASSERT_EQ(chmod((d + "/notexec/clear").c_str(), 0644), 0);
  std::filesystem::create_directories(d + "/isdir/clear");
  std::filesystem::create_directories(d + "/none");
  const auto ran = [](const std::string& name) { return "clear " + name + ": stdin end of file"; };

  struct Case {
    std::optional<std::string> path;
    std::string workDir;
    std::string want;  // the start of the fake clear's line, or "" when nothing runs
  };
  const Case cases[] = {
      {d + "/a:" + d + "/b", "work", ran("a")},
      {d + "/none:" + d + "/b", "work", ran("b")},
      {d + "/notexec:" + d + "/isdir:" + d + "/b", "work", ran("b")},
      {d + "/none:rel:" + d + "/a", "work", ""},
      {d + "/none::" + d + "/a", "work", ""},
      {d + "/a:", "work", ran("a")},
      {":" + d + "/a", "none", ran("a")},
      {"missing:" + d + "/b", "work", ran("b")},
      {"", "work", ""},
      {std::nullopt, "work", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.path ? "PATH=" + *c.path : "PATH unset") + " in " + c.workDir);
    const std::string output = clearOutput(d + "/" + c.workDir, c.path);
    if (c.want.empty()) {
      EXPECT_EQ(output, "");
    } else {
      EXPECT_TRUE(output.starts_with(c.want)) << output;
    }
  }
}

}  // namespace
}  // namespace appkit
