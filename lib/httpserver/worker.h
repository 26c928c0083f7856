#pragma once

#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "httpserver/event_loop.h"
#include "httpserver/worker_cpus.h"

namespace appkit {

// The new connections waiting for one worker, and how to wake it.
struct NewConnections;

// ConnectionWorker is one thread of a back end that serves connections on an event loop of its
// own: by default io_uring where the build has it (GATEWAY_IO_URING, on by default) and the
// system lets the process use it (Linux 6.1 and later, unless a container's seccomp profile or
// the kernel's settings forbid it), epoll otherwise. A connection between requests costs the
// worker nothing but its place in the loop and a few dozen bytes: only a connection that holds
// part of a request, or answers on their way, holds more. Handles are cheap to copy and shared
// freely between threads.
//   std::error_code error;
//   std::vector<ConnectionWorker> workers = ConnectionWorker::Start({0, 1}, {}, error);
//   workers[0].Adopt(accepted);  // from any thread
class ConnectionWorker {
 public:
  // Start starts one worker for each entry of cpus, on a detached thread that runs on that CPU
  // alone (as far as the system allows), or anywhere for kAnyCPU, and serves until the process
  // ends; each makes its loop on its own thread, as options ask, before Start returns. They
  // share one memory budget of options.memoryBudget bytes. Returns
  // the workers that run, which may be fewer than asked (for want of memory for their stacks,
  // say), or none, with error set to the system's reason, when not even the first could start
  // (for want of descriptors for its loop, say).
  static std::vector<ConnectionWorker> Start(const std::vector<int>& cpus,
                                             const BackEndOptions& options, std::error_code& error);

  // Adopt hands the worker a connected, non-blocking socket, which the worker owns from then on
  // and closes when the connection ends. The socket joins the worker's queue of new
  // connections; the worker is woken only when it sleeps, once however many arrive meanwhile.
  // It reads the socket straight away, and watches it in its loop only when the request is not
  // there yet or the connection outlives its first read, so a short connection costs the loop
  // nothing.
  void Adopt(int fd) const;

  // cpu is the CPU the worker is kept on, as far as the system allows, or kAnyCPU.
  int cpu() const { return cpu_; }

  // sleeping tells whether the worker waits with nothing to do, so that handing it a connection
  // would wake it. It may lag the worker by a moment.
  bool sleeping() const;

  // connections counts the connections handed to the worker that it has not closed yet. It may
  // lag a close on another thread by a moment.
  int connections() const;

 private:
  ConnectionWorker(std::shared_ptr<NewConnections> arrivals, int cpu)
      : arrivals_(std::move(arrivals)), cpu_(cpu) {}

  std::shared_ptr<NewConnections> arrivals_;
  int cpu_;
};

}  // namespace appkit
