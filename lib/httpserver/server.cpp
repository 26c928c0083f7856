// The back end's listening side: the start-up line, the listening socket, and the thread that
// accepts connections and hands them to the workers (worker.cpp) in turn.
#include "httpserver/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "appkit/get_ip.h"
#include "appkit/log.h"
#include "httpserver/worker.h"
#include "httpserver/worker_cpus.h"

namespace appkit {
namespace {

// The system's reason for error in the lower case of the rest of the line: "address already in
// use".
std::string reason(int error) {
  std::string text = std::system_category().message(error);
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

// How far apart the workers' counts of open connections may drift when a connection goes to a
// worker out of turn: connections that stay open must be spread evenly, since the workers that
// hold the most set the pace of the rest.
constexpr int kMostBehind = 2;

// passOver tells whether the accepting thread, on CPU here at the moment, should hand the next
// connection to the worker after next rather than to next itself, which then waits for its next
// turn. A worker kept on that CPU is passed over: whatever it does there takes the CPU from this
// thread, which sets the pace of short connections for the whole back end, so the other CPUs
// would wait on it. It is not passed over once it would fall more than kMostBehind connections
// behind the worker after it, though: the connections of one burst would otherwise all go to the
// workers on other CPUs, and a few keep-alive connections would leave that CPU unused.
bool passOver(const ConnectionWorker& next, const ConnectionWorker& after, int here) {
  return &next != &after && next.cpu() == here &&
         after.connections() <= next.connections() + kMostBehind;
}

// acceptForever hands each accepted connection to the next worker in turn, as passOver allows;
// it returns only after logging an accept failure that waiting cannot mend. The socket blocks,
// so that a busy back end spends one call per connection here and an idle one sleeps in accept.
// When the worker whose turn it is sleeps, a worker that is awake takes the connection in its
// place and the turn stays: waking a worker is the dearest part of the hand-over (an
// inter-processor interrupt, which a virtual machine makes dearer still), and it would be paid
// here, on the one thread that every new connection passes through. A burst after any pause of
// this thread is then taken at a faster pace, and the connection is served in the awake worker's
// next turn instead of after a wake-up. Not by a worker on this thread's CPU (see passOver), nor
// by one that would get more than kMostBehind connections ahead of the sleeping one.
void acceptForever(int listening, const std::string& address,
                   const std::vector<ConnectionWorker>& workers) {
  const auto following = [&workers](std::size_t worker) {
    return worker + 1 == workers.size() ? 0 : worker + 1;
  };
  const auto awakeInstead = [&](std::size_t sleeping, int here) {
    const int most = workers[sleeping].connections() + kMostBehind;
    for (std::size_t other = following(sleeping); other != sleeping; other = following(other)) {
      const ConnectionWorker& worker = workers[other];
      if (!worker.sleeping() && worker.cpu() != here && worker.connections() <= most) return other;
    }
    return sleeping;
  };
  std::size_t next = 0;
  std::chrono::milliseconds pause{0};
  for (;;) {
    const int fd = ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      pause = std::chrono::milliseconds{0};
      const int here = sched_getcpu();
      if (passOver(workers[next], workers[following(next)], here)) next = following(next);
      const std::size_t taker = workers[next].sleeping() ? awakeInstead(next, here) : next;
      workers[taker].Adopt(fd);
      if (taker == next) next = following(next);
      continue;
    }
    const int error = errno;
    if (isTransientAcceptError(error)) continue;
    const std::string failure = "accept tcp " + address + ": accept4: " + reason(error);
    if (!isShortageAcceptError(error)) return LogLine(failure);
    pause = std::min<std::chrono::milliseconds>(
        pause.count() == 0 ? std::chrono::milliseconds{5} : pause * 2, std::chrono::seconds{1});
    LogLine(failure + "; retrying in " + std::to_string(pause.count()) + "ms");
    std::this_thread::sleep_for(pause);
  }
}

// Listening is a bound, listening socket, or the call that failed and the system's reason.
struct Listening {
  int fd = -1;
  bool ipv6 = true;
  const char* failedCall = nullptr;
  int error = 0;
};

// listenOn listens on port of every local address: one dual-stack IPv6 socket, IPv4 alone where
// the host has no IPv6. No SO_REUSEPORT: a second back end on the same port must fail with
// "address already in use" rather than share it.
Listening listenOn(int port) {
  Listening result;
  const auto fail = [&result](const char* call) {
    result.failedCall = call;
    result.error = errno;
    if (result.fd >= 0) ::close(result.fd);
    result.fd = -1;
    return result;
  };
  result.fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (result.fd < 0 && errno == EAFNOSUPPORT) {
    result.ipv6 = false;
    result.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (result.fd < 0) return fail("socket");
  const int off = 0;
  const int on = 1;
  if (result.ipv6 && setsockopt(result.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    return fail("setsockopt");
  }
  // Accepted sockets inherit TCP_NODELAY, which spares a call per connection: an answer goes out
  // in one send and must not wait for the client's acknowledgement of the one before.
  if (setsockopt(result.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      setsockopt(result.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    return fail("setsockopt");
  }
  int bound;
  if (result.ipv6) {
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    any.sin6_port = htons(static_cast<std::uint16_t>(port));
    bound = ::bind(result.fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
  } else {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(static_cast<std::uint16_t>(port));
    bound = ::bind(result.fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
  }
  if (bound != 0) return fail("bind");
  if (::listen(result.fd, SOMAXCONN) != 0) return fail("listen");
  return result;
}

// The port a listening socket is bound to.
int boundPort(int fd) {
  sockaddr_in6 address{};
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  // sin_port and sin6_port lie at the same place.
  return ntohs(address.sin6_port);
}

void serve(int port, const std::string& portText, const std::function<void(int)>& onListening,
           const BackEndOptions& options) {
  LogLine("Test server is running at http://" + GetIP() + ":" + portText);
  const auto fail = [&](const std::string& what) {
    LogLine("listen tcp :" + portText + ": " + what);
    if (onListening) onListening(-1);
  };
  if (port < 0 || port > 65535) return fail("invalid port");
  const Listening listening = listenOn(port);
  if (listening.fd < 0) {
    return fail(std::string(listening.failedCall) + ": " + reason(listening.error));
  }
  std::error_code error;
  const std::vector<ConnectionWorker> workers =
      ConnectionWorker::Start(WorkerCPUs(), options, error);
  if (error) {
    ::close(listening.fd);
    return fail("serve: " + reason(error.value()));
  }
  const int bound = boundPort(listening.fd);
  if (onListening) onListening(bound);
  acceptForever(listening.fd, (listening.ipv6 ? "[::]:" : "0.0.0.0:") + std::to_string(bound),
                workers);
  // The connections already accepted go on being served.
  ::close(listening.fd);
}

}  // namespace

void StartTestHTTPServerReporting(int port, std::function<void(int boundPort)> onListening,
                                  BackEndOptions options) {
  std::thread([port, portText = std::to_string(port), onListening = std::move(onListening),
               options] {
    // A failure that unwinds here (memory running out under "ulimit -v", say) would otherwise
    // end the whole process; it ends only this back end, with its reason logged.
    try {
      serve(port, portText, onListening, options);
    } catch (const std::system_error& failure) {
      LogLine("listen tcp :" + portText + ": serve: " + reason(failure.code().value()));
    } catch (const std::bad_alloc&) {
      LogLine("listen tcp :" + portText + ": serve: " + reason(ENOMEM));
    }
  }).detach();
}

void StartTestHTTPServer(int port) { StartTestHTTPServerReporting(port, nullptr); }

}  // namespace appkit
