#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

// HttpAnswer is one HTTP/1.1 answer as a client read it from the wire.
struct HttpAnswer {
  // The status code; 0 when no whole answer came (the connection ended or stayed silent) or
  // its status line does not begin with "HTTP/1.1 ", in which case nothing else is parsed.
  int status = 0;
  // The header fields in the order they came: each name as written, and the value after its
  // colon and one space.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The whole answer as it came, head and body; what came of it when it is not whole.
  std::string text;

  // Header returns the value of the first field named exactly name, or nothing.
  std::optional<std::string> Header(std::string_view name) const;
};

// How an HttpClient connects.
struct HttpClientOptions {
  // Connect to ::1 instead of 127.0.0.1.
  bool ipv6 = false;
  // When not 0, the socket's receive buffer in bytes, set before connecting so that the window
  // the server sees is that small: answers then wait in the server.
  int receiveBuffer = 0;
  // How long connecting, each send and each wait for bytes may take before the client gives up.
  std::chrono::milliseconds timeLimit = std::chrono::seconds(10);
  // When set, the constructor only makes the socket and Connect connects it: a test that leaves
  // the process no descriptor to spare makes its clients beforehand.
  bool connectLater = false;
};

// HttpClient is one client connection to a server on the loopback address, closed when the
// object goes. Every operation gives up after the time limit, so that a server that neither
// answers nor reads fails the test instead of hanging it. Failures are return values. A send or
// receive that a signal interrupts is retried: with a time limit set, the kernel ends such a wait
// with EINTR instead of restarting it (an io_uring ring's teardown in the same process does
// that), which says nothing about the server. One thread may send while another reads.
//
//   HttpClient client(port);
//   ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
//   EXPECT_EQ(client.ReadAnswer().status, 200);
class HttpClient {
 public:
  // Connects to the loopback address at port, unless options ask to connect later; Connected
  // says whether that worked.
  explicit HttpClient(int port, HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(HttpClient&& other) noexcept;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  HttpClient& operator=(HttpClient&&) = delete;

  // Connect connects a client made with connectLater; false when it cannot, or the time is up.
  bool Connect();

  // Connected says whether the client is connected and not yet closed.
  bool Connected() const { return connected_; }

  // Fd is the socket's descriptor, for a test that waits on many clients at once; -1 when no
  // socket could be made, once closed, and once moved from.
  int Fd() const { return fd_; }

  // Send sends all of bytes; false when the server stopped taking them or the time is up.
  bool Send(std::string_view bytes) const;

  // SendAndEnd sends bytes and ends the client's side of the connection (shutdown for writing)
  // with them, the end arriving in the same segment as the last bytes; false when either fails.
  bool SendAndEnd(std::string_view bytes) const;

  // SendWhatFits sends as much of bytes as the socket takes without waiting, and returns how
  // much that was.
  std::size_t SendWhatFits(std::string_view bytes) const;

  // ReadExactly returns the next size bytes, or fewer when the connection ends or stays silent.
  std::string ReadExactly(std::size_t size);

  // ReadAnswer reads the next answer, its body framed by Content-Length (none: no body);
  // forHead: the answer to a HEAD request, which has no body whatever its Content-Length. An
  // answer with status 0 when none came whole.
  HttpAnswer ReadAnswer(bool forHead = false);

  // ReadToEnd returns everything the server sends until it ends the connection, or until the
  // connection fails or stays silent.
  std::string ReadToEnd();

  // ReceiveWaiting takes in what has arrived without waiting for more, for a test that waits
  // on many clients itself; false when the connection ended, failed, or nothing was there.
  bool ReceiveWaiting();

  // TakeReceivedAnswer removes and returns the whole answer at the front of what has been taken
  // in, or returns nothing while it is not whole yet.
  std::optional<HttpAnswer> TakeReceivedAnswer();

  // Pending is the count of bytes taken in and not yet read.
  std::size_t Pending() const { return buffered_.size(); }

  // ClosedByPeer says whether the server ends the connection in order with nothing more to
  // read: false when bytes come, when the connection is reset, or when it stays silent.
  bool ClosedByPeer();

  // Close ends the connection in order.
  void Close();

  // Reset ends the connection with a reset instead: whatever the server still sends is
  // refused, and what it has not read yet is thrown away.
  void Reset();

 private:
  // receive appends one receive's bytes to buffered_ (flags as for recv); false when the
  // connection ended, failed or stayed silent.
  bool receive(int flags);
  std::optional<HttpAnswer> takeAnswer(bool forHead);

  int port_;
  HttpClientOptions options_;
  int fd_ = -1;
  bool connected_ = false;
  std::string buffered_;
};

// HttpGet sends one request for path to 127.0.0.1:port with "Host: localhost:<port>" and
// "Connection: close", and returns everything that came back until the server closed (what came
// so far when it fails or stays silent for five seconds), or nothing when no connection was made.
std::optional<std::string> HttpGet(int port, std::string_view path);

}  // namespace testsupport
