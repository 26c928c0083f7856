#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "testsupport/run_program.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// RunSettings runs gateway-settings with the arguments in the directory.
testsupport::ProgramRun RunSettings(const fs::path& dir,
                                    const std::vector<std::string>& arguments) {
  return testsupport::RunProgram(PROGRAM_PATH, arguments, dir.string());
}

class GatewaySettingsTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) const {
    return temp_.WriteFile(name, content);
  }
  testsupport::TempDir temp_;
  const fs::path dir_ = temp_.Path();
};

TEST_F(GatewaySettingsTest, PrintsTheFoldedTreeAsJson) {
  const std::string file =
      Write("my.conf",
            "Zeta: {B: 2, A: ~}\n"
            "nums: [9.0, 1e20, -7, 18446744073709551615, .inf, -.inf, .nan]\n"
            "when: [2001-12-14t21:59:43.10-05:00, 2024-1-31, 2001-2-3 4:05:06]\n"
            "text: \"q\\\"\\\\\\t\\u0001é\"\n"
            "flags: [true, yes]\n"
            "empty: {}\n");
  const testsupport::ProgramRun run = RunSettings(dir_, {file});
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(run.Stderr, "");
  EXPECT_EQ(run.Stdout, R"({
  "empty": {},
  "flags": [
    true,
    "yes"
  ],
  "nums": [
    9.0,
    1e+20,
    -7,
    18446744073709551615,
    ".inf",
    "-.inf",
    ".nan"
  ],
  "text": "q\"\\\t\u0001é",
  "when": [
    "2001-12-14T21:59:43.1-05:00",
    "2024-01-31T00:00:00Z",
    "2001-02-03T04:05:06Z"
  ],
  "zeta": {
    "a": null,
    "b": 2
  }
}
)");
}

TEST_F(GatewaySettingsTest, PrintsTheSettingsOfASection) {
  // A sibling that the file lookup would prefer is never read.
  Write("config.json", "http: {routers: {other: {service: no}}}\n");
  const std::string file = Write("config.yaml",
                                 "HTTP:\n  Routers:\n    R1: {Service: App, rules: ~}\n"
                                 "    r2: {}\n    a.b: 1\n");
  const testsupport::ProgramRun run = RunSettings(dir_, {file, "http.routers"});
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(run.Stdout, R"({
  "a": {
    "b": 1
  },
  "r1": {
    "service": "App"
  }
}
)");
}

// Files that an earlier YAML parser refused or misread, some of them without a final line break.
TEST_F(GatewaySettingsTest, PrintsFilesAsYamlReadsThem) {
  struct Case {
    std::string yaml;
    std::string want;
  };
  const Case cases[] = {
      {"a:\n-\n- b\n", "{\n  \"a\": [\n    null,\n    \"b\"\n  ]\n}\n"},
      {"a:\n  b: |\n  d: 1\n", "{\n  \"a\": {\n    \"b\": \"\",\n    \"d\": 1\n  }\n}\n"},
      {"a: |\n", "{\n  \"a\": \"\"\n}\n"},
      {" a:\n b: >-\n c:  # x\n   d: 1\n   e: \"4GiB\"",
       "{\n  \"a\": null,\n  \"b\": \"\",\n  \"c\": {\n    \"d\": 1,\n    \"e\": \"4GiB\"\n  "
       "}\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    const testsupport::ProgramRun run = RunSettings(dir_, {Write("case.yaml", c.yaml)});
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Stderr, "");
    EXPECT_EQ(run.Stdout, c.want);
  }
}

// A standard output that its other users left non-blocking (a shared terminal or pipe) fills
// while the reader lags; the program waits for it as for a blocking one and loses nothing.
TEST_F(GatewaySettingsTest, PrintsALargeTreeWholeToANonBlockingPipe) {
  std::string yaml;
  for (int i = 0; i < 20000; ++i) yaml += "key" + std::to_string(i) + ": value\n";
  const std::string file = Write("large.yaml", yaml);
  const testsupport::ProgramRun expected = RunSettings(dir_, {file});
  ASSERT_GT(expected.Stdout.size(), 256u * 1024);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl(PROGRAM_PATH, PROGRAM_PATH, file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(out.size(), expected.Stdout.size());
  EXPECT_TRUE(out == expected.Stdout);
}

TEST_F(GatewaySettingsTest, FailsWithTheErrorText) {
  const std::string bad = Write("bad.yaml", "a: 1\na: 2\n");
  const std::string good = Write("good.yaml", "a: 1\n");
  const std::string missing = (dir_ / "missing.yaml").string();
  struct Case {
    std::vector<std::string> arguments;
    std::string want;
  };
  const Case cases[] = {
      {{bad},
       "While parsing config: " + bad +
           ":2:1: key \"a\" repeated in one mapping; it is first at 1:1\n"},
      {{missing}, "open " + missing + ": No such file or directory\n"},
      {{good, "a"}, "Section \"a\" is absent or not a mapping\n"},
      {{"--", "--help"}, "open --help: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const testsupport::ProgramRun run = RunSettings(dir_, c.arguments);
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Stdout, "");
    EXPECT_EQ(run.Stderr, c.want);
  }
}

TEST_F(GatewaySettingsTest, ATreeLargerThanTheMemoryLeftIsRefusedWithTheErrorText) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory cannot live under a cap on the address space";
#endif
  std::string yaml = "http:\n  routers:\n";
  for (int i = 0; i < 400000; ++i) {
    yaml += "    r" + std::to_string(i) + ": {rules: 'Host(`h" + std::to_string(i) + "`)'}\n";
  }
  const std::string file = Write("large.yaml", yaml);
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{file}, std::vector<std::string>{file, "http.routers"}}) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    std::vector<std::string> shell = {"-c", R"(ulimit -v 102400; exec "$0" "$@")", PROGRAM_PATH};
    shell.insert(shell.end(), arguments.begin(), arguments.end());
    const testsupport::ProgramRun run = testsupport::RunProgram("/bin/sh", shell, dir_.string());
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Stdout, "");
    EXPECT_EQ(run.Stderr, "read " + file + ": Cannot allocate memory\n");
  }
}

TEST_F(GatewaySettingsTest, SaysWhyWhenTheOutputCannotBeWritten) {
  const std::string good = Write("good.yaml", "a: 1\n");
  const std::string full = "write standard output: No space left on device\n";
  struct Case {
    std::vector<std::string> arguments;
    std::string err;
  };
  const Case cases[] = {
      {{good}, full},
      {{good, "a"}, "Section \"a\" is absent or not a mapping\n"},
      {{"--help"}, "gateway-settings: " + full},
      {{"--version"}, "gateway-settings: " + full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    std::vector<std::string> shell = {"-c", R"(exec "$0" "$@" >/dev/full)", PROGRAM_PATH};
    shell.insert(shell.end(), c.arguments.begin(), c.arguments.end());
    const testsupport::ProgramRun run = testsupport::RunProgram("/bin/sh", shell, dir_.string());
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Stderr, c.err);
  }
}

TEST_F(GatewaySettingsTest, AnswersHelpVersionAndBadUsage) {
  const std::string usage = "usage: gateway-settings FILE [SECTION]\n";
  const std::string tryHelp =
      "Run \"gateway-settings --help\" for the options and exit statuses.\n";
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string outStart;
    std::string err;
  };
  const Case cases[] = {
      {{"--help"}, 0, usage + "\nPrints, as JSON on standard output,", ""},
      {{"-h", "--bogus"}, 0, usage, ""},
      {{"--version"}, 0, "gateway-settings (gateway) " GATEWAY_VERSION "\n", ""},
      {{}, 2, "", "gateway-settings: FILE is missing\n" + usage + tryHelp},
      {{"--bogus", "f"}, 2, "", "gateway-settings: unknown option \"--bogus\"\n" + usage + tryHelp},
      {{"f", "s", "x"}, 2, "", "gateway-settings: unexpected argument \"x\"\n" + usage + tryHelp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const testsupport::ProgramRun run = RunSettings(dir_, c.arguments);
    EXPECT_EQ(run.Status, c.status);
    EXPECT_THAT(run.Stdout, testing::StartsWith(c.outStart));
    EXPECT_EQ(run.Stderr, c.err);
  }
}

}  // namespace
