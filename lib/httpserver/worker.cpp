#include "httpserver/worker.h"

#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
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

// makeWorker makes a worker's loop: io_uring where the system lets the process use it (a
// container's seccomp profile or the kernel's settings may not), epoll otherwise.
std::unique_ptr<WorkerLoop> makeWorker(std::shared_ptr<NewConnections> arrivals,
                                       std::error_code& error) {
#ifdef GATEWAY_IO_URING
  std::error_code refused;
  if (auto ring = MakeRingWorker(arrivals, refused)) return ring;
#endif
  return MakeEpollWorker(std::move(arrivals), error);
}

}  // namespace

std::vector<ConnectionWorker> ConnectionWorker::Start(const std::vector<int>& cpus,
                                                      std::error_code& error) {
  std::vector<ConnectionWorker> workers;
  std::vector<std::unique_ptr<WorkerLoop>> loops;
  for (const int cpu : cpus) {
    const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
      error = std::error_code(errno, std::system_category());
      return {};
    }
    auto arrivals = std::make_shared<NewConnections>(wake);
    // The loops made so far close their descriptors when they go.
    auto loop = makeWorker(arrivals, error);
    if (!loop) return {};
    loops.push_back(std::move(loop));
    workers.push_back(ConnectionWorker(std::move(arrivals), cpu));
  }
  for (std::size_t i = 0; i < workers.size(); ++i) {
    std::thread thread;
    std::error_code failed;
    try {
      thread = std::thread([loop = std::move(loops[i])] { loop->run(); });
    } catch (const std::system_error& failure) {
      failed = failure.code();
    } catch (const std::bad_alloc&) {
      failed = std::make_error_code(std::errc::not_enough_memory);
    }
    if (failed) {
      // Out of threads or of room for their stacks (under "ulimit -v", say): the back end serves
      // with the workers started so far, and fails only when there is none.
      if (i == 0) {
        error = failed;
        return {};
      }
      workers.erase(workers.begin() + static_cast<std::ptrdiff_t>(i), workers.end());
      break;
    }
    // A worker that stays on its CPU keeps its connections' data in that CPU's caches, as the
    // loopback's wake-ups would otherwise move it around. A refusal leaves it free to move.
    if (cpus[i] != kAnyCPU) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpus[i], &one);
      pthread_setaffinity_np(thread.native_handle(), sizeof one, &one);
    }
    thread.detach();
  }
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
