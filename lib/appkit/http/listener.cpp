#include "appkit/http/server.h"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "appkit/get_ip.h"
#include "appkit/http/http_answer.h"
#include "appkit/log.h"
#include "appkit/http/request_stream.h"

namespace appkit {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::beast::error_code;

constexpr std::size_t kReadSize = 64 * 1024;
// Holds a typical request head whole; a larger batch goes on in the worker's buffer.
constexpr std::size_t kInboxSize = 512;
// The largest shared buffer a worker keeps for reuse; everyday answers and paths fit easily.
constexpr std::size_t kKeptBufferSize = 64 * 1024;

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

// A worker thread's loop and the buffers that all of its connections share: a connection's
// bytes are parsed and its answers built before any other connection of the worker runs, so
// these buffers need not be per connection.
struct Worker {
  net::io_context io{1};
  std::unique_ptr<char[]> input = std::make_unique<char[]>(kReadSize);
  std::string output;
  AnswerScratch scratch;
  DateClock clock;

  // shedLargeBuffers lets go of the shared buffers that an unusually large request or batch grew,
  // which would otherwise stay with the worker for the rest of the process; buffers of everyday
  // size stay for reuse.
  void shedLargeBuffers() {
    for (std::string* buffer :
         {&output, &scratch.decodedPath, &scratch.cleanPath, &scratch.location}) {
      if (buffer->capacity() > kKeptBufferSize) std::string().swap(*buffer);
    }
  }
};

// Session serves one connection on its worker. It answers every complete head in what arrived and
// sends the answers with one send; besides its small inbox, only a head cut in two and an answer
// the socket would not take stay with the session. Exactly one operation is outstanding at any
// time, and the session deletes itself when it ends.
class Session {
 public:
  static void open(Worker& worker, const tcp& protocol, int fd) {
    const int noDelay = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    auto* session = new Session(worker);
    error_code ec;
    session->socket_.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      delete session;
      return;
    }
    session->read();
  }

 private:
  enum class Sent { kAll, kBlocked, kFailed };

  explicit Session(Worker& worker) : worker_(worker), socket_(worker.io) {}

  int fd() { return socket_.native_handle(); }

  // read waits for the next bytes in the session's own small inbox: Asio then re-arms nothing
  // in the kernel between requests, and an idle connection holds only the inbox.
  void read() {
    socket_.async_read_some(net::buffer(inbox_), [this](const error_code& ec, std::size_t got) {
      if (ec) return end();
      if (!handle(std::string_view(inbox_.data(), got))) return;
      if (got == inbox_.size() && !readMore()) return;
      read();
    });
  }

  // readMore takes what else has arrived straight into the worker's large buffer. Returns false
  // when the session stopped reading (it ended, or waits to send).
  bool readMore() {
    for (;;) {
      const ssize_t got = ::recv(fd(), worker_.input.get(), kReadSize, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (got <= 0) {
        end();
        return false;
      }
      if (!handle(std::string_view(worker_.input.get(), static_cast<std::size_t>(got)))) {
        return false;
      }
      if (static_cast<std::size_t>(got) < kReadSize) return true;
    }
  }

  // handle answers what data completes and sends the answers. Returns false when the session
  // stopped reading (it ended, or waits to send).
  bool handle(std::string_view data) {
    // Once closing, the session only drains: what the client still sends is read and dropped.
    if (stream_.closing()) return true;
    worker_.output.clear();
    stream_.consume(data, worker_.clock.now(), worker_.scratch, worker_.output);
    std::string_view answers = worker_.output;
    const Sent sent = sendAll(answers);
    if (sent == Sent::kBlocked) unsent_.assign(answers);
    worker_.shedLargeBuffers();
    switch (sent) {
      case Sent::kFailed:
        end();
        return false;
      case Sent::kBlocked:
        waitWritable();
        return false;
      case Sent::kAll:
        break;
    }
    if (stream_.closing()) drain();
    return true;
  }

  // sendAll sends what it can of rest, leaving in rest what the socket would not take.
  Sent sendAll(std::string_view& rest) {
    while (!rest.empty()) {
      // MSG_NOSIGNAL: a client that went away must not raise SIGPIPE in the whole process.
      const ssize_t sent = ::send(fd(), rest.data(), rest.size(), MSG_NOSIGNAL);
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

  // Reading stops while an answer waits to be sent, so a client that does not read its answers
  // cannot make the back end hold more than one batch of them.
  void waitWritable() {
    socket_.async_wait(tcp::socket::wait_write, [this](const error_code& ec) {
      if (ec) return end();
      std::string_view rest = unsent_;
      switch (sendAll(rest)) {
        case Sent::kFailed:
          return end();
        case Sent::kBlocked:
          unsent_.erase(0, unsent_.size() - rest.size());
          return waitWritable();
        case Sent::kAll:
          break;
      }
      std::string().swap(unsent_);
      if (stream_.closing()) drain();
      read();
    });
  }

  // drain ends the sending side and reads until the client closes: closing with unread bytes
  // would reset the connection and could destroy the last answer before the client reads it.
  void drain() { ::shutdown(fd(), SHUT_WR); }

  void end() { delete this; }

  Worker& worker_;
  tcp::socket socket_;
  std::array<char, kInboxSize> inbox_;
  RequestStream stream_;
  std::string unsent_;
};

// The CPUs this process may run on (taskset and container limits included), at least one.
std::size_t usableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// startWorkers starts one worker per usable CPU. Throws boost::system::system_error when a
// worker's event loop cannot be made (for want of descriptors, say).
std::vector<Worker*> startWorkers() {
  std::vector<Worker*> workers;
  for (std::size_t i = usableCPUs(); i > 0; --i) {
    // Never freed: workers serve until the process ends.
    auto* worker = new Worker;
    // Asio makes a loop's epoll instance with its first socket; made later, on the worker, a
    // failure would throw there and end the whole process.
    tcp::socket(worker->io);
    std::thread([worker] {
      auto busy = net::make_work_guard(worker->io);
      worker->io.run();
    }).detach();
    workers.push_back(worker);
  }
  return workers;
}

// The system's reason in the lower case of the rest of the line: "address already in use".
std::string reason(const error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

bool isTransientAcceptError(int error) {
  switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

bool isShortageAcceptError(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// acceptForever hands each accepted connection to the next worker in turn; it returns only after
// logging an accept failure that waiting cannot mend.
void acceptForever(tcp::acceptor& acceptor, const tcp& protocol, const std::string& address,
                   const std::vector<Worker*>& workers) {
  std::size_t next = 0;
  std::chrono::milliseconds pause{0};
  for (;;) {
    const int fd =
        ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      pause = std::chrono::milliseconds{0};
      Worker& worker = *workers[next];
      next = (next + 1) % workers.size();
      net::post(worker.io, [&worker, protocol, fd] { Session::open(worker, protocol, fd); });
      continue;
    }
    const int error = errno;
    if (isTransientAcceptError(error)) continue;
    const std::string failure = "accept tcp " + address + ": accept4: " +
                                reason(error_code(error, boost::system::system_category()));
    if (!isShortageAcceptError(error)) return LogLine(failure);
    pause = std::min<std::chrono::milliseconds>(
        pause.count() == 0 ? std::chrono::milliseconds{5} : pause * 2, std::chrono::seconds{1});
    LogLine(failure + "; retrying in " + std::to_string(pause.count()) + "ms");
    std::this_thread::sleep_for(pause);
  }
}

void serve(int port, const std::string& portText, const std::function<void(int)>& onListening) {
  LogLine("Test server is running at http://" + GetIP() + ":" + portText);
  const auto failWith = [&](const std::string& what) {
    LogLine("listen tcp :" + portText + ": " + what);
    if (onListening) onListening(-1);
  };
  const auto fail = [&](std::string_view call, const error_code& ec) {
    failWith(std::string(call) + ": " + reason(ec));
  };
  // Asio's endpoint takes an unsigned short, which would make -1 into 65535.
  if (port < 0 || port > 65535) return failWith("invalid port");
  net::io_context io;
  tcp::acceptor acceptor(io);
  tcp protocol = tcp::v6();
  error_code ec;
  acceptor.open(protocol, ec);
  if (ec == net::error::address_family_not_supported) {
    protocol = tcp::v4();
    acceptor.open(protocol, ec);
  }
  if (ec) return fail("socket", ec);
  // One socket for IPv6 and IPv4 clients alike. No SO_REUSEPORT: a second back end on the same
  // port must fail with "address already in use" rather than share it.
  if (protocol == tcp::v6()) acceptor.set_option(net::ip::v6_only(false), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
  const net::ip::address any = protocol == tcp::v6() ? net::ip::address(net::ip::address_v6::any())
                                                     : net::ip::address(net::ip::address_v4::any());
  acceptor.bind(tcp::endpoint(any, static_cast<unsigned short>(port)), ec);
  if (ec) return fail("bind", ec);
  acceptor.listen(tcp::socket::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  const unsigned short boundPort = acceptor.local_endpoint(ec).port();
  std::vector<Worker*> workers;
  try {
    workers = startWorkers();
  } catch (const boost::system::system_error& failure) {
    return fail("serve", failure.code());
  }
  if (onListening) onListening(boundPort);
  acceptForever(acceptor, protocol,
                (protocol == tcp::v6() ? "[::]:" : "0.0.0.0:") + std::to_string(boundPort),
                workers);
}

// The common soft limit of 1024 open files would cap a back end far below what it can serve.
void raiseOpenFileLimit() {
  static std::once_flag raised;
  std::call_once(raised, [] {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      setrlimit(RLIMIT_NOFILE, &limit);
    }
  });
}

// glibc keeps freed memory resident unless it lies at the top of its thread's arena, and by
// default it moves large blocks into the arenas once a first one has been freed. A fixed threshold
// keeps every block of 128 KiB or more in a mapping of its own, which freeing gives back: the
// buffers of a rare huge request then cost memory only while it is served.
void keepLargeBlocksMapped() { mallopt(M_MMAP_THRESHOLD, 128 * 1024); }

}  // namespace

void StartTestHTTPServerReporting(int port, std::function<void(int boundPort)> onListening) {
  raiseOpenFileLimit();
  keepLargeBlocksMapped();
  std::thread([port, portText = std::to_string(port), onListening = std::move(onListening)] {
    serve(port, portText, onListening);
  }).detach();
}

void StartTestHTTPServer(int port) { StartTestHTTPServerReporting(port, nullptr); }

}  // namespace appkit
