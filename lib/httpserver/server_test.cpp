#include "httpserver/server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "appkit/get_ip.h"
#include "testsupport/output_capture.h"

namespace appkit {
namespace {

using testing::HasSubstr;

// One answer as read from the wire.
struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
};

// Client is one connection to a back end over loopback. Every read, and every send, gives up
// after ten seconds, so that a back end that fails to answer or to read fails the test instead of
// hanging it.
class Client {
 public:
  // receiveBuffer, when not 0, is the client's socket receive buffer in bytes: a small one makes
  // answers wait in the back end.
  explicit Client(int port, bool ipv6 = false, int receiveBuffer = 0) {
    fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer != 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    timeval limit{.tv_sec = 10, .tv_usec = 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int status;
    if (ipv6) {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_port = htons(static_cast<uint16_t>(port));
      address.sin6_addr = in6addr_loopback;
      status = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      status = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    EXPECT_EQ(status, 0) << "connect to port " << port;
  }
  ~Client() { close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Send(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ASSERT_GT(sent, 0);
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  // Read reads one answer; forHead: the answer to a HEAD request, which has no body.
  Answer Read(bool forHead = false) {
    Answer answer;
    std::size_t headEnd;
    while ((headEnd = buffered_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) {
        ADD_FAILURE() << "connection ended inside an answer's head: " << buffered_;
        return answer;
      }
    }
    const std::string head = buffered_.substr(0, headEnd + 2);
    buffered_.erase(0, headEnd + 4);
    std::size_t lineEnd = head.find("\r\n");
    const std::string statusLine = head.substr(0, lineEnd);
    EXPECT_THAT(statusLine, testing::StartsWith("HTTP/1.1 "));
    answer.status = std::atoi(statusLine.c_str() + 9);
    for (std::size_t start = lineEnd + 2; start < head.size(); start = lineEnd + 2) {
      lineEnd = head.find("\r\n", start);
      const std::string line = head.substr(start, lineEnd - start);
      const std::size_t colon = line.find(": ");
      answer.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    const std::size_t length = std::stoul(answer.Header("Content-Length").value_or("0"));
    if (forHead) return answer;
    while (buffered_.size() < length) {
      if (!fill()) {
        ADD_FAILURE() << "connection ended inside a body";
        return answer;
      }
    }
    answer.body = buffered_.substr(0, length);
    buffered_.erase(0, length);
    return answer;
  }

  // ClosedByPeer reports whether the back end ends the connection with nothing more to read.
  bool ClosedByPeer() { return buffered_.empty() && !fill(); }

 private:
  bool fill() {
    char chunk[65536];
    const ssize_t received = recv(fd_, chunk, sizeof chunk, 0);
    if (received <= 0) return false;
    buffered_.append(chunk, static_cast<std::size_t>(received));
    return true;
  }

  int fd_;
  std::string buffered_;
};

// Starts a back end on port (0: one that the system picks) and waits until it accepts or has
// logged why it cannot; returns the port bound, or -1.
int startBackEnd(int port = 0) {
  auto listening = std::make_shared<std::promise<int>>();
  std::future<int> bound = listening->get_future();
  StartTestHTTPServerReporting(port,
                               [listening](int boundPort) { listening->set_value(boundPort); });
  return bound.get();
}

std::string get(std::string_view target, std::string_view host = "localhost:3001") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n";
}

class BackEndTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { port_ = startBackEnd(); }
  static int port_;
};

int BackEndTest::port_ = -1;

TEST_F(BackEndTest, RoutesAnswerTheHostAndSuffixForAnyMethod) {
  ASSERT_GT(port_, 0);
  struct Case {
    std::string request;
    std::string body;
  };
  const Case cases[] = {
      {get("/"), "localhost:3001/ OK\n"},
      {get("/test1"), "localhost:3001/test1 OK\n"},
      {get("/test2", "example.com"), "example.com/test2 OK\n"},
      {"POST /test1 HTTP/1.1\r\nHost: h:1\r\nContent-Length: 4\r\n\r\nbody", "h:1/test1 OK\n"},
      {"PUT /test1 HTTP/1.1\r\nHost: h:1\r\nContent-Length: 0\r\n\r\n", "h:1/test1 OK\n"},
      {"DELETE /test1 HTTP/1.1\r\nHost: h:1\r\n\r\n", "h:1/test1 OK\n"},
      {"BREW /test1 HTTP/1.1\r\nHost: h:1\r\n\r\n", "h:1/test1 OK\n"},
      {"head /test1 HTTP/1.1\r\nHost: h:1\r\n\r\n", "h:1/test1 OK\n"},
      {"OPTIONS /test1 HTTP/1.1\r\nHost: h:1\r\n\r\n", "h:1/test1 OK\n"},
      {get("/test2?x=1"), "localhost:3001/test2 OK\n"},
      {get("/test%31"), "localhost:3001/test1 OK\n"},
      {"GET /test1 HTTP/1.1\r\nHost:   spaced:1  \r\n\r\n", "spaced:1/test1 OK\n"},
  };
  Client client(port_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    client.Send(c.request);
    const Answer answer = client.Read();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer.Header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_TRUE(answer.Header("Date").has_value());
    EXPECT_EQ(answer.Header("Connection"), std::nullopt);
  }
}

TEST_F(BackEndTest, ContentTypeIsSniffedFromTheBody) {
  Client client(port_);
  client.Send(get("/", "BM.example"));
  const Answer answer = client.Read();
  EXPECT_EQ(answer.body, "BM.example/ OK\n");
  EXPECT_EQ(answer.Header("Content-Type"), "image/bmp");
}

TEST_F(BackEndTest, HeadGetsTheHeadersOfGetAndNoBody) {
  Client client(port_);
  client.Send(get("/test2"));
  const Answer forGet = client.Read();
  client.Send("HEAD /test2 HTTP/1.1\r\nHost: localhost:3001\r\n\r\n");
  const Answer forHead = client.Read(true);
  EXPECT_EQ(forHead.status, 200);
  EXPECT_EQ(forHead.Header("Content-Length"), "24");
  EXPECT_EQ(forHead.Header("Content-Type"), forGet.Header("Content-Type"));
  // A body after the HEAD answer would be read here in place of the next answer.
  client.Send("HEAD /nothing HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(client.Read(true).status, 404);
  client.Send(get("/"));
  EXPECT_EQ(client.Read().body, "localhost:3001/ OK\n");
}

TEST_F(BackEndTest, OtherPathsAreNotFound) {
  Client client(port_);
  for (const std::string target : {"/x", "/test3", "/test1/", "/TEST1", "/test1%2F", "/test"}) {
    SCOPED_TRACE(target);
    client.Send(get(target));
    const Answer answer = client.Read();
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, "404 page not found\n");
    ASSERT_EQ(answer.headers.size(), 4u);
    EXPECT_EQ(answer.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(answer.Header("Content-Length"), "19");
    EXPECT_TRUE(answer.Header("Date").has_value());
  }
}

TEST_F(BackEndTest, UncleanPathsAreRedirectedWithTheirLocation) {
  struct Case {
    std::string target;
    std::string location;
  };
  const Case cases[] = {
      {"//test1", "/test1"},
      {"/test2/../test1?a=b", "/test1?a=b"},
      {"/./", "/"},
      {"/test1/.", "/test1"},
      {"/a/b/../", "/a/"},
      {"/../test1", "/test1"},
      {"/a%2F%2Fb", "/a/b"},
      {"/x/..%2Fa%20b%3F", "/a%20b%3F"},
      {"http://example.com:8080//test1?q=1", "http://example.com:8080/test1?q=1"},
      {"http://example.com", "http://example.com/"},
  };
  Client client(port_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    client.Send(get(c.target));
    const Answer answer = client.Read();
    EXPECT_EQ(answer.status, 301);
    EXPECT_EQ(answer.Header("Location"), c.location);
    EXPECT_EQ(answer.Header("Content-Length"), "0");
    EXPECT_EQ(answer.body, "");
  }
}

TEST_F(BackEndTest, OptionsAsteriskIsAnEmpty200) {
  Client client(port_);
  client.Send("OPTIONS * HTTP/1.1\r\nHost: localhost:3001\r\n\r\n");
  const Answer answer = client.Read();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.Header("Content-Length"), "0");
  EXPECT_EQ(answer.Header("Content-Type"), std::nullopt);
}

TEST_F(BackEndTest, AbsoluteFormTargetNamesTheHost) {
  Client client(port_);
  client.Send("GET http://example.com:8080/test1 HTTP/1.1\r\nHost: other:1\r\n\r\n");
  EXPECT_EQ(client.Read().body, "example.com:8080/test1 OK\n");
}

TEST_F(BackEndTest, HTTP10WithoutHostHasAnEmptyHostAndCloses) {
  Client client(port_);
  client.Send("GET /test1 HTTP/1.0\r\n\r\n");
  const Answer answer = client.Read();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "/test1 OK\n");
  EXPECT_EQ(answer.Header("Connection"), "close");
  EXPECT_TRUE(client.ClosedByPeer());
}

TEST_F(BackEndTest, ConnectionHeaderDecidesWhetherTheConnectionStays) {
  {
    Client client(port_);
    client.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    const Answer answer = client.Read();
    EXPECT_EQ(answer.Header("Connection"), "keep-alive");
    client.Send("GET /test2 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(client.Read().body, "/test2 OK\n");
  }
  Client client(port_);
  // The request after the closing one is never answered.
  client.Send(get("/test1") + "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n" + get("/"));
  EXPECT_EQ(client.Read().body, "localhost:3001/test1 OK\n");
  const Answer closing = client.Read();
  EXPECT_EQ(closing.body, "h/ OK\n");
  EXPECT_EQ(closing.Header("Connection"), "close");
  EXPECT_TRUE(client.ClosedByPeer());
}

TEST_F(BackEndTest, AClosingBatchLargerThanTheSocketsHoldIsAnsweredWholeBeforeTheEnd) {
  // Megabytes of answers against a small receive buffer: the back end's sends stop and go on
  // while the client reads, and the last of them, which end the connection, wait their turn.
  constexpr int kRequests = 20000;
  std::string batch;
  for (int i = 1; i < kRequests; ++i) batch += get("/test1");
  batch += "GET /test2 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  Client client(port_, false, 4096);
  // The back end stops reading while answers wait, so the client sends as it reads.
  std::thread sender([&client, &batch] { client.Send(batch); });
  for (int i = 1; i < kRequests; ++i) {
    const Answer answer = client.Read();
    if (answer.body != "localhost:3001/test1 OK\n") {
      ADD_FAILURE() << "answer " << i << ": " << answer.body;
      break;
    }
  }
  sender.join();
  const Answer last = client.Read();
  EXPECT_EQ(last.body, "h/test2 OK\n");
  EXPECT_EQ(last.Header("Connection"), "close");
  EXPECT_TRUE(client.ClosedByPeer());
}

TEST_F(BackEndTest, PipelinedRequestsWithBodiesAreAnsweredInOrder) {
  const std::string bigBody(3 << 20, 'x');
  std::string chunked = "POST /test2 HTTP/1.1\r\nHost: c\r\nTransfer-Encoding: chunked\r\n\r\n";
  chunked += "5\r\nhello\r\n10;ext=1\r\n0123456789abcdef\r\n100000\r\n" +
             std::string(1 << 20, 'y') + "\r\n0\r\nTrailer: yes\r\n\r\n";
  const std::string requests =
      "POST /test1 HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\nhello world" + chunked +
      "PUT / HTTP/1.1\r\nHost: b\r\nContent-Length: " + std::to_string(bigBody.size()) +
      "\r\n\r\n" + bigBody + "HEAD /test1 HTTP/1.1\r\nHost: d\r\n\r\n" + get("/x") + get("/");
  Client client(port_);
  std::thread sender([&] { client.Send(requests); });
  EXPECT_EQ(client.Read().body, "a/test1 OK\n");
  EXPECT_EQ(client.Read().body, "c/test2 OK\n");
  EXPECT_EQ(client.Read().body, "b/ OK\n");
  EXPECT_EQ(client.Read(true).Header("Content-Length"), "11");
  EXPECT_EQ(client.Read().status, 404);
  EXPECT_EQ(client.Read().body, "localhost:3001/ OK\n");
  sender.join();
}

// A connection that stays silent at first, or between requests, waits in its worker's loop
// rather than being read once on arrival and forgotten.
TEST_F(BackEndTest, ClientsThatSpeakOnlyLaterAreAnswered) {
  Client client(port_);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  client.Send(get("/test1", "late"));
  EXPECT_EQ(client.Read().body, "late/test1 OK\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  client.Send(get("/test2", "later"));
  EXPECT_EQ(client.Read().body, "later/test2 OK\n");
}

TEST_F(BackEndTest, RequestsSentByteByByteAreAnswered) {
  Client client(port_);
  const std::string request =
      "POST /test1 HTTP/1.1\r\nHost: slow\r\nTransfer-Encoding: chunked"
      "\r\n\r\n3\r\nabc\r\n0\r\n\r\n" +
      get("/test2", "slow");
  for (const char c : request) client.Send(std::string_view(&c, 1));
  EXPECT_EQ(client.Read().body, "slow/test1 OK\n");
  EXPECT_EQ(client.Read().body, "slow/test2 OK\n");
}

TEST_F(BackEndTest, BadRequestsGet400AndTheConnectionCloses) {
  const std::string cases[] = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nNo colon here\r\n\r\n",
      "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /test1% HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: bad host\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n",
      "GET http://bad<host>/ HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
      "GET test1 HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
  };
  for (const std::string& request : cases) {
    SCOPED_TRACE(request);
    Client client(port_);
    client.Send(request + get("/"));
    const Answer answer = client.Read();
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.Header("Connection"), "close");
    EXPECT_TRUE(client.ClosedByPeer());
  }
}

// Once the answer to a head is out, a broken body that arrives after it can only end the
// connection.
TEST_F(BackEndTest, ABrokenChunkedBodyEndsTheConnectionAfterItsAnswer) {
  Client client(port_);
  client.Send("POST /test1 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
  EXPECT_EQ(client.Read().body, "h/test1 OK\n");
  client.Send("zz\r\n" + get("/"));
  EXPECT_TRUE(client.ClosedByPeer());
}

// The limit holds for the header section as a whole, first field to blank line, however it
// arrives.
TEST_F(BackEndTest, HeaderSectionsOver64KiBGet431) {
  constexpr std::size_t kLimit = std::size_t{64} * 1024;
  struct Case {
    std::size_t sectionSize;
    std::size_t sendSize;  // 0: the whole head in one send
    int want;
  };
  const Case cases[] = {
      // Beast's own default limit is 8 KiB.
      {10000, 0, 200},         {kLimit, 0, 200},       {kLimit, 1000, 200},  {kLimit + 1, 0, 431},
      {kLimit + 1, 1000, 431}, {kLimit + 18, 16, 431}, {2 * kLimit, 0, 431},
  };
  const std::string line = "GET / HTTP/1.1\r\n";
  const std::string start = "Host: h\r\nX-Fill: ";
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sectionSize << " bytes in sends of " << c.sendSize);
    const std::string head =
        line + start + std::string(c.sectionSize - start.size() - 4, 'f') + "\r\n\r\n";
    Client client(port_);
    const std::size_t sendSize = c.sendSize == 0 ? head.size() : c.sendSize;
    for (std::size_t at = 0; at < head.size(); at += sendSize) {
      client.Send(std::string_view(head).substr(at, sendSize));
    }
    const Answer answer = client.Read();
    EXPECT_EQ(answer.status, c.want);
    if (c.want == 431) {
      EXPECT_TRUE(client.ClosedByPeer());
    }
  }
}

// Far more answers than the socket holds: the back end stops reading while they wait, and goes
// on with the requests still unread once the client takes them.
TEST_F(BackEndTest, AnswersThatWaitForTheClientAreAllSentInOrder) {
  constexpr int kRequests = 100000;
  Client client(port_, false, 16 * 1024);
  std::string many;
  for (int i = 0; i < kRequests; ++i) many += get(i % 2 == 0 ? "/test1" : "/test2");
  std::thread sender([&client, &many] { client.Send(many); });
  int answered = 0;
  for (; answered < kRequests; ++answered) {
    const Answer answer = client.Read();
    if (answer.body !=
        (answered % 2 == 0 ? "localhost:3001/test1 OK\n" : "localhost:3001/test2 OK\n")) {
      break;
    }
  }
  sender.join();
  EXPECT_EQ(answered, kRequests);
}

TEST_F(BackEndTest, AClientThatLeavesUnreadAnswersDoesNotStopTheBackEnd) {
  {
    Client client(port_);
    std::string many;
    for (int i = 0; i < 20000; ++i) many += get("/test1");
    client.Send(many);
  }
  Client client(port_);
  client.Send(get("/"));
  EXPECT_EQ(client.Read().body, "localhost:3001/ OK\n");
}

TEST_F(BackEndTest, ServesIPv6Loopback) {
  const int probe = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 loopback{};
  loopback.sin6_family = AF_INET6;
  loopback.sin6_addr = in6addr_loopback;
  const bool hasIPv6 =
      probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) == 0;
  if (probe >= 0) close(probe);
  if (!hasIPv6) GTEST_SKIP() << "this host has no IPv6 loopback";
  Client client(port_, true);
  client.Send(get("/test1", "[::1]:3001"));
  EXPECT_EQ(client.Read().body, "[::1]:3001/test1 OK\n");
}

TEST(BackEndStartTest, ATakenPortIsLoggedAndTheOtherBackEndServes) {
  const int taken = socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  const int dualStack = 0;
  setsockopt(taken, IPPROTO_IPV6, IPV6_V6ONLY, &dualStack, sizeof dualStack);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t size = sizeof any;
  getsockname(taken, reinterpret_cast<sockaddr*>(&any), &size);
  const std::string port = std::to_string(ntohs(any.sin6_port));

  int other = -1;
  int refused = 0;
  const std::string log = testsupport::CaptureStderr([&] {
    other = startBackEnd();
    refused = startBackEnd(std::stoi(port));
  });
  close(taken);
  const std::string error = "listen tcp :" + port + ": bind: address already in use\n";

  EXPECT_EQ(refused, -1);
  EXPECT_THAT(log, HasSubstr(" Test server is running at http://" + GetIP() + ":" + port + "\n"));
  EXPECT_THAT(log, HasSubstr(" " + error));
  EXPECT_LT(log.find("running at http://" + GetIP() + ":" + port), log.find(error));
  ASSERT_GT(other, 0);
  Client client(other);
  client.Send(get("/test2"));
  EXPECT_EQ(client.Read().body, "localhost:3001/test2 OK\n");
}

TEST(BackEndStartTest, PortsOutsideTheTCPRangeAreLogged) {
  for (const int port : {-1, 65536, 70000}) {
    SCOPED_TRACE(port);
    const std::string log =
        testsupport::CaptureStderr([port] { EXPECT_EQ(startBackEnd(port), -1); });
    const std::string error = "listen tcp :" + std::to_string(port) + ": invalid port\n";
    EXPECT_THAT(log, HasSubstr(" " + error));
    EXPECT_THAT(log, HasSubstr("running at http://" + GetIP() + ":" + std::to_string(port) + "\n"));
  }
}

// With no descriptor left for accept, the back end pauses and tries again instead of ending.
TEST(BackEndStartTest, RunningOutOfDescriptorsOnlyPausesAccepting) {
  const int port = startBackEnd();
  ASSERT_GT(port, 0);
  // The sanitizers check a virtual call's type on its first use with the help of a pipe, which
  // they cannot make without a spare descriptor. Serving one request (on a connection that stays
  // open, so that no descriptor comes free) and wording one system error run those checks first.
  Client served(port);
  served.Send(get("/"));
  served.Read();
  std::system_category().message(EMFILE);
  testsupport::OutputCapture capture(STDERR_FILENO);
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  timeval wait{.tv_sec = 10, .tv_usec = 0};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const int lowestFree = dup(STDIN_FILENO);
  close(lowestFree);
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit exhausted = saved;
  exhausted.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &exhausted), 0);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int connected = connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const std::string log = capture.WaitFor("; retrying in ", std::chrono::seconds(10));
  setrlimit(RLIMIT_NOFILE, &saved);

  ASSERT_EQ(connected, 0);
  EXPECT_THAT(log,
              testing::ContainsRegex("accept tcp (\\[::\\]|0\\.0\\.0\\.0):" + std::to_string(port) +
                                     ": accept4: too many open files; retrying in [0-9]+ms\n"));
  const std::string request = get("/test1");
  ASSERT_EQ(send(client, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  std::string answer;
  char chunk[4096];
  while (!answer.ends_with("OK\n")) {
    const ssize_t n = recv(client, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  close(client);
  EXPECT_THAT(answer, testing::EndsWith("\r\n\r\nlocalhost:3001/test1 OK\n"));
}

}  // namespace
}  // namespace appkit
