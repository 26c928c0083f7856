#include "valuedump/colour_switch.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "appkit/output.h"
#include "valuedump/colour_level.h"

namespace valuedump {
namespace {

// The switch is decided during static initialisation, before other files' globals may exist, so
// its state lives in a function-local static that is built on first use.
struct SwitchState {
  bool Decided = false;
  bool On = false;
  bool Debug = false;
  std::vector<std::string> InternalErrors;
};

SwitchState& state() {
  static SwitchState switchState;
  return switchState;
}

std::string processEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value != nullptr ? value : "";
}

void writeDiagnostics(std::string_view message) {
  appkit::WriteStdout("COLOR_DEBUG: " + std::string(message) + "\n");
}

}  // namespace

void DecideColourSwitch() {
  SwitchState& current = state();
  if (current.Decided) return;
  current.Decided = true;
  const bool enabled = processEnv("NO_COLOR").empty();
  current.Debug = processEnv("COLOR_DEBUG_MODE") == "on";
  ColourLevelReport report = FindColourLevel(ColourSources{.Env = processEnv});
  if (current.Debug) {
    for (const std::string& message : report.Diagnostics) writeDiagnostics(message);
  }
  current.On = enabled && report.Level != ColourLevel::None;
  for (std::string& error : report.Errors) current.InternalErrors.push_back(std::move(error));
}

bool ColourSwitchOn() { return state().On; }

void NoteInternalError(std::string_view text) {
  SwitchState& current = state();
  current.InternalErrors.emplace_back(text);
  if (current.Debug) writeDiagnostics(InnerErrorMessage(text));
}

const std::vector<std::string>& InternalErrors() { return state().InternalErrors; }

}  // namespace valuedump
