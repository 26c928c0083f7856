#pragma once

// What a worker's two event loops share besides the connection session (session.h): the queue
// of new connections, and the loops themselves: io_uring where the system allows it
// (ring_loop.cpp), epoll otherwise (epoll_loop.cpp). Internal to the back end: see worker.h for
// what a worker does.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "httpserver/memory_budget.h"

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

// OpenConnections keeps a loop's open connections reachable from the loop: otherwise the only
// pointers to them would be in the kernel (epoll's entries, io_uring's submissions), where a leak
// checker cannot see them. T derives from OpenConnections<T>::Link.
template <typename T>
class OpenConnections {
 public:
  struct Link {
    T* previous = nullptr;
    T* next = nullptr;
  };

  void Add(T* connection) {
    connection->next = first_;
    if (first_ != nullptr) first_->previous = connection;
    first_ = connection;
  }

  void Remove(T* connection) {
    (connection->previous != nullptr ? connection->previous->next : first_) = connection->next;
    if (connection->next != nullptr) connection->next->previous = connection->previous;
    connection->previous = connection->next = nullptr;
  }

 private:
  T* first_ = nullptr;
};

// A worker's event loop, made and run on the worker's thread until the process ends.
class WorkerLoop {
 public:
  virtual ~WorkerLoop() = default;
  [[noreturn]] virtual void run() = 0;
};

// Each makes a worker's loop that serves the connections handed to arrivals, holding what they
// need within budget (the back end's, shared by its workers), or returns nullptr with error set
// to the system's reason when the loop cannot be made. ringEntries is the size of the io_uring
// submission queue, its completion queue eight times as large.
std::unique_ptr<WorkerLoop> MakeEpollLoop(std::shared_ptr<NewConnections> arrivals,
                                          std::shared_ptr<MemoryBudget> budget,
                                          std::error_code& error);
#ifdef GATEWAY_IO_URING
std::unique_ptr<WorkerLoop> MakeRingLoop(std::shared_ptr<NewConnections> arrivals,
                                         std::shared_ptr<MemoryBudget> budget, unsigned ringEntries,
                                         std::error_code& error);
#endif

}  // namespace appkit
