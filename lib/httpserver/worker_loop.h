#pragma once

// The parts of a back end's worker that do not depend on its event loop, and the two loops a
// worker can run: io_uring where the system allows it (ring_loop.cpp), epoll otherwise
// (epoll_loop.cpp). Internal to the back end: see worker.h for what a worker does.

#include <atomic>
#include <cstddef>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "http/http_answer.h"

namespace appkit {

// The new connections waiting for one worker, and how to wake it.
struct NewConnections {
  // wakeUp is an eventfd, which the state owns from then on.
  explicit NewConnections(int wakeUp) : wake(wakeUp) {}
  NewConnections(const NewConnections&) = delete;
  NewConnections& operator=(const NewConnections&) = delete;
  ~NewConnections();

  // adoptWaiting hands each waiting socket to adopt, and once more those that came meanwhile;
  // taken is the worker's buffer, kept for reuse. Returns whether the worker may now wait with
  // no timeout: none came the last time, so it is marked asleep and the next one wakes it. When
  // still more come, the worker only looks at its loop, so that they are not kept behind a wait.
  template <typename Adopt>
  bool adoptWaiting(std::vector<int>& taken, Adopt adopt) {
    for (int round = 0; round < 2; ++round) {
      if (!take(taken)) return true;
      for (const int fd : taken) adopt(fd);
      taken.clear();
    }
    return false;
  }

  // awake records that the worker no longer waits, so that new connections need not wake it.
  void awake();

  // closed records that the worker closed one of the connections handed to it.
  void closed() { open.fetch_sub(1, std::memory_order_relaxed); }

  // Written to wake the worker from its wait. Each loop says whether it ever reads it.
  const int wake;
  std::mutex mutex;
  std::vector<int> sockets;
  // The worker is waiting, or about to wait, with no timeout. Changed only under the mutex; read
  // without it only as a hint for choosing a worker.
  std::atomic<bool> asleep{false};
  // The connections handed to the worker that it has not closed yet, queued ones included.
  std::atomic<int> open{0};

 private:
  // take swaps the waiting sockets into taken (which must be empty), or, when there are none,
  // marks the worker asleep so that the next one wakes it. Returns whether there were any.
  bool take(std::vector<int>& taken);
};

// A worker's event loop, run on the worker's thread until the process ends.
class WorkerLoop {
 public:
  virtual ~WorkerLoop() = default;
  [[noreturn]] virtual void run() = 0;
};

// Each makes a worker that serves the connections handed to arrivals, or returns nullptr with
// error set to the system's reason when its loop cannot be made. The loop is made on the calling
// thread and run on another.
std::unique_ptr<WorkerLoop> MakeEpollWorker(std::shared_ptr<NewConnections> arrivals,
                                            std::error_code& error);
#ifdef GATEWAY_IO_URING
std::unique_ptr<WorkerLoop> MakeRingWorker(std::shared_ptr<NewConnections> arrivals,
                                           std::error_code& error);
#endif

// The size of the worker's buffer for the first read of a new connection, and of each read in
// the epoll loop.
inline constexpr std::size_t kReadSize = std::size_t{64} * 1024;

// The largest shared buffer a worker keeps for reuse; everyday answers and paths fit easily.
inline constexpr std::size_t kKeptBufferSize = std::size_t{64} * 1024;

// DateClock gives the Date header's value, formatted again only when the second changes.
class DateClock {
 public:
  std::string_view now() {
    const std::time_t second = std::time(nullptr);
    if (second != shown_) {
      text_ = FormatHTTPDate(second);
      shown_ = second;
    }
    return {text_.data(), text_.size()};
  }

 private:
  std::time_t shown_ = -1;
  HTTPDate text_{};
};

// ShedLargeBuffers lets go of the shared buffers that an unusually large request or batch grew,
// which would otherwise stay with the worker for the rest of the process; buffers of everyday
// size stay for reuse.
inline void ShedLargeBuffers(std::string& output, AnswerScratch& scratch) {
  for (std::string* buffer :
       {&output, &scratch.decodedPath, &scratch.cleanPath, &scratch.location}) {
    if (buffer->capacity() > kKeptBufferSize) std::string().swap(*buffer);
  }
}

}  // namespace appkit
