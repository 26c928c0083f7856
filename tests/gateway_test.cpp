// The whole gateway, run as a user runs it: in its own working directory with its own
// assets/config, its own environment, real signals and real sockets on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gateway_process.h"
#include "testsupport/http_client.h"
#include "testsupport/log_line.h"

namespace gateway_test {
namespace {

using testing::AllOf;
using testing::EndsWith;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;
using testing::StartsWith;
using testsupport::HttpGet;

constexpr std::string_view kDumpHeader = "PRINT AT interp::Interpreter::Process(";
constexpr std::string_view kLogPrefix = testsupport::kLogLinePrefix;

// A configuration with the given routers block (already indented under "routers:").
std::string configWithRouters(std::string_view routers) {
  return "http:\n  routers:" + std::string(routers) +
         "\n  services:\n    app1: 'http://127.0.0.1:3001'\n"
         "entrypoints:\n  web:\n    tls:\n      enabled: false\n"
         "tls:\n  certProviders:\n    default:\n      cert: certs/server.crt\n"
         "      key: certs/server.key\n";
}

std::string manyRouters(int count) {
  std::string routers;
  for (int i = 0; i < count; ++i) {
    routers += "\n    router" + std::to_string(i) + ":\n      rules: 'Host(`h" + std::to_string(i) +
               "`) && Path(`/x`) || Path(`/y`)'";
  }
  return routers;
}

// The head lines of outer lists: the only list lines written without indentation.
size_t outerLists(const std::string& out) {
  size_t count = 0;
  for (size_t start = 0; start < out.size();) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string_view line(out.data() + start, end - start);
    if (!line.empty() && line[0] != ' ' && line.find(" [ #len=") != std::string_view::npos) {
      ++count;
    }
    start = end + 1;
  }
  return count;
}

// Ten levels of ten aliases each to the level below: ten billion nodes once expanded.
std::string aliasBomb() {
  std::string yaml = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int level = 1; level < 10; ++level) {
    const std::string below = "*l" + std::to_string(level - 1);
    yaml += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [" + below;
    for (int i = 1; i < 10; ++i) yaml += ", " + below;
    yaml += "]\n";
  }
  return yaml;
}

bool exitedWith(std::optional<int> status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

class GatewayTest : public testing::Test {
 protected:
  Sandbox sandbox;
};

TEST_F(GatewayTest, PrintsOneDumpOfTwoListsPerRouterThenServesUntilSigint) {
  sandbox.WriteConfig(configWithRouters(manyRouters(3)));
  Gateway gateway(sandbox, {BaseEnvironment(sandbox)});
  ASSERT_TRUE(WaitUntilServing(3001));
  ASSERT_TRUE(WaitUntilServing(3002));

  const std::string out = gateway.Stdout();
  EXPECT_EQ(CountOf(out, kDumpHeader), 3u);
  EXPECT_EQ(outerLists(out), 3u);
  EXPECT_EQ(CountOf(out, "[ #len=2,cap=2\n"), 3u * 3) << "each outer list and its two lists";
  EXPECT_EQ(CountOf(out, "(\"Host(`h1`) && Path(`/x`) \"), #len=25\n"), 1u);
  EXPECT_EQ(CountOf(out, "(\" Path(`/y`)\"), #len=11\n"), 3u);
  EXPECT_THAT(out, Not(HasSubstr("\x1b[")));

  EXPECT_THAT(
      HttpGet(3001, "/test1").value_or(""),
      AllOf(StartsWith("HTTP/1.1 200 OK\r\n"), EndsWith("\r\n\r\nlocalhost:3001/test1 OK\n")));
  EXPECT_THAT(HttpGet(3002, "/test2").value_or(""), EndsWith("\r\n\r\nlocalhost:3002/test2 OK\n"));
  EXPECT_TRUE(gateway.Running());

  gateway.Signal(SIGINT);
  EXPECT_TRUE(exitedWith(gateway.WaitExit(), 0));
  const std::string err = gateway.Stderr();
  EXPECT_THAT(err, MatchesRegex("(" + std::string(kLogPrefix) +
                                "Test server is running at http://[0-9.]*:300[12]\n){2}" +
                                std::string(kLogPrefix) + "AppRunner stopped\n"));
}

TEST_F(GatewayTest, EmptyRoutersPrintNothingAndBothBackEndsServeUntilSigterm) {
  sandbox.WriteConfig(configWithRouters(" {}"));
  Gateway gateway(sandbox, {BaseEnvironment(sandbox)});
  ASSERT_TRUE(WaitUntilServing(3001));
  ASSERT_TRUE(WaitUntilServing(3002));
  EXPECT_EQ(gateway.Stdout(), "");

  gateway.Signal(SIGTERM);
  EXPECT_TRUE(exitedWith(gateway.WaitExit(), 0));
  EXPECT_EQ(CountOf(gateway.Stderr(), " AppRunner stopped\n"), 1u);
}

TEST_F(GatewayTest, AllDumpsComeBeforeTheBackEndsStart) {
  sandbox.WriteConfig(configWithRouters(manyRouters(50)));
  Gateway gateway(sandbox, {BaseEnvironment(sandbox), /*mergeOutput=*/true});
  ASSERT_TRUE(WaitUntilServing(3002));
  gateway.Signal(SIGINT);
  ASSERT_TRUE(exitedWith(gateway.WaitExit(), 0));

  const std::string out = gateway.Stdout();
  const size_t firstServerLine = out.find("Test server is running at");
  const size_t lastDumpLine = out.rfind("  ],\n],\n");
  ASSERT_NE(firstServerLine, std::string::npos);
  ASSERT_NE(lastDumpLine, std::string::npos);
  EXPECT_LT(lastDumpLine, firstServerLine);
  EXPECT_EQ(CountOf(out, kDumpHeader), 50u);
}

TEST_F(GatewayTest, TakenPortIsLoggedAndTheProgramKeepsRunning) {
  const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(3002);
  ASSERT_EQ(bind(taken, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(taken, 1), 0);

  sandbox.WriteConfig(configWithRouters(manyRouters(1)));
  Gateway gateway(sandbox, {BaseEnvironment(sandbox)});
  EXPECT_TRUE(gateway.WaitForStderr([](const std::string& err) {
    return err.find(" listen tcp :3002: bind: address already in use\n") != std::string::npos;
  })) << gateway.Stderr();
  EXPECT_TRUE(WaitUntilServing(3001));
  EXPECT_TRUE(gateway.Running());
  close(taken);

  gateway.Signal(SIGTERM);
  EXPECT_TRUE(exitedWith(gateway.WaitExit(), 0));
}

TEST_F(GatewayTest, UnusableFileAtStartEndsWithStatusOneBeforeClearing) {
  struct Case {
    std::string name;
    std::string yaml;  // empty: no configuration file at all
    std::string message;
  };
  const Case cases[] = {
      {"no file", "",
       R"(Config File "config" Not Found in "[)" + sandbox.ConfigDir().string() + "]\""},
      {"invalid YAML", "http: [\n", "While parsing config: "},
      {"missing section", "http:\n  routers: {}\n  services: {}\nentrypoints: {}\n",
       (sandbox.ConfigDir() / "config.yaml").string() +
           ": Config error at tls.certProviders: expected a mapping from certificate provider "
           "names to providers, found nothing; write {} for none"},
      {"value of the wrong type", configWithRouters("\n    r1:\n      rules: 42"),
       (sandbox.ConfigDir() / "config.yaml").string() +
           ":4:14: Config error at http.routers.r1.rules: expected text, found an integer; write "
           "the value in quotes"},
      {"alias bomb", aliasBomb(), "aliases expand to more than 1000000 nodes"},
      {"deep nesting", "http: " + std::string(100000, '[') + std::string(100000, ']') + "\n",
       "nesting deeper than 256 levels"},
  };
  sandbox.WriteCommand("clear", "#!/bin/sh\necho cleared > cleared\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(sandbox.ConfigDir() / "config.yaml");
    if (!c.yaml.empty()) sandbox.WriteConfig(c.yaml);
    Gateway gateway(sandbox, {BaseEnvironment(sandbox)});
    EXPECT_TRUE(exitedWith(gateway.WaitExit(), 1));
    EXPECT_THAT(gateway.Stderr(), MatchesRegex(std::string(kLogPrefix) + "[^\n]+\n"));
    EXPECT_THAT(gateway.Stderr(), HasSubstr(c.message));
    EXPECT_EQ(gateway.Stdout(), "");
    EXPECT_FALSE(std::filesystem::exists(sandbox.Root() / "cleared"));
  }
}

// The sanitizers' shadow memory cannot live under a cap on the address space.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::optional<long> kEndlessFileAddressSpace = std::nullopt;
#else
constexpr std::optional<long> kEndlessFileAddressSpace = 512L << 20;
#endif

TEST_F(GatewayTest, AFileThatNeverEndsIsRefusedAtStartWithinBoundedMemory) {
  std::filesystem::create_symlink("/dev/zero", sandbox.ConfigDir() / "config.yaml");
  sandbox.WriteCommand("clear", "#!/bin/sh\necho cleared > cleared\n");
  Gateway::Options options{BaseEnvironment(sandbox)};
  options.addressSpaceLimit = kEndlessFileAddressSpace;
  Gateway gateway(sandbox, options);
  EXPECT_TRUE(exitedWith(gateway.WaitExit(), 1));
  EXPECT_THAT(gateway.Stderr(), MatchesRegex(std::string(kLogPrefix) +
                                             "read [^\n]+: larger than the limit of 256 MiB\n"));
  EXPECT_THAT(gateway.Stderr(), HasSubstr((sandbox.ConfigDir() / "config.yaml").string()));
  EXPECT_EQ(gateway.Stdout(), "");
  EXPECT_FALSE(std::filesystem::exists(sandbox.Root() / "cleared"));
}

TEST_F(GatewayTest, ATreeLargerThanTheMemoryLeftIsRefusedAtStartWithOneLogLine) {
  if (!kEndlessFileAddressSpace) GTEST_SKIP() << "no cap on the address space under a sanitizer";
  sandbox.WriteConfig(configWithRouters(manyRouters(400000)));
  sandbox.WriteCommand("clear", "#!/bin/sh\necho cleared > cleared\n");
  // Too little room for the tree as it is read, and room for the tree but not for the model.
  for (const long mebibytes : {100L, 130L, 140L, 150L, 160L}) {
    SCOPED_TRACE(mebibytes);
    Gateway::Options options{BaseEnvironment(sandbox)};
    options.addressSpaceLimit = mebibytes << 20;
    Gateway gateway(sandbox, options);
    EXPECT_TRUE(exitedWith(gateway.WaitExit(), 1));
    EXPECT_THAT(gateway.Stderr(), MatchesRegex(std::string(kLogPrefix) + "read " +
                                               (sandbox.ConfigDir() / "config.yaml").string() +
                                               ": Cannot allocate memory\n"));
    EXPECT_EQ(gateway.Stdout(), "");
    EXPECT_FALSE(std::filesystem::exists(sandbox.Root() / "cleared"));
  }
}

// addressSpaceBeforeThreads is the address space, in bytes, that this build of the gateway holds
// once its libraries are loaded and its configuration first read, before it starts any thread:
// what its "clear" finds in the status of its parent. With shared libraries it is several times
// what a statically linked build holds.
long addressSpaceBeforeThreads(const Sandbox& sandbox) {
  sandbox.WriteCommand("clear",
                       "#!/bin/sh\n"
                       "while read -r key value unit; do\n"
                       "  if [ \"$key\" = VmSize: ]; then echo \"$value\" > vmsize; fi\n"
                       "done < /proc/$PPID/status\n");
  long kibibytes = 0;
  {
    Gateway gateway(sandbox, {BaseEnvironment(sandbox)});
    // "clear" has ended once a back end logs its start-up line.
    EXPECT_TRUE(gateway.WaitForStderr([](const std::string& err) {
      return err.find(" Test server is running at ") != std::string::npos;
    }));
    std::ifstream(sandbox.Root() / "vmsize") >> kibibytes;
    gateway.Signal(SIGTERM);
    EXPECT_TRUE(exitedWith(gateway.WaitExit(), 0));
  }
  std::filesystem::remove(sandbox.BinDir() / "clear");
  return kibibytes << 10;
}

TEST_F(GatewayTest, UnderAnAddressSpaceLimitABackEndThatCannotStartIsOnlyLogged) {
  if (!kEndlessFileAddressSpace) GTEST_SKIP() << "no cap on the address space under a sanitizer";
  sandbox.WriteConfig(configWithRouters(manyRouters(1)));
  const long started = addressSpaceBeforeThreads(sandbox);
  ASSERT_GT(started, 0);
  // Beyond what the gateway holds before its threads: from room for a few threads' stacks and
  // little else to room for most of one worker per CPU.
  for (const long mebibytes : {32L, 56L, 192L, 384L}) {
    SCOPED_TRACE(mebibytes);
    Gateway::Options options{BaseEnvironment(sandbox)};
    options.addressSpaceLimit = started + (mebibytes << 20);
    Gateway gateway(sandbox, options);
    for (const int port : {3001, 3002}) {
      const std::string failed = " listen tcp :" + std::to_string(port) + ": serve: ";
      EXPECT_TRUE(gateway.WaitForStderr([&](const std::string& err) {
        return err.find(failed) != std::string::npos || HttpGet(port, "/").has_value() ||
               !gateway.Running();
      }));
    }
    ASSERT_TRUE(gateway.Running()) << gateway.Stderr();
    gateway.Signal(SIGTERM);
    EXPECT_TRUE(exitedWith(gateway.WaitExit(), 0));
    EXPECT_THAT(gateway.Stderr(), MatchesRegex("(" + std::string(kLogPrefix) + "[^\n]+\n)+" +
                                               std::string(kLogPrefix) + "AppRunner stopped\n"));
  }
}

TEST_F(GatewayTest, WithoutRoomForAnyThreadTheFailureIsRecoveredWithStatusZero) {
  if (!kEndlessFileAddressSpace) GTEST_SKIP() << "a sanitizer's runtime needs threads of its own";
  sandbox.WriteConfig(configWithRouters(manyRouters(1)));
  Gateway::Options options{BaseEnvironment(sandbox)};
  // No thread can have a stack as large as the whole address space.
  options.stackLimit = 1L << 47;
  Gateway gateway(sandbox, options);
  EXPECT_TRUE(exitedWith(gateway.WaitExit(), 0));
  EXPECT_EQ(gateway.Stdout(), "Recovered: Resource temporarily unavailable\n");
  EXPECT_EQ(gateway.Stderr(), "");
}

// A stack of 64 KiB, for the main thread and every thread started, is room enough: nothing that
// reads the file, builds the model or prints the dumps keeps a large buffer on the stack. Both
// back ends are tried: on io_uring, and on epoll where the system refuses io_uring.
TEST_F(GatewayTest, UnderA64KiBStackTheGatewayReadsItsFileAndServes) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's frames overflow 64 KiB in the epoll back end's request path";
#endif
  sandbox.WriteConfig(configWithRouters(manyRouters(3)));
  for (const bool ioUringRefused : {false, true}) {
    SCOPED_TRACE(ioUringRefused ? "epoll" : "io_uring where the system allows it");
    Gateway::Options options{BaseEnvironment(sandbox)};
    options.stackLimit = 64L << 10;
    options.ioUringRefused = ioUringRefused;
    Gateway gateway(sandbox, options);
    ASSERT_TRUE(WaitUntilServing(3001)) << gateway.Stderr();
    ASSERT_TRUE(WaitUntilServing(3002)) << gateway.Stderr();
    EXPECT_EQ(CountOf(gateway.Stdout(), kDumpHeader), 3u);
    EXPECT_THAT(HttpGet(3001, "/test1").value_or(""),
                EndsWith("\r\n\r\nlocalhost:3001/test1 OK\n"));
    gateway.Signal(SIGTERM);
    EXPECT_TRUE(exitedWith(gateway.WaitExit(), 0));
  }
}

TEST_F(GatewayTest, AClosedStandardDescriptorIsGivenDevNullAndNothingElse) {
  sandbox.WriteConfig(configWithRouters(manyRouters(1)));
  for (const int fd : {0, 1, 2}) {
    SCOPED_TRACE(fd);
    Gateway::Options options{BaseEnvironment(sandbox)};
    options.closedDescriptor = fd;
    Gateway gateway(sandbox, options);
    // Serving means that the back ends' sockets and threads, and the logger, are all set up.
    ASSERT_TRUE(WaitUntilServing(3001));
    ASSERT_TRUE(WaitUntilServing(3002));
    // Only the three standard descriptors are checked: a sanitizer runtime may hold others.
    const std::filesystem::path fds = "/proc/" + std::to_string(gateway.Pid()) + "/fd";
    EXPECT_EQ(std::filesystem::read_symlink(fds / std::to_string(fd)), "/dev/null");
    for (const int other : {0, 1, 2}) {
      if (other == fd) continue;
      const std::string expected =
          other == 0 ? "/dev/null" : (sandbox.Root() / (other == 1 ? "stdout" : "stderr")).string();
      EXPECT_EQ(std::filesystem::read_symlink(fds / std::to_string(other)), expected) << other;
    }
    gateway.Signal(SIGTERM);
    EXPECT_TRUE(exitedWith(gateway.WaitExit(), 0));
  }
}

// Each back end logs its start-up line on its own thread once the dumps are out: with nobody
// left to read standard error, the lines are lost, and only they. The stop line is lost too, and
// the exit status after the stop signal stays 0.
TEST_F(GatewayTest, AStandardErrorWhoseReaderHasGoneCostsOnlyTheLogLines) {
  sandbox.WriteConfig(configWithRouters(manyRouters(2)));
  Gateway::Options options{BaseEnvironment(sandbox)};
  options.stderrReaderGone = true;
  Gateway gateway(sandbox, options);
  ASSERT_TRUE(WaitUntilServing(3001));
  ASSERT_TRUE(WaitUntilServing(3002));
  EXPECT_THAT(HttpGet(3002, "/test2").value_or(""), EndsWith("\r\n\r\nlocalhost:3002/test2 OK\n"));
  EXPECT_EQ(CountOf(gateway.Stdout(), kDumpHeader), 2u);
  EXPECT_TRUE(gateway.Running());
  gateway.Signal(SIGTERM);
  EXPECT_TRUE(exitedWith(gateway.WaitExit(), 0));
}

TEST_F(GatewayTest, ColourDiagnosticsComeBeforeTheFirstConfigurationMessage) {
  sandbox.WriteConfig("http: [\n");
  Gateway gateway(sandbox, {BaseEnvironment(sandbox, {"COLOR_DEBUG_MODE=on", "TERM=dumb"}),
                            /*mergeOutput=*/true});
  EXPECT_TRUE(exitedWith(gateway.WaitExit(), 1));
  const std::string out = gateway.Stdout();
  EXPECT_THAT(out, StartsWith("COLOR_DEBUG: "));
  EXPECT_LT(out.rfind("COLOR_DEBUG: "), out.find("While parsing config: "));
}

TEST_F(GatewayTest, FileTurningBadBeforeTheSecondReadIsRecoveredWithStatusZero) {
  const std::string file = (sandbox.ConfigDir() / "config.yaml").string();
  struct Case {
    std::string secondFile;
    std::string recovered;
  };
  const Case cases[] = {
      {"http: [\\n", "Recovered: While parsing config: " + file +
                         ":1:7: a flow sequence opened "
                         "at 1:7 is never closed\n"},
      {"http: {routers: {r1: {rules: 42}}}\\n",
       "Recovered: " + file +
           ":1:30: Config error at http.routers.r1.rules: expected text, found "
           "an integer; write the value in quotes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secondFile);
    sandbox.WriteConfig(configWithRouters(manyRouters(2)));
    // "clear" runs between the two reads of the file, in the gateway's working directory.
    sandbox.WriteCommand("clear",
                         "#!/bin/sh\nprintf '" + c.secondFile + "' > assets/config/config.yaml\n");
    Gateway gateway(sandbox, {BaseEnvironment(sandbox)});
    EXPECT_TRUE(exitedWith(gateway.WaitExit(), 0));
    EXPECT_EQ(gateway.Stdout(), c.recovered);
    EXPECT_THAT(gateway.Stderr(), Not(HasSubstr("AppRunner stopped")));
  }
}

TEST_F(GatewayTest, StopSignalDuringTheDumpsLetsEveryDumpPrintFirst) {
  constexpr int kRouters = 20000;
  sandbox.WriteConfig(configWithRouters(manyRouters(kRouters)));
  Gateway gateway(sandbox, {BaseEnvironment(sandbox), /*mergeOutput=*/true});
  ASSERT_TRUE(gateway.WaitForStdout(
      [](const std::string& out) { return out.find(kDumpHeader) != std::string::npos; }));
  gateway.Signal(SIGINT);
  gateway.Signal(SIGTERM);

  EXPECT_TRUE(exitedWith(gateway.WaitExit(), 0));
  const std::string out = gateway.Stdout();
  EXPECT_EQ(CountOf(out, kDumpHeader), static_cast<size_t>(kRouters));
  EXPECT_EQ(CountOf(out, " AppRunner stopped\n"), 1u);
  // The stop line waits for the body, so it follows the last dump. The back ends start as the
  // body returns and race the stop line: their start-up lines may come before it, after it or
  // not at all, so they are not checked.
  const size_t stopLine = out.find(" AppRunner stopped\n");
  const size_t lastDumpEnd = out.rfind("  ],\n],\n");
  ASSERT_NE(stopLine, std::string::npos);
  ASSERT_NE(lastDumpEnd, std::string::npos);
  EXPECT_LT(lastDumpEnd, stopLine);
}

TEST_F(GatewayTest, AMultiMegabyteRuleIsDumpedWholeWithItsMarkupRendered) {
  constexpr int kSpans = 400000;
  std::string bigPiece = "Path(`/<id>`) ";
  for (int i = 0; i < kSpans; ++i) bigPiece += "<red>x</> ";
  sandbox.WriteConfig(configWithRouters("\n    big:\n      rules: '" + bigPiece + "&& b || c'"));
  const std::string length = "#len=" + std::to_string(bigPiece.size());

  // The rule is cut once at "&&" and once at "||", so the big piece starts the first list.
  // The green of the text ends at the first "</>"; each later span is red.
  std::string coloured = "    Text(\"\x1b[0;32mPath(`/<id>`) <red>x\x1b[0m";
  for (int i = 1; i < kSpans; ++i) coloured += " \x1b[0;31mx\x1b[0m";
  coloured += " </>\"), \x1b[0;90m" + length + "\x1b[0m\n";
  std::string plain = "    Text(\"Path(`/`) ";
  for (int i = 0; i < kSpans; ++i) plain += "x ";
  plain += "\"), " + length + "\n";

  const struct {
    std::string name;
    std::vector<std::string> environment;
    std::string bigLine;
    std::string nextLine;
  } cases[] = {
      {"colour off", BaseEnvironment(sandbox), plain, "    Text(\" b || c\"), #len=7\n"},
      {"colour on", BaseEnvironment(sandbox, {"NO_COLOR=", "FORCE_COLOR=1"}), coloured,
       "    Text(\"\x1b[0;32m b || c\x1b[0m\"), \x1b[0;90m#len=7\x1b[0m\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway gateway(sandbox, {c.environment});
    ASSERT_TRUE(gateway.WaitForStderr(
        [](const std::string& err) { return CountOf(err, "Test server is running at") == 2; }));
    gateway.Signal(SIGINT);
    EXPECT_TRUE(exitedWith(gateway.WaitExit(), 0));
    const std::string out = gateway.Stdout();
    EXPECT_EQ(CountOf(out, kDumpHeader), 1u);
    const size_t big = out.find(c.bigLine);
    ASSERT_NE(big, std::string::npos);
    EXPECT_EQ(out.compare(big + c.bigLine.size(), c.nextLine.size(), c.nextLine), 0);
  }
}

TEST_F(GatewayTest, AMalformedTerminfoEntryIsOnlyNotedInTheColourDiagnostics) {
  // Header: magic, then the sizes of the names, booleans, numbers, string offsets and strings.
  const auto header = [](std::string magic, std::initializer_list<int> sizes) {
    for (const int size : sizes) {
      magic.push_back(static_cast<char>(size & 0xff));
      magic.push_back(static_cast<char>((size >> 8) & 0xff));
    }
    return magic;
  };
  const std::string legacy("\x1a\x01", 2);
  const struct {
    std::string name;
    std::string entry;
  } cases[] = {
      {"empty", ""},
      {"cut in the header", legacy + "\x10"},
      {"unknown magic", header(std::string("\x00\x00", 2), {1, 0, 0, 0, 0})},
      {"sizes past the end", header(legacy, {0x7fff, 0x7fff, 0x7fff, 0x7fff, 0x7fff})},
      {"negative sizes", header(legacy, {-2, -2, -2, -2, -2}) + std::string(64, '\xff')},
      {"numbers cut short", header(legacy, {2, 0, 100, 0, 0}) + std::string("x\0\x01", 3)},
  };
  sandbox.WriteConfig(configWithRouters(manyRouters(1)));
  std::filesystem::create_directories(sandbox.Root() / "ti" / "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(sandbox.Root() / "ti" / "x" / "xbad", std::ios::binary | std::ios::trunc)
        << c.entry;
    Gateway gateway(
        sandbox,
        {BaseEnvironment(sandbox, {"TERM=xbad", "TERMINFO=" + (sandbox.Root() / "ti").string(),
                                   "COLOR_DEBUG_MODE=on"})});
    ASSERT_TRUE(WaitUntilServing(3001));
    gateway.Signal(SIGINT);
    EXPECT_TRUE(exitedWith(gateway.WaitExit(), 0));
    const std::string out = gateway.Stdout();
    EXPECT_THAT(
        out, HasSubstr("\nCOLOR_DEBUG: inner error: " + sandbox.Root().string() + "/ti/x/xbad: "));
    EXPECT_EQ(CountOf(out, kDumpHeader), 1u);
    EXPECT_THAT(gateway.Stderr(), Not(HasSubstr("xbad")));
  }
}

TEST_F(GatewayTest, FakeClearRunsWithTheGatewaysOutputAndItsErrorsDiscarded) {
  sandbox.WriteConfig(configWithRouters(manyRouters(1)));
  sandbox.WriteCommand("clear", "#!/bin/sh\necho CLEARED\necho 'unknown terminal' >&2\n");
  Gateway gateway(sandbox, {BaseEnvironment(sandbox)});
  ASSERT_TRUE(WaitUntilServing(3001));
  EXPECT_THAT(gateway.Stdout(), StartsWith(std::string("CLEARED\n") + std::string(kDumpHeader)));
  gateway.Signal(SIGINT);
  EXPECT_TRUE(exitedWith(gateway.WaitExit(), 0));
  EXPECT_THAT(gateway.Stderr(), Not(HasSubstr("unknown terminal")));
}

}  // namespace
}  // namespace gateway_test
