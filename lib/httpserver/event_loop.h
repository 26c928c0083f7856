#pragma once

#include <system_error>

namespace appkit {

// EventLoop names the mechanism a back end's workers wait on. Both serve every connection the
// same way (one connection session drives them); io_uring sends and receives with fewer system
// calls, so it is preferred where the build has it and the system allows it.
enum class EventLoop {
  kPreferred,  // io_uring where the system allows it, epoll otherwise
  kIoUring,
  kEpoll,
};

// BackEndOptions says how a back end's workers run.
struct BackEndOptions {
  EventLoop loop = EventLoop::kPreferred;
  // The size of each worker's io_uring submission queue; its completion queue is eight times as
  // large. Completions beyond that wait in the kernel until the worker takes them, so it bounds
  // nothing that a client does.
  unsigned ringEntries = 512;
  // The most that the back end holds for its clients, in bytes, over all of its connections:
  // parts of request heads that wait for the rest, and answers that wait to be sent. Beyond it,
  // a connection that would hold more than a few kilobytes is refused (431 for an unfinished
  // head) and closed, so that clients that hold little go on being served. The request limits
  // (8 KiB of request line, 64 KiB of header fields) let about 900 connections hold their
  // largest heads at once.
  std::size_t memoryBudget = std::size_t{64} << 20;
};

// EventLoopRefusal returns why a worker cannot run on loop here (io_uring left out of the build,
// or refused by the system: a container's seccomp profile or the kernel's settings), or no error
// when it can. kPreferred is never refused.
std::error_code EventLoopRefusal(EventLoop loop);

}  // namespace appkit
