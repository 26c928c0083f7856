#include "valuedump/colour_level.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testsupport/terminfo_fixture.h"

namespace valuedump {
namespace {

using testsupport::CompiledEntry;
using testsupport::EntryWithMaxColors;
using testsupport::FixtureDir;
using testsupport::MapEnv;

const std::string kNoEntry = "inner error: database directory not found";
const std::string kFallback = "level none - fallback check special term color support";
const std::string kTermFallback = "terminfo check fail - fallback detect color by check TERM value";

std::string Detected(std::string_view level) {
  return "color level detected from the environment: " + std::string(level);
}

std::string LookingUp(std::string_view term) {
  return "TERM=" + std::string(term) + " - check color level by load terminfo file";
}

std::string Loaded(std::string_view path) {
  return "the loaded term info file is: " + std::string(path);
}

struct Case {
  std::string name;
  // Values may hold "$T", the test's directory; HOME is "$T/home" unless given.
  std::map<std::string, std::string> env;
  // Files below the test's directory: terminfo entries under "ti" (TERMINFO unless given) and
  // "proc_version".
  std::map<std::string, std::string> files;
  ColourLevel want;
  std::vector<std::string> wantDiagnostics;
};

void CheckCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureDir dir;
    for (const auto& [path, bytes] : c.files) dir.WriteFile(path, bytes);
    std::map<std::string, std::string> env = {{"HOME", "$T/home"}, {"TERMINFO", "$T/ti"}};
    for (const auto& [name, value] : c.env) env[name] = value;
    for (auto& [name, value] : env) value = dir.Expand(value);
    const std::string procVersion = dir.Expand("$T/proc_version");
    const ColourLevelReport report = FindColourLevel(
        {.Env = MapEnv(env), .ProcVersionPath = procVersion, .SystemTerminfoDirs = {}});
    EXPECT_EQ(ColourLevelName(report.Level), ColourLevelName(c.want));
    std::vector<std::string> wantDiagnostics;
    for (const std::string& line : c.wantDiagnostics) wantDiagnostics.push_back(dir.Expand(line));
    EXPECT_THAT(report.Diagnostics, testing::ElementsAreArray(wantDiagnostics));
  }
}

TEST(FindColourLevelTest, TerminalVariablesDecide) {
  CheckCases({
      {"nothing set", {}, {}, ColourLevel::None, {Detected("none"), kFallback}},
      {"FORCE_COLOR=0", {{"FORCE_COLOR", "0"}}, {}, ColourLevel::Basic, {Detected("basic")}},
      {"COLORTERM of any other value",
       {{"COLORTERM", "yes"}},
       {},
       ColourLevel::Basic,
       {Detected("basic")}},
      {"truecolor under screen",
       {{"COLORTERM", "truecolor"}, {"TERM", "screen"}},
       {},
       ColourLevel::Hundreds,
       {Detected("hundreds")}},
      {"truecolor under xterm",
       {{"COLORTERM", "truecolor"}, {"TERM", "xterm"}},
       {},
       ColourLevel::Millions,
       {Detected("millions")}},
      {"24bit before FORCE_COLOR",
       {{"COLORTERM", "x24bitx"}, {"FORCE_COLOR", "1"}},
       {},
       ColourLevel::Millions,
       {Detected("millions")}},
      {"Apple_Terminal",
       {{"TERM_PROGRAM", "Apple_Terminal"}},
       {},
       ColourLevel::Hundreds,
       {Detected("hundreds")}},
      {"Terminus",
       {{"TERM_PROGRAM", "Terminus"}},
       {},
       ColourLevel::Millions,
       {Detected("millions")}},
      {"Hyper under screen",
       {{"TERM_PROGRAM", "Hyper"}, {"TERM", "screen"}},
       {},
       ColourLevel::Hundreds,
       {Detected("hundreds")}},
      {"iTerm 3.4",
       {{"TERM_PROGRAM", "iTerm.app"}, {"TERM_PROGRAM_VERSION", "3.4"}},
       {},
       ColourLevel::Millions,
       {Detected("millions")}},
      {"iTerm 003",
       {{"TERM_PROGRAM", "iTerm.app"}, {"TERM_PROGRAM_VERSION", "003"}},
       {},
       ColourLevel::Millions,
       {Detected("millions")}},
      {"iTerm 2.9",
       {{"TERM_PROGRAM", "iTerm.app"}, {"TERM_PROGRAM_VERSION", "2.9"}},
       {},
       ColourLevel::Hundreds,
       {Detected("hundreds")}},
      {"iTerm 3.4 under screen",
       {{"TERM_PROGRAM", "iTerm.app"}, {"TERM_PROGRAM_VERSION", "3.4"}, {"TERM", "screen"}},
       {},
       ColourLevel::Hundreds,
       {Detected("hundreds")}},
      {"iTerm of a lettered version",
       {{"TERM_PROGRAM", "iTerm.app"}, {"TERM_PROGRAM_VERSION", "beta3.4"}},
       {},
       ColourLevel::Hundreds,
       {"inner error: invalid TERM_PROGRAM_VERSION", Detected("hundreds")}},
      {"iTerm without a version",
       {{"TERM_PROGRAM", "iTerm.app"}},
       {},
       ColourLevel::Hundreds,
       {"inner error: invalid TERM_PROGRAM_VERSION", Detected("hundreds")}},
      {"an unknown TERM_PROGRAM",
       {{"TERM_PROGRAM", "vscode"}},
       {},
       ColourLevel::None,
       {Detected("none"), kFallback}},
  });
}

TEST(FindColourLevelTest, TerminfoEntryDecidesThenTermName) {
  const std::string extended256 = EntryWithMaxColors(kExtendedNumbersMagic, 256);
  CheckCases({
      {"256 colours in the extended format",
       {{"TERM", "xterm-256color"}},
       {{"ti/x/xterm-256color", extended256}},
       ColourLevel::Hundreds,
       {LookingUp("xterm-256color"), Loaded("$T/ti/x/xterm-256color"), Detected("hundreds")}},
      {"88 colours in the legacy format",
       {{"TERM", "rxvt-88color"}},
       {{"ti/r/rxvt-88color", EntryWithMaxColors(kLegacyMagic, 88)}},
       ColourLevel::Basic,
       {LookingUp("rxvt-88color"), Loaded("$T/ti/r/rxvt-88color"), Detected("basic")}},
      {"17 colours",
       {{"TERM", "odd"}},
       {{"ti/o/odd", EntryWithMaxColors(kLegacyMagic, 17)}},
       ColourLevel::Basic,
       {LookingUp("odd"), Loaded("$T/ti/o/odd"), Detected("basic")}},
      {"16 colours fall back to the name",
       {{"TERM", "linux"}},
       {{"ti/l/linux", EntryWithMaxColors(kLegacyMagic, 16)}},
       ColourLevel::Basic,
       {LookingUp("linux"), Loaded("$T/ti/l/linux"), Detected("none"), kFallback, kTermFallback}},
      {"dumb without colours",
       {{"TERM", "dumb"}},
       {{"ti/d/dumb", CompiledEntry(kLegacyMagic, "dumb|80-column dumb tty", 2, {80})}},
       ColourLevel::Basic,
       {LookingUp("dumb"), Loaded("$T/ti/d/dumb"), Detected("none"), kFallback, kTermFallback}},
      {"dumb without an entry",
       {{"TERM", "dumb"}},
       {},
       ColourLevel::Basic,
       {LookingUp("dumb"), kNoEntry, Detected("none"), kFallback, kTermFallback}},
      {"xterm-256color without an entry",
       {{"TERM", "xterm-256color"}},
       {},
       ColourLevel::Hundreds,
       {LookingUp("xterm-256color"), kNoEntry, Detected("none"), kFallback, kTermFallback}},
      {"screen without an entry",
       {{"TERM", "screen"}},
       {},
       ColourLevel::Hundreds,
       {LookingUp("screen"), kNoEntry, Detected("none"), kFallback, kTermFallback}},
      {"a name holding xterm",
       {{"TERM", "my-xterm"}},
       {},
       ColourLevel::Hundreds,
       {LookingUp("my-xterm"), kNoEntry, Detected("none"), kFallback, kTermFallback}},
      {"an entry that cannot be decoded",
       {{"TERM", "vt100"}},
       {{"ti/v/vt100", "garbage bytes"}},
       ColourLevel::Basic,
       {LookingUp("vt100"), "inner error: $T/ti/v/vt100: bad magic number", Detected("none"),
        kFallback, kTermFallback}},
      {"no home directory",
       {{"TERM", "xterm-256color"}, {"HOME", ""}},
       {{"ti/x/xterm-256color", extended256}},
       ColourLevel::Hundreds,
       {LookingUp("xterm-256color"), "inner error: home directory not found: HOME is not set",
        Detected("none"), kFallback, kTermFallback}},
  });
}

TEST(FindColourLevelTest, WindowsKernelAndJetBrainsComeFirst) {
  const std::string microsoft = "Linux version 4.4.0-19041-Microsoft (gcc version 5.4.0)\n";
  CheckCases({
      {"WSL on a Microsoft kernel",
       {{"WSL_DISTRO_NAME", "Ubuntu"}, {"NO_COLOR", "1"}},
       {{"proc_version", microsoft}},
       ColourLevel::Millions,
       {"True Color support on WSL environment"}},
      {"WSL before JetBrains",
       {{"WSL_DISTRO_NAME", "Ubuntu"}, {"TERMINAL_EMULATOR", "JetBrains-JediTerm"}},
       {{"proc_version", microsoft}},
       ColourLevel::Millions,
       {"True Color support on WSL environment"}},
      {"Microsoft beyond the first 1024 bytes",
       {{"WSL_DISTRO_NAME", "Ubuntu"}},
       {{"proc_version", std::string(1020, ' ') + "Microsoft"}},
       ColourLevel::None,
       {Detected("none"), kFallback}},
      {"a Microsoft kernel without WSL_DISTRO_NAME",
       {},
       {{"proc_version", microsoft}},
       ColourLevel::None,
       {Detected("none"), kFallback}},
      {"WSL_DISTRO_NAME without /proc/version",
       {{"WSL_DISTRO_NAME", "Ubuntu"}},
       {},
       ColourLevel::None,
       {Detected("none"), kFallback}},
      {"JetBrains",
       {{"TERMINAL_EMULATOR", "JetBrains-JediTerm"}, {"TERM", "xterm"}},
       {},
       ColourLevel::Millions,
       {"True Color support on JetBrains-JediTerm, is win: false"}},
      {"JetBrains under screen",
       {{"TERMINAL_EMULATOR", "JetBrains-JediTerm"}, {"TERM", "screen"}},
       {},
       ColourLevel::Hundreds,
       {LookingUp("screen"), kNoEntry, Detected("none"), kFallback, kTermFallback}},
  });
}

}  // namespace
}  // namespace valuedump
