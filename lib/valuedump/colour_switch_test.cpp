#include "valuedump/colour_switch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "testsupport/output_capture.h"

namespace valuedump {
namespace {

using testsupport::CaptureStdout;

// Leaves the process environment with only the given colour variables set.
void SetColourEnvironment(const std::map<std::string, std::string>& vars) {
  for (const char* name :
       {"NO_COLOR", "FORCE_COLOR", "COLORTERM", "TERM", "TERM_PROGRAM", "TERM_PROGRAM_VERSION",
        "TERMINAL_EMULATOR", "WSL_DISTRO_NAME", "TERMINFO", "TERMINFO_DIRS", "COLOR_DEBUG_MODE"}) {
    ::unsetenv(name);
  }
  for (const auto& [name, value] : vars) ::setenv(name.c_str(), value.c_str(), 1);
}

// The switch is decided once per process, so each environment is tried in a child process that
// runs this test afresh ("threadsafe" death tests re-execute the binary) and reports the switch
// in its exit status.
TEST(ColourSwitchTest, EnvironmentTurnsTheSwitch) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    bool wantOn;
  };
  const Case cases[] = {
      {"nothing set", {}, false},
      {"TERM=dumb alone", {{"TERM", "dumb"}}, true},
      {"FORCE_COLOR=0 alone", {{"FORCE_COLOR", "0"}}, true},
      {"empty NO_COLOR counts as unset", {{"NO_COLOR", ""}, {"COLORTERM", "truecolor"}}, true},
      {"NO_COLOR wins",
       {{"NO_COLOR", "1"}, {"COLORTERM", "truecolor"}, {"TERM", "xterm-256color"}},
       false},
      {"NO_COLOR wins over JetBrains",
       {{"NO_COLOR", "x"}, {"TERMINAL_EMULATOR", "JetBrains-JediTerm"}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          SetColourEnvironment(c.env);
          DecideColourSwitch();
          std::exit(ColourSwitchOn() ? 0 : 1);
        },
        testing::ExitedWithCode(c.wantOn ? 0 : 1), "");
  }
}

TEST(ColourSwitchTest, DiagnosticsAndInternalErrorsGoToStandardOutput) {
  EXPECT_FALSE(ColourSwitchOn());
  SetColourEnvironment({{"FORCE_COLOR", "0"}, {"COLOR_DEBUG_MODE", "on"}});
  EXPECT_EQ(CaptureStdout([] { DecideColourSwitch(); }),
            "COLOR_DEBUG: color level detected from the environment: basic\n");
  EXPECT_TRUE(ColourSwitchOn());

  SetColourEnvironment({{"NO_COLOR", "1"}, {"COLOR_DEBUG_MODE", "on"}});
  EXPECT_EQ(CaptureStdout([] { DecideColourSwitch(); }), "") << "decided once";
  EXPECT_TRUE(ColourSwitchOn());

  EXPECT_EQ(CaptureStdout([] { NoteInternalError("write /dev/stdout: broken pipe"); }),
            "COLOR_DEBUG: inner error: write /dev/stdout: broken pipe\n");
  EXPECT_THAT(InternalErrors(), testing::ElementsAre("write /dev/stdout: broken pipe"));
}

TEST(ColourSwitchTest, WithoutTheDebugFlagNothingIsWritten) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetColourEnvironment({{"COLOR_DEBUG_MODE", "On"}, {"TERM_PROGRAM", "iTerm.app"}});
        const std::string written = CaptureStdout([] {
          DecideColourSwitch();
          NoteInternalError("later");
        });
        std::exit(written.empty() && InternalErrors().size() == 2 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace valuedump
