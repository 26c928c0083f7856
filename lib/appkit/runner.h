#pragma once

#include <functional>

namespace appkit {

// AppRunner runs an application body and then keeps the process alive until SIGINT or SIGTERM.
// In order: when shoudClear is true it clears the terminal with Clear (when false it starts no
// child); it binds SIGINT and SIGTERM so that from then on they no longer end the process, on any
// thread; it calls runApp on the calling thread; it waits for the first stop signal (at once when
// one came while runApp ran); it logs "AppRunner stopped" and ends the process with status 0 at
// once, with no clean-up, static destructor or waiting for other threads.
//
// A failure that unwinds out of runApp, the wait or the stop line is caught: one line
// "Recovered: <the failure's text>" goes to standard output in one write, the signals get their
// default effect back, and AppRunner returns. That is its only way to return; the caller should
// then end the process with std::_Exit(0), since threads runApp started may still be running.
//
// Use: appkit::AppRunner(true, body); std::_Exit(0);
void AppRunner(bool shoudClear, const std::function<void()>& runApp);

}  // namespace appkit
