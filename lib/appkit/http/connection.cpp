#include "appkit/http/connection.h"

#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "appkit/http/http_answer.h"
#include "appkit/http/request_stream.h"

namespace appkit {

// Owns the worker's loop and wake-up descriptors (either may be -1 when it could not be made).
struct NewConnections {
  NewConnections(int eventLoop, int wakeUp) : loop(eventLoop), wake(wakeUp) {}
  NewConnections(const NewConnections&) = delete;
  NewConnections& operator=(const NewConnections&) = delete;
  ~NewConnections() {
    if (loop >= 0) ::close(loop);
    if (wake >= 0) ::close(wake);
  }

  const int loop;
  // Written to wake the worker from its wait; it is in the loop, edge-triggered, and never read:
  // every write reports it again, and its count would take centuries to fill up.
  const int wake;
  std::mutex mutex;
  std::vector<int> sockets;
  // The worker is waiting, or about to wait, in its loop with no timeout.
  bool asleep = false;
};

namespace {

constexpr std::size_t kReadSize = std::size_t{64} * 1024;
// The largest shared buffer a worker keeps for reuse; everyday answers and paths fit easily.
constexpr std::size_t kKeptBufferSize = std::size_t{64} * 1024;
constexpr int kEventsPerWait = 256;

// A loop entry's data is either a Connection's address, or, for a connection that holds nothing,
// its descriptor shifted left and tagged in the low bit (an address never has it set), or 0 for
// the worker's wake-up.
constexpr std::uint64_t kStatelessTag = 1;
constexpr std::uint64_t kWakeUpEntry = 0;

// Every connection is watched for both directions from the start and never changed, as the loop
// reports a change of state only (edge-triggered): writability comes up only after an answer
// the socket would not take.
constexpr std::uint32_t kWatched = EPOLLIN | EPOLLOUT | EPOLLET;

std::uint64_t statelessEntry(int fd) { return static_cast<std::uint64_t>(fd) << 1 | kStatelessTag; }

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

// What a connection holds while it is not between requests.
struct Connection {
  explicit Connection(int socket) : fd(socket) {}

  int fd;
  RequestStream stream;
  // The part of the answers that the socket would not take; reading stops until it is sent, so
  // a client that does not read its answers cannot make the back end hold more than one batch.
  std::string unsent;
  // The sending side is shut and what the client still sends is read and dropped until it
  // closes: closing with unread bytes would reset the connection and could destroy the last
  // answer before the client reads it.
  bool draining = false;

  // reusable reports whether the state can serve another connection as a new one would.
  bool reusable() const { return stream.idle() && !stream.closing() && unsent.empty(); }
};

enum class Sent { kAll, kBlocked, kFailed };

// sendAll sends what it can of rest, leaving in rest what the socket would not take.
Sent sendAll(int fd, std::string_view& rest) {
  while (!rest.empty()) {
    // MSG_NOSIGNAL: a client that went away must not raise SIGPIPE in the whole process.
    const ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      rest.remove_prefix(static_cast<std::size_t>(sent));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return Sent::kBlocked;
    } else if (errno != EINTR) {
      return Sent::kFailed;
    }
  }
  return Sent::kAll;
}

// Worker is the state of one worker thread. Its buffers are shared by all of its connections:
// a connection's bytes are read, parsed and answered before any other connection of the worker
// runs, so they need not be per connection.
class Worker {
 public:
  explicit Worker(std::shared_ptr<NewConnections> arrivals) : arrivals_(std::move(arrivals)) {}

  [[noreturn]] void run() {
    epoll_event events[kEventsPerWait];
    for (;;) {
      // New connections first, and once more those that came while they were served; when
      // still more come, the loop is only looked at, so that they are not kept behind a wait.
      bool sleeps = !adoptArrivals();
      if (!sleeps) sleeps = !adoptArrivals();
      const int ready = epoll_wait(arrivals_->loop, events, kEventsPerWait, sleeps ? -1 : 0);
      if (sleeps) {
        const std::lock_guard lock(arrivals_->mutex);
        arrivals_->asleep = false;
      }
      for (int i = 0; i < ready; ++i) onEvent(events[i]);
    }
  }

 private:
  // adoptArrivals serves the connections handed over since the last look, or, when there are
  // none, marks the worker asleep so that the next one wakes it. Returns whether there were any.
  bool adoptArrivals() {
    {
      const std::lock_guard lock(arrivals_->mutex);
      arrivals_->sockets.swap(adopting_);
      arrivals_->asleep = adopting_.empty();
    }
    for (const int fd : adopting_) adopt(fd);
    const bool any = !adopting_.empty();
    adopting_.clear();
    return any;
  }

  // adopt serves a new connection's first bytes at once, since a client usually sends its
  // request right after connecting. The connection joins the loop only if it lives on, and then
  // the loop reports any bytes that arrived before it joined.
  void adopt(int fd) {
    unwatched_ = fd;
    serve(fd, nullptr);
    if (unwatched_ == fd && !point(fd, statelessEntry(fd))) end(fd, nullptr);
    unwatched_ = -1;
  }

  void onEvent(const epoll_event& event) {
    if (event.data.u64 == kWakeUpEntry) return;
    const bool readable = (event.events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0;
    if (event.data.u64 & kStatelessTag) {
      if (readable) serve(static_cast<int>(event.data.u64 >> 1), nullptr);
      return;
    }
    auto* held = static_cast<Connection*>(event.data.ptr);
    if (!held->unsent.empty()) {
      if (event.events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) sendRest(held);
    } else if (held->draining) {
      drain(held);
    } else if (readable) {
      serve(held->fd, held);
    }
  }

  // serve reads what arrived on fd and answers every request it completes, until the socket has
  // nothing more for now or the connection stops reading; held is the connection's state, if it
  // has any. The loop reports a connection again only when more bytes arrive, and a read shorter
  // than the buffer took all there was, so no read is tried just to learn that nothing is left.
  void serve(int fd, Connection* held) {
    for (;;) {
      const ssize_t got = ::recv(fd, input_.get(), kReadSize, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (got <= 0) return end(fd, held);
      Connection* connection = held;
      if (connection == nullptr) {
        if (!spare_) spare_ = std::make_unique<Connection>(fd);
        connection = spare_.get();
        connection->fd = fd;
      }
      output_.clear();
      connection->stream.consume(std::string_view(input_.get(), static_cast<std::size_t>(got)),
                                 clock_.now(), scratch_, output_);
      std::string_view answers = output_;
      const Sent sent = sendAll(fd, answers);
      if (sent == Sent::kBlocked) connection->unsent.assign(answers);
      shedLargeBuffers();
      if (sent == Sent::kFailed) return end(fd, held);
      if (sent == Sent::kBlocked) {
        keep(connection, held);
        return;
      }
      const bool filled = static_cast<std::size_t>(got) == kReadSize;
      if (!settle(connection, held, filled) || !filled) return;
    }
  }

  // settle decides, once every answer is sent, what the connection waits for next, and updates
  // held to the state it keeps. filled: the last read filled the buffer, so more bytes may wait
  // in the socket. Returns whether the connection goes on reading.
  bool settle(Connection* connection, Connection*& held, bool filled) {
    const int fd = connection->fd;
    const RequestStream& stream = connection->stream;
    if (stream.closing()) {
      if (stream.idle() && !filled) {
        end(fd, held);
        return false;
      }
      ::shutdown(fd, SHUT_WR);
      connection->draining = true;
      held = keep(connection, held);
      if (held != nullptr) drain(held);
      return false;
    }
    if (!stream.idle()) {
      held = keep(connection, held);
      return held != nullptr;
    }
    // Between requests: the connection gives up its state, if it had any.
    if (held != nullptr) {
      if (!point(fd, statelessEntry(fd))) {
        end(fd, held);
        return false;
      }
      release(held);
      held = nullptr;
    }
    return true;
  }

  // sendRest goes on sending the answers the socket would not take before, and then serves the
  // bytes that arrived in the meantime.
  void sendRest(Connection* held) {
    const int fd = held->fd;
    std::string_view rest = held->unsent;
    switch (sendAll(fd, rest)) {
      case Sent::kFailed:
        return end(fd, held);
      case Sent::kBlocked:
        held->unsent.erase(0, held->unsent.size() - rest.size());
        return;
      case Sent::kAll:
        break;
    }
    std::string().swap(held->unsent);
    if (settle(held, held, true)) serve(fd, held);
  }

  // drain reads and drops what the client still sends, and ends the connection once it closes.
  void drain(Connection* held) {
    for (;;) {
      const ssize_t got = ::recv(held->fd, input_.get(), kReadSize, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (got <= 0) return end(held->fd, held);
    }
  }

  // keep returns the connection's own state, which becomes the spare it was lent when it had
  // none, or nullptr when the connection had to end.
  Connection* keep(Connection* connection, Connection* held) {
    if (held != nullptr) return held;
    held = spare_.release();
    if (point(connection->fd, reinterpret_cast<std::uint64_t>(held))) return held;
    end(connection->fd, held);
    return nullptr;
  }

  // point changes what the loop reports for fd, a state's address or a stateless entry, and
  // makes the loop watch fd if it did not yet.
  bool point(int fd, std::uint64_t data) {
    epoll_event event{.events = kWatched, .data = {.u64 = data}};
    const int change = fd == unwatched_ ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (fd == unwatched_) unwatched_ = -1;
    return epoll_ctl(arrivals_->loop, change, fd, &event) == 0;
  }

  // release keeps a state that holds nothing as the spare, or frees it.
  void release(Connection* connection) {
    if (spare_) {
      delete connection;
    } else {
      spare_.reset(connection);
    }
  }

  // end closes the connection, which also takes it out of the loop, and frees its state. A spare
  // left holding part of the connection's requests is made anew.
  void end(int fd, Connection* held) {
    if (fd == unwatched_) unwatched_ = -1;
    ::close(fd);
    if (held == nullptr && spare_ && !spare_->reusable()) spare_.reset();
    delete held;
  }

  // shedLargeBuffers lets go of the shared buffers that an unusually large request or batch grew,
  // which would otherwise stay with the worker for the rest of the process; buffers of everyday
  // size stay for reuse.
  void shedLargeBuffers() {
    for (std::string* buffer :
         {&output_, &scratch_.decodedPath, &scratch_.cleanPath, &scratch_.location}) {
      if (buffer->capacity() > kKeptBufferSize) std::string().swap(*buffer);
    }
  }

  const std::shared_ptr<NewConnections> arrivals_;
  // The new connections being adopted, kept for the buffer.
  std::vector<int> adopting_;
  // The connection being adopted while the loop does not watch it yet, or -1.
  int unwatched_ = -1;
  std::unique_ptr<char[]> input_ = std::make_unique<char[]>(kReadSize);
  std::string output_;
  AnswerScratch scratch_;
  DateClock clock_;
  // The state lent to a connection that holds nothing while its bytes are served; it becomes
  // the connection's own only when something stays behind.
  std::unique_ptr<Connection> spare_;
};

}  // namespace

std::vector<ConnectionWorker> ConnectionWorker::Start(const std::vector<int>& cpus,
                                                      std::error_code& error) {
  std::vector<ConnectionWorker> workers;
  for (std::size_t i = 0; i < cpus.size(); ++i) {
    const int loop = epoll_create1(EPOLL_CLOEXEC);
    auto arrivals = std::make_shared<NewConnections>(
        loop, loop < 0 ? -1 : eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    epoll_event event{.events = EPOLLIN | EPOLLET, .data = {.u64 = kWakeUpEntry}};
    if (arrivals->wake < 0 || epoll_ctl(loop, EPOLL_CTL_ADD, arrivals->wake, &event) != 0) {
      // The descriptors made so far close with the states that own them.
      error = std::error_code(errno, std::system_category());
      return {};
    }
    workers.push_back(ConnectionWorker(std::move(arrivals)));
  }
  for (std::size_t i = 0; i < workers.size(); ++i) {
    std::thread thread([arrivals = workers[i].arrivals_] { Worker(arrivals).run(); });
    // A worker that stays on its CPU keeps its connections' data in that CPU's caches, as the
    // loopback's wake-ups would otherwise move it around. A refusal leaves it free to move.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpus[i], &one);
    pthread_setaffinity_np(thread.native_handle(), sizeof one, &one);
    thread.detach();
  }
  return workers;
}

void ConnectionWorker::Adopt(int fd) const {
  bool wake = false;
  {
    const std::lock_guard lock(arrivals_->mutex);
    arrivals_->sockets.push_back(fd);
    std::swap(wake, arrivals_->asleep);
  }
  if (wake) {
    const std::uint64_t one = 1;
    // A failed write cannot leave the worker asleep for good: it fails only when the count is
    // full, which already reports the wake-up.
    (void)::write(arrivals_->wake, &one, sizeof one);
  }
}

}  // namespace appkit
