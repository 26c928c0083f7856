// A worker on an epoll loop: each connection is watched edge-triggered for both directions, read
// when the loop reports bytes, and answered with send(2) at once.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "httpserver/session.h"
#include "httpserver/worker_loop.h"

namespace appkit {
namespace {

constexpr int kEventsPerWait = 256;

// A connection is watched for both directions from the start and never changed, as the loop
// reports a change of state only (edge-triggered): writability comes up only after an answer the
// socket would not take. EPOLLRDHUP tells whether the client's end of the stream came with the
// bytes reported.
constexpr std::uint32_t kWatched = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

// A loop entry's data is the address of a connection, or nullptr for the worker's wake-up.
struct Connection : OpenConnections<Connection>::Link {
  explicit Connection(int socket) : fd(socket) {}

  const int fd;
  Session session;
};

class EpollLoop final : public WorkerLoop {
 public:
  // loop is an epoll descriptor that watches arrivals' wake-up, owned from then on.
  EpollLoop(std::shared_ptr<NewConnections> arrivals, std::shared_ptr<MemoryBudget> budget,
            int loop)
      : arrivals_(std::move(arrivals)), loop_(loop), shared_(std::move(budget)) {}
  EpollLoop(const EpollLoop&) = delete;
  EpollLoop& operator=(const EpollLoop&) = delete;
  ~EpollLoop() override { ::close(loop_); }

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
  // request right after connecting; it joins the loop only if it lives on, and the loop then
  // reports any bytes that arrived before it joined.
  void adopt(int fd) {
    auto* connection = new Connection(fd);
    open_.Add(connection);
    if (!serve(connection, false)) return;
    epoll_event event{.events = kWatched, .data = {.ptr = connection}};
    if (epoll_ctl(loop_, EPOLL_CTL_ADD, fd, &event) != 0) {
      carryOut(connection, connection->session.Failed(shared_));
    }
  }

  void onEvent(const epoll_event& event) {
    auto* connection = static_cast<Connection*>(event.data.ptr);
    if (connection == nullptr) return;
    Session& session = connection->session;
    const bool wanted = session.WantsBytes();
    if (!session.Unsent().empty() && (event.events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) {
      if (!carryOut(connection, {.send = true})) return;
    }
    // Reading that resumes once the answers are out must look for itself: the bytes that came
    // meanwhile were reported while it was paused.
    const bool readable = (event.events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0;
    if (readable || (!wanted && session.WantsBytes())) {
      serve(connection, (event.events & (EPOLLRDHUP | EPOLLERR | EPOLLHUP)) != 0);
    }
  }

  // serve reads what arrived and hands it to the session, for as long as it wants bytes and the
  // socket has them; ended: the loop reported the client's end of the stream. A read shorter than
  // the buffer took all there was, so no read is tried just to learn that nothing is left; but
  // the end of the stream, reported once with the bytes before it, is read only by a read of its
  // own. Returns whether the connection is still open.
  bool serve(Connection* connection, bool ended) {
    Session& session = connection->session;
    while (session.WantsBytes()) {
      const ssize_t got = ::recv(connection->fd, input_.get(), kReadSize, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (got <= 0) {
        return carryOut(connection,
                        got == 0 ? session.PeerClosed(shared_) : session.Failed(shared_));
      }
      const bool filled = static_cast<std::size_t>(got) == kReadSize;
      const std::string_view bytes(input_.get(), static_cast<std::size_t>(got));
      if (!carryOut(connection, session.Received(bytes, filled, shared_))) return false;
      if (!filled && !ended) return true;
    }
    return true;
  }

  // carryOut does what the session asked, sending at once what the socket takes. Returns whether
  // the connection is still open.
  bool carryOut(Connection* connection, Actions next) {
    Session& session = connection->session;
    for (;;) {
      if (next.close) {
        ::close(connection->fd);
        arrivals_->closed();
        session.Release(shared_);
        open_.Remove(connection);
        delete connection;
        return false;
      }
      if (next.shutDown) ::shutdown(connection->fd, SHUT_WR);
      if (!next.send) return true;
      const std::string_view unsent = session.Unsent();
      // MSG_NOSIGNAL: a client that went away must not raise SIGPIPE in the whole process.
      const int flags = MSG_NOSIGNAL | (session.Last() ? MSG_MORE : 0);
      const ssize_t sent = ::send(connection->fd, unsent.data(), unsent.size(), flags);
      if (sent >= 0) {
        next = session.Sent(static_cast<std::size_t>(sent), shared_);
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return true;
      } else if (errno != EINTR) {
        next = session.Failed(shared_);
      }
    }
  }

  const std::shared_ptr<NewConnections> arrivals_;
  const int loop_;
  // The new connections being adopted, kept for the buffer.
  std::vector<int> adopting_;
  std::unique_ptr<char[]> input_ = std::make_unique_for_overwrite<char[]>(kReadSize);
  SessionShared shared_;
  OpenConnections<Connection> open_;
};

}  // namespace

std::unique_ptr<WorkerLoop> MakeEpollLoop(std::shared_ptr<NewConnections> arrivals,
                                          std::shared_ptr<MemoryBudget> budget,
                                          std::error_code& error) {
  const int loop = epoll_create1(EPOLL_CLOEXEC);
  if (loop < 0) {
    error = std::error_code(errno, std::system_category());
    return nullptr;
  }
  // The wake-up is never read: edge-triggered, every write reports it again, and its count would
  // take centuries to fill up.
  epoll_event event{.events = EPOLLIN | EPOLLET, .data = {.ptr = nullptr}};
  if (epoll_ctl(loop, EPOLL_CTL_ADD, arrivals->wake, &event) != 0) {
    error = std::error_code(errno, std::system_category());
    ::close(loop);
    return nullptr;
  }
  return std::make_unique<EpollLoop>(std::move(arrivals), std::move(budget), loop);
}

}  // namespace appkit
