#include "appkit/http/connection.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "appkit/http/http_answer.h"
#include "appkit/http/request_stream.h"

namespace appkit {
namespace {

constexpr std::size_t kReadSize = 64 * 1024;
// The largest shared buffer a worker keeps for reuse; everyday answers and paths fit easily.
constexpr std::size_t kKeptBufferSize = 64 * 1024;
constexpr int kEventsPerWait = 256;

// A loop entry's data is either a Connection's address, or, for a connection that holds nothing,
// its descriptor shifted left and tagged in the low bit (an address never has it set).
constexpr std::uint64_t kStatelessTag = 1;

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
    return std::string_view(text_.data(), text_.size());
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
  // The events the loop reports for this state; none while the spare is lent.
  std::uint32_t watched = 0;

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
  explicit Worker(int loop) : loop_(loop) {}

  [[noreturn]] void run() {
    epoll_event events[kEventsPerWait];
    for (;;) {
      const int ready = epoll_wait(loop_, events, kEventsPerWait, -1);
      for (int i = 0; i < ready; ++i) onEvent(events[i]);
    }
  }

 private:
  void onEvent(const epoll_event& event) {
    if (event.data.u64 & kStatelessTag) {
      return serve(static_cast<int>(event.data.u64 >> 1), nullptr);
    }
    auto* held = static_cast<Connection*>(event.data.ptr);
    if (!held->unsent.empty()) return sendRest(held);
    if (held->draining) return drain(held);
    serve(held->fd, held);
  }

  // serve reads what arrived on fd and answers every request it completes; held is the
  // connection's state, if it has any.
  void serve(int fd, Connection* held) {
    const ssize_t got = ::recv(fd, input_.get(), kReadSize, 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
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
    switch (sent) {
      case Sent::kFailed:
        return end(fd, held);
      case Sent::kBlocked:
        return watch(held, EPOLLOUT);
      case Sent::kAll:
        return settle(connection, held, static_cast<std::size_t>(got) == kReadSize);
    }
  }

  // settle decides, once every answer is sent, what the connection waits for next. mayHaveMore:
  // the last read filled the buffer, so more bytes may wait unread in the socket.
  void settle(Connection* connection, Connection* held, bool mayHaveMore) {
    const RequestStream& stream = connection->stream;
    if (stream.closing()) {
      if (stream.idle() && !mayHaveMore) return end(connection->fd, held);
      ::shutdown(connection->fd, SHUT_WR);
      connection->draining = true;
      return watch(held, EPOLLIN);
    }
    if (!stream.idle()) return watch(held, EPOLLIN);
    // Between requests: the connection gives up its state, if it had any.
    if (held == nullptr) return;
    if (!modify(held->fd, EPOLLIN, statelessEntry(held->fd))) return end(held->fd, held);
    release(held);
  }

  // sendRest goes on sending the answers the socket would not take before.
  void sendRest(Connection* held) {
    std::string_view rest = held->unsent;
    switch (sendAll(held->fd, rest)) {
      case Sent::kFailed:
        return end(held->fd, held);
      case Sent::kBlocked:
        held->unsent.erase(0, held->unsent.size() - rest.size());
        return;
      case Sent::kAll:
        break;
    }
    std::string().swap(held->unsent);
    settle(held, held, false);
  }

  void drain(Connection* held) {
    const ssize_t got = ::recv(held->fd, input_.get(), kReadSize, 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (got <= 0) end(held->fd, held);
  }

  // watch has the loop report events for the connection, whose state (held, or else the spare it
  // was lent) is kept from now on.
  void watch(Connection* held, std::uint32_t events) {
    if (held == nullptr) held = spare_.release();
    if (held->watched == events) return;
    if (!modify(held->fd, events, reinterpret_cast<std::uint64_t>(held)))
      return end(held->fd, held);
    held->watched = events;
  }

  bool modify(int fd, std::uint32_t events, std::uint64_t data) {
    epoll_event event{.events = events, .data = {.u64 = data}};
    return epoll_ctl(loop_, EPOLL_CTL_MOD, fd, &event) == 0;
  }

  // release keeps a state that holds nothing as the spare, or frees it.
  void release(Connection* connection) {
    if (spare_) {
      delete connection;
    } else {
      connection->watched = 0;
      spare_.reset(connection);
    }
  }

  // end closes the connection, which also takes it out of the loop, and frees its state. A spare
  // left holding part of the connection's requests is made anew.
  void end(int fd, Connection* held) {
    ::close(fd);
    if (held != nullptr) {
      delete held;
    } else if (spare_ && !spare_->reusable()) {
      spare_.reset();
    }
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

  const int loop_;
  std::unique_ptr<char[]> input_ = std::make_unique<char[]>(kReadSize);
  std::string output_;
  AnswerScratch scratch_;
  DateClock clock_;
  // The state lent to a connection that holds nothing while its bytes are served; it becomes
  // the connection's own only when something stays behind.
  std::unique_ptr<Connection> spare_;
};

}  // namespace

std::vector<ConnectionWorker> ConnectionWorker::Start(std::size_t count, std::error_code& error) {
  std::vector<ConnectionWorker> workers;
  for (std::size_t i = 0; i < count; ++i) {
    const int loop = epoll_create1(EPOLL_CLOEXEC);
    if (loop < 0) {
      error = std::error_code(errno, std::system_category());
      for (const ConnectionWorker& made : workers) ::close(made.loop_);
      return {};
    }
    workers.push_back(ConnectionWorker(loop));
  }
  for (const ConnectionWorker& worker : workers) {
    std::thread([loop = worker.loop_] { Worker(loop).run(); }).detach();
  }
  return workers;
}

bool ConnectionWorker::Adopt(int fd) const {
  epoll_event event{.events = EPOLLIN, .data = {.u64 = statelessEntry(fd)}};
  if (epoll_ctl(loop_, EPOLL_CTL_ADD, fd, &event) == 0) return true;
  ::close(fd);
  return false;
}

}  // namespace appkit
