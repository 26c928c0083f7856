#pragma once

#include <functional>

#include "httpserver/event_loop.h"

namespace appkit {

// StartTestHTTPServer starts a test back end on TCP port `port` of every local address and
// returns at once; the back end runs on a detached thread of its own until the process ends.
// That thread logs "Test server is running at http://<GetIP()>:<port>", then listens (one
// dual-stack IPv6 socket, IPv4 alone where the host has no IPv6) and serves HTTP/1.0 and
// HTTP/1.1 with the answers of AppendAnswer, keep-alive and pipelining included, with no
// time-outs, on one worker thread per CPU the process may run on. When the port cannot be bound
// (taken, not permitted, or outside 0..65535) it logs one line such as
// "listen tcp :3002: bind: address already in use" and the thread ends; the rest of the process
// goes on. Short-lived accept failures (out of descriptors, say) are retried after a pause.
// Process-wide settings that serving many connections wants (the open-file limit) are the
// program's to make, once, at its start: see ApplyProcessSettings.
void StartTestHTTPServer(int port);

// StartTestHTTPServerReporting is StartTestHTTPServer that also calls onListening, on the back
// end's thread, with the port actually bound (the one the system chose when port is 0) once the
// back end accepts connections, or with -1 after the listening error has been logged; its
// workers run as options ask (a loop that the system refuses is such an error).
void StartTestHTTPServerReporting(int port, std::function<void(int boundPort)> onListening,
                                  BackEndOptions options = {});

}  // namespace appkit
