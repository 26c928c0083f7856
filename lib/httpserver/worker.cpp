#include "httpserver/worker.h"

#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "httpserver/worker_cpus.h"
#include "httpserver/worker_loop.h"

namespace appkit {

NewConnections::~NewConnections() { ::close(wake); }

bool NewConnections::take(std::vector<int>& taken) {
  const std::lock_guard lock(mutex);
  sockets.swap(taken);
  asleep.store(taken.empty(), std::memory_order_relaxed);
  return !taken.empty();
}

void NewConnections::awake() {
  const std::lock_guard lock(mutex);
  asleep.store(false, std::memory_order_relaxed);
}

namespace {

// makeLoop makes a worker's loop as options ask; the preferred one is io_uring where the system
// lets the process use it (a container's seccomp profile or the kernel's settings may not),
// epoll otherwise.
std::unique_ptr<WorkerLoop> makeLoop(const BackEndOptions& options,
                                     std::shared_ptr<NewConnections> arrivals,
                                     const std::shared_ptr<MemoryBudget>& budget,
                                     std::error_code& error) {
#ifdef GATEWAY_IO_URING
  if (options.loop != EventLoop::kEpoll) {
    auto ring = MakeRingLoop(arrivals, budget, options.ringEntries, error);
    if (ring || options.loop == EventLoop::kIoUring) return ring;
    error.clear();
  }
#else
  if (options.loop == EventLoop::kIoUring) {
    error = std::make_error_code(std::errc::function_not_supported);
    return nullptr;
  }
#endif
  return MakeEpollLoop(std::move(arrivals), budget, error);
}

// newArrivals makes the queue of new connections for one worker, or returns nullptr with error
// set when no wake-up descriptor can be made.
std::shared_ptr<NewConnections> newArrivals(std::error_code& error) {
  const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    error = std::error_code(errno, std::system_category());
    return nullptr;
  }
  return std::make_shared<NewConnections>(wake);
}

// A worker whose thread is making its loop.
struct Starting {
  std::shared_ptr<NewConnections> arrivals;
  int cpu;
  std::future<std::error_code> made;
};

// startThread starts a worker's thread, which makes its loop, reports through made whether it
// could, and serves. Returns the system's reason when no thread can be started.
std::error_code startThread(const BackEndOptions& options,
                            const std::shared_ptr<NewConnections>& arrivals,
                            const std::shared_ptr<MemoryBudget>& budget, int cpu,
                            std::promise<std::error_code> made) {
  std::thread thread;
  try {
    thread = std::thread([options, arrivals, budget, made = std::move(made)]() mutable {
      std::error_code failed;
      std::unique_ptr<WorkerLoop> loop;
      // Short of memory for its buffers (under "ulimit -v", say), the worker does not start.
      try {
        loop = makeLoop(options, arrivals, budget, failed);
      } catch (const std::bad_alloc&) {
        failed = std::make_error_code(std::errc::not_enough_memory);
      }
      made.set_value(failed);
      if (loop) loop->run();
    });
  } catch (const std::system_error& failure) {
    return failure.code();
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
  // A worker that stays on its CPU keeps its connections' data in that CPU's caches, as the
  // loopback's wake-ups would otherwise move it around. A refusal leaves it free to move.
  if (cpu != kAnyCPU) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pthread_setaffinity_np(thread.native_handle(), sizeof one, &one);
  }
  thread.detach();
  return {};
}

}  // namespace

std::error_code EventLoopRefusal(EventLoop loop) {
  if (loop == EventLoop::kPreferred) return {};
  std::error_code refused;
  // The loop is made as a worker makes it, and let go at once, on a thread of its own: the
  // kernel may report a ring's teardown to the thread that made it as an interruption, which
  // would cut short a blocking call with a time-out on the caller's thread (EINTR).
  const auto probe = [loop, &refused] {
    if (auto arrivals = newArrivals(refused)) {
      makeLoop({.loop = loop, .ringEntries = 2}, std::move(arrivals), nullptr, refused);
    }
  };
  try {
    std::thread(probe).join();
  } catch (const std::system_error& failure) {
    return failure.code();
  }
  return refused;
}

std::vector<ConnectionWorker> ConnectionWorker::Start(const std::vector<int>& cpus,
                                                      const BackEndOptions& options,
                                                      std::error_code& error) {
  // The threads make their loops side by side; out of threads or of room for their stacks (under
  // "ulimit -v", say), the back end serves with the workers started so far.
  const auto budget = std::make_shared<MemoryBudget>(options.memoryBudget);
  std::vector<Starting> starting;
  for (const int cpu : cpus) {
    auto arrivals = newArrivals(error);
    if (!arrivals) break;
    std::promise<std::error_code> made;
    std::future<std::error_code> report = made.get_future();
    error = startThread(options, arrivals, budget, cpu, std::move(made));
    if (error) break;
    starting.push_back({std::move(arrivals), cpu, std::move(report)});
  }
  std::vector<ConnectionWorker> workers;
  for (Starting& worker : starting) {
    if (const std::error_code failed = worker.made.get()) {
      error = failed;
    } else {
      workers.push_back(ConnectionWorker(std::move(worker.arrivals), worker.cpu));
    }
  }
  if (!workers.empty()) error.clear();
  return workers;
}

void ConnectionWorker::Adopt(int fd) const {
  arrivals_->open.fetch_add(1, std::memory_order_relaxed);
  bool wake;
  {
    const std::lock_guard lock(arrivals_->mutex);
    arrivals_->sockets.push_back(fd);
    wake = arrivals_->asleep.exchange(false, std::memory_order_relaxed);
  }
  if (wake) {
    const std::uint64_t one = 1;
    // A failed write cannot leave the worker asleep for good: it fails only when the count is
    // full, which already reports the wake-up.
    (void)::write(arrivals_->wake, &one, sizeof one);
  }
}

bool ConnectionWorker::sleeping() const {
  return arrivals_->asleep.load(std::memory_order_relaxed);
}

int ConnectionWorker::connections() const {
  return arrivals_->open.load(std::memory_order_relaxed);
}

}  // namespace appkit
