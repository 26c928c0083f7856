// A worker on an epoll loop: each connection is watched edge-triggered, read when the loop
// reports bytes, and answered with send(2) at once.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "http/http_answer.h"
#include "http/request_stream.h"
#include "httpserver/worker_loop.h"

namespace appkit {

namespace {

constexpr int kEventsPerWait = 256;

// A loop entry's data is either a Connection's address, or, for a connection that holds nothing,
// its descriptor shifted left and tagged in the low bit (an address never has it set), or 0 for
// the worker's wake-up.
constexpr std::uint64_t kStatelessTag = 1;
constexpr std::uint64_t kWakeUpEntry = 0;

// Every connection is watched for both directions from the start and never changed, as the loop
// reports a change of state only (edge-triggered): writability comes up only after an answer
// the socket would not take. EPOLLRDHUP tells whether the client's end of the stream came with
// the bytes reported.
constexpr std::uint32_t kWatched = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

std::uint64_t statelessEntry(int fd) { return static_cast<std::uint64_t>(fd) << 1 | kStatelessTag; }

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

// sendAll sends what it can of rest, leaving in rest what the socket would not take. last: the
// connection ends once rest is sent, with the close or the shutdown that follows at once; until
// then the socket holds back a tail shorter than a segment, so that the FIN goes out with it
// rather than on its own.
Sent sendAll(int fd, std::string_view& rest, bool last) {
  // MSG_NOSIGNAL: a client that went away must not raise SIGPIPE in the whole process.
  const int flags = MSG_NOSIGNAL | (last ? MSG_MORE : 0);
  while (!rest.empty()) {
    const ssize_t sent = ::send(fd, rest.data(), rest.size(), flags);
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

// EpollWorker is the state of one worker thread on an epoll loop. Its buffers are shared by all
// of its connections: a connection's bytes are read, parsed and answered before any other
// connection of the worker runs, so they need not be per connection.
class EpollWorker final : public WorkerLoop {
 public:
  // loop is an epoll descriptor that watches arrivals' wake-up, owned from then on.
  EpollWorker(std::shared_ptr<NewConnections> arrivals, int loop)
      : arrivals_(std::move(arrivals)), loop_(loop) {}
  EpollWorker(const EpollWorker&) = delete;
  EpollWorker& operator=(const EpollWorker&) = delete;
  ~EpollWorker() override { ::close(loop_); }

  [[noreturn]] void run() override {
    epoll_event events[kEventsPerWait];
    for (;;) {
      const bool sleeps = arrivals_->adoptWaiting(adopting_, [this](int fd) { adopt(fd); });
      const int ready = epoll_wait(loop_, events, kEventsPerWait, sleeps ? -1 : 0);
      if (sleeps) arrivals_->awake();
      for (int i = 0; i < ready; ++i) onEvent(events[i]);
    }
  }

 private:
  // adopt serves a new connection's first bytes at once, since a client usually sends its
  // request right after connecting. The connection joins the loop only if it lives on, and then
  // the loop reports any bytes that arrived before it joined.
  void adopt(int fd) {
    unwatched_ = fd;
    serve(fd, nullptr, false);
    if (unwatched_ == fd && !point(fd, statelessEntry(fd))) end(fd, nullptr);
    unwatched_ = -1;
  }

  void onEvent(const epoll_event& event) {
    if (event.data.u64 == kWakeUpEntry) return;
    const bool readable = (event.events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0;
    const bool ended = (event.events & (EPOLLRDHUP | EPOLLERR | EPOLLHUP)) != 0;
    if (event.data.u64 & kStatelessTag) {
      if (readable) serve(static_cast<int>(event.data.u64 >> 1), nullptr, ended);
      return;
    }
    auto* held = static_cast<Connection*>(event.data.ptr);
    if (!held->unsent.empty()) {
      if (event.events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) sendRest(held, ended);
    } else if (held->draining) {
      drain(held);
    } else if (readable) {
      serve(held->fd, held, ended);
    }
  }

  // serve reads what arrived on fd and answers every request it completes, until the socket has
  // nothing more for now or the connection stops reading; held is the connection's state, if it
  // has any. The loop reports a connection again only when more bytes arrive, and a read shorter
  // than the buffer took all there was, so no read is tried just to learn that nothing is left;
  // but the client's end of the stream, reported once with the bytes before it (ended), is read
  // only by a read of its own.
  void serve(int fd, Connection* held, bool ended) {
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
      const Sent sent = sendAll(fd, answers, connection->stream.closing());
      if (sent == Sent::kBlocked) connection->unsent.assign(answers);
      ShedLargeBuffers(output_, scratch_);
      if (sent == Sent::kFailed) return end(fd, held);
      if (sent == Sent::kBlocked) {
        keep(connection, held);
        return;
      }
      const bool filled = static_cast<std::size_t>(got) == kReadSize;
      if (!settle(connection, held, filled) || !(filled || ended)) return;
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
  // bytes that arrived in the meantime; ended: the client's end of the stream is among them.
  void sendRest(Connection* held, bool ended) {
    const int fd = held->fd;
    std::string_view rest = held->unsent;
    switch (sendAll(fd, rest, held->stream.closing())) {
      case Sent::kFailed:
        return end(fd, held);
      case Sent::kBlocked:
        held->unsent.erase(0, held->unsent.size() - rest.size());
        return;
      case Sent::kAll:
        break;
    }
    std::string().swap(held->unsent);
    if (settle(held, held, true)) serve(fd, held, ended);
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
    return epoll_ctl(loop_, change, fd, &event) == 0;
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
    arrivals_->closed();
    if (held == nullptr && spare_ && !spare_->reusable()) spare_.reset();
    delete held;
  }

  const std::shared_ptr<NewConnections> arrivals_;
  const int loop_;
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

std::unique_ptr<WorkerLoop> MakeEpollWorker(std::shared_ptr<NewConnections> arrivals,
                                            std::error_code& error) {
  const int loop = epoll_create1(EPOLL_CLOEXEC);
  if (loop < 0) {
    error = std::error_code(errno, std::system_category());
    return nullptr;
  }
  // The wake-up is never read: edge-triggered, every write reports it again, and its count would
  // take centuries to fill up.
  epoll_event event{.events = EPOLLIN | EPOLLET, .data = {.u64 = kWakeUpEntry}};
  if (epoll_ctl(loop, EPOLL_CTL_ADD, arrivals->wake, &event) != 0) {
    error = std::error_code(errno, std::system_category());
    ::close(loop);
    return nullptr;
  }
  return std::make_unique<EpollWorker>(std::move(arrivals), loop);
}

}  // namespace appkit
