// The gateway: reads the routing configuration, prints every router's rule cut at its logical
// operators, starts the two test back ends and runs until SIGINT or SIGTERM.
#include <cstdlib>

#include "appkit/output.h"
#include "appkit/process_settings.h"
#include "appkit/runner.h"
#include "config/config.h"
#include "httpserver/server.h"
#include "interp/interpreter.h"
#include "valuedump/colour_switch.h"

namespace {

// Process start, before main and before every other static initialiser of the program: a closed
// standard descriptor is first given /dev/null, so that nothing opened later takes its place; the
// process-wide settings are made next, while the process has one thread; standard output and the
// logger need no other set-up; the colour switch is decided next, so that its diagnostics come
// first.
struct ProcessStart {
  ProcessStart() {
    appkit::OpenNullOnClosedStandardDescriptors();
    appkit::ApplyProcessSettings();
    valuedump::DecideColourSwitch();
  }
};
[[gnu::init_priority(101)]] const ProcessStart processStart;

// The application body: a fresh model, every router's rule cut at "&&" and at "||" and printed,
// then the two back ends. Failures unwind to the runner.
void startUp() {
  const config::Config conf = config::Init();
  interp::Interpreter interpreter = interp::New();
  interpreter.AddLogicSplitters({"&&", "||"});
  conf.HTTP.Routers.ForEach([&interpreter](const std::string&, const config::Router& router) {
    interpreter.Process(router.Rules);
  });
  appkit::StartTestHTTPServer(3001);
  appkit::StartTestHTTPServer(3002);
}

}  // namespace

int main() {
  // The first read of the configuration file builds AppConfig before anything else; an unusable
  // file ends the process here with one log line and status 1. It waits for main because the
  // C++ runtime's own initialisers run after those of the program in a static build, the reserve
  // that lets a failed allocation be thrown among them: a file too large for the memory left
  // could not be refused before it is in place.
  config::InitAppConfig();
  appkit::AppRunner(true, startUp);
  // Only a caught failure comes back here. The threads the body started may still run, so the
  // process ends without static destructors.
  std::_Exit(0);
}
