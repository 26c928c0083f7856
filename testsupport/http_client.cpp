/*
 * Speaks HTTP/1.1 as a client over one loopback TCP socket, with the kernel's socket timeouts
 * bounding the waits. Received bytes pass from receive into buffered_, and the reading methods cut
 * exact counts, whole answers or everything from its front, so bytes beyond one answer stay for
 * the next read. The sending methods use fd_ and leave buffered_ alone, which is what lets one
 * thread send while another reads. A socket must be connected before bytes can move, either by the
 * constructor or by a later Connect.
 */
#include "testsupport/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>

namespace testsupport {
namespace {

// parsedHead fills answer's status and headers from head (status line and fields, each line
// ended by CRLF, without the blank line); false when the status line is not HTTP/1.1's.
bool parsedHead(std::string_view head, HttpAnswer& answer) {
  constexpr std::string_view kVersion = "HTTP/1.1 ";
  std::size_t lineEnd = head.find("\r\n");
  const std::string_view statusLine = head.substr(0, lineEnd);
  int status = 0;
  const char* codeEnd = statusLine.data() + std::min(statusLine.size(), kVersion.size() + 3);
  // The number must end exactly at codeEnd: with "HTTP/1.1 2x0" parsing stops after the 2, the
  // pointers differ and the line is refused. Nothing has been written to answer by then.
  if (!statusLine.starts_with(kVersion) ||
      std::from_chars(statusLine.data() + kVersion.size(), codeEnd, status).ptr != codeEnd) {
    return false;
  }
  // Relies on each line keeping its CRLF, the last one too; otherwise find would return npos and
  // lineEnd + 2 would wrap around.
  for (std::size_t start = lineEnd + 2; start < head.size(); start = lineEnd + 2) {
    lineEnd = head.find("\r\n", start);
    const std::string_view line = head.substr(start, lineEnd - start);
    const std::size_t colon = line.find(':');
    // A line without a colon is kept with the whole line as its name and an empty value.
    std::string_view value = line.substr(colon == std::string_view::npos ? line.size() : colon + 1);
    // Only the one space that answers put there, so that a field written otherwise shows.
    if (value.starts_with(' ')) value.remove_prefix(1);
    answer.headers.emplace_back(line.substr(0, colon), value);
  }
  answer.status = status;
  return true;
}

}  // namespace

std::optional<std::string> HttpAnswer::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

HttpClient::HttpClient(int port, HttpClientOptions options)
    : port_(port),
      options_(options),
      fd_(socket(options.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) return;
  const auto limit = std::chrono::duration_cast<std::chrono::microseconds>(options.timeLimit);
  // Splits the limit into whole seconds and the rest: 1500 ms is 1500000 microseconds, so tv_sec
  // is 1 and tv_usec 500000. The limit must be above zero, since the kernel takes a zero timeval
  // as no timeout.
  const timeval wait{.tv_sec = static_cast<time_t>(limit.count() / 1000000),
                     .tv_usec = static_cast<suseconds_t>(limit.count() % 1000000)};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // Also bounds connecting, which a server that accepts nothing stalls.
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  if (options.receiveBuffer != 0) {
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer, sizeof options.receiveBuffer);
  }
  if (!options.connectLater) Connect();
}

HttpClient::~HttpClient() { Close(); }

// Leaves other with fd_ at -1, so its destructor closes nothing; bytes already received but not
// yet read move along with the socket.
HttpClient::HttpClient(HttpClient&& other) noexcept
    : port_(other.port_),
      options_(other.options_),
      fd_(std::exchange(other.fd_, -1)),
      connected_(std::exchange(other.connected_, false)),
      buffered_(std::move(other.buffered_)) {}

bool HttpClient::Connect() {
  if (fd_ < 0) return false;
  int status;
  if (options_.ipv6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(port_));
    address.sin6_addr = in6addr_loopback;
    status = connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    status = connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  if (status != 0 && errno == EINTR) {
    // An interrupted connect goes on in the background; its outcome shows once it is writable.
    pollfd writable{.fd = fd_, .events = POLLOUT, .revents = 0};
    // Stands as the outcome unless poll reports the socket ready, so running out of time counts as
    // a failed connect.
    int error = ETIMEDOUT;
    socklen_t size = sizeof error;
    int ready;
    while ((ready = poll(&writable, 1, static_cast<int>(options_.timeLimit.count()))) < 0 &&
           errno == EINTR) {
    }
    // Writable alone does not mean connected, because a refused connect also wakes poll; SO_ERROR
    // tells the two apart.
    if (ready == 1) getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size);
    status = error == 0 ? 0 : -1;
  }
  connected_ = status == 0;
  return connected_;
}

bool HttpClient::Send(std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool HttpClient::SendAndEnd(std::string_view bytes) const {
  ssize_t sent;
  // MSG_MORE holds back a last partial segment until shutdown sends it together with the end of
  // the stream. A partial send is not continued: it returns false and skips the shutdown.
  while ((sent = send(fd_, bytes.data(), bytes.size(), MSG_MORE | MSG_NOSIGNAL)) < 0 &&
         errno == EINTR) {
  }
  return sent == static_cast<ssize_t>(bytes.size()) && shutdown(fd_, SHUT_WR) == 0;
}

std::size_t HttpClient::SendWhatFits(std::string_view bytes) const {
  std::size_t total = 0;
  while (total < bytes.size()) {
    const ssize_t sent =
        send(fd_, bytes.data() + total, bytes.size() - total, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    // A full socket buffer fails with EAGAIN under MSG_DONTWAIT and ends the loop here, as an
    // error does; total still counts what went out.
    if (sent <= 0) break;
    total += static_cast<std::size_t>(sent);
  }
  return total;
}

bool HttpClient::receive(int flags) {
  char chunk[65536];
  ssize_t received;
  while ((received = recv(fd_, chunk, sizeof chunk, flags)) < 0 && errno == EINTR) {
  }
  // Zero is the peer's orderly end; a negative result covers errors, an expired SO_RCVTIMEO and,
  // with MSG_DONTWAIT, nothing waiting.
  if (received <= 0) return false;
  buffered_.append(chunk, static_cast<std::size_t>(received));
  return true;
}

std::string HttpClient::ReadExactly(std::size_t size) {
  while (buffered_.size() < size && receive(0)) {
  }
  std::string got = buffered_.substr(0, size);
  buffered_.erase(0, got.size());
  return got;
}

// Leaves buffered_ untouched until an answer is whole, so callers can receive more and try again
// from the start.
std::optional<HttpAnswer> HttpClient::takeAnswer(bool forHead) {
  const std::size_t headEnd = buffered_.find("\r\n\r\n");
  if (headEnd == std::string::npos) return std::nullopt;
  HttpAnswer answer;
  // Passing headEnd + 2 keeps the last field's CRLF but drops the blank line, as parsedHead
  // expects.
  if (!parsedHead(std::string_view(buffered_).substr(0, headEnd + 2), answer)) {
    answer.text = buffered_.substr(0, headEnd + 4);
    buffered_.erase(0, answer.text.size());
    return answer;
  }
  std::size_t length = 0;
  if (const std::optional<std::string> field = answer.Header("Content-Length"); field && !forHead) {
    std::from_chars(field->data(), field->data() + field->size(), length);
  }
  // For "HTTP/1.1 200 OK", "Content-Length: 2" and the body "hi", headEnd is 34 and total is 34 +
  // 4 + 2 = 40.
  const std::size_t total = headEnd + 4 + length;
  if (buffered_.size() < total) return std::nullopt;
  answer.body = buffered_.substr(headEnd + 4, length);
  answer.text = buffered_.substr(0, total);
  buffered_.erase(0, total);
  return answer;
}

HttpAnswer HttpClient::ReadAnswer(bool forHead) {
  for (;;) {
    if (std::optional<HttpAnswer> answer = takeAnswer(forHead)) return std::move(*answer);
    if (!receive(0)) {
      HttpAnswer partial;
      // Empties the buffer too, so an incomplete answer is handed out once and Pending drops to 0.
      partial.text = std::exchange(buffered_, "");
      return partial;
    }
  }
}

std::string HttpClient::ReadToEnd() {
  while (receive(0)) {
  }
  return std::exchange(buffered_, "");
}

bool HttpClient::ReceiveWaiting() { return receive(MSG_DONTWAIT); }

std::optional<HttpAnswer> HttpClient::TakeReceivedAnswer() { return takeAnswer(false); }

bool HttpClient::ClosedByPeer() {
  if (!buffered_.empty()) return false;
  char byte;
  ssize_t received;
  while ((received = recv(fd_, &byte, 1, 0)) < 0 && errno == EINTR) {
  }
  // The byte read to probe the connection goes back into the buffer, so a later read still returns
  // it.
  if (received > 0) buffered_.push_back(byte);
  return received == 0;
}

// Safe to repeat, as the destructor does after an explicit Close, because fd_ becomes -1. Bytes in
// buffered_ survive and can still be taken.
void HttpClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  connected_ = false;
}

void HttpClient::Reset() {
  // Lingering for zero seconds makes close drop unsent data and send a reset, so the option must
  // be set before Close.
  const linger abort{.l_onoff = 1, .l_linger = 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  Close();
}

std::optional<std::string> HttpGet(int port, std::string_view path) {
  HttpClient client(port, {.timeLimit = std::chrono::seconds(5)});
  if (!client.Connected()) return std::nullopt;
  // Asking the server to close is what ends ReadToEnd promptly; on a connection kept open it would
  // wait out the time limit.
  const std::string request = "GET " + std::string(path) +
                              " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  if (!client.Send(request)) return "";
  return client.ReadToEnd();
}

}  // namespace testsupport
