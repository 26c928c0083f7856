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
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "appkit/get_ip.h"
#include "httpserver/per_loop_test.h"
#include "testsupport/http_client.h"
#include "testsupport/output_capture.h"

namespace appkit {
namespace {

using testing::HasSubstr;
using testsupport::HttpAnswer;
using testsupport::HttpClient;

std::string get(std::string_view target, std::string_view host = "localhost:3001") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n";
}

using BackEndTest = SharedBackEndTest;

INSTANTIATE_TEST_SUITE_P(Loops, BackEndTest, kEachLoop, LoopName);

TEST_P(BackEndTest, RoutesAnswerTheHostAndSuffixForAnyMethod) {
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
  HttpClient client(port_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    ASSERT_TRUE(client.Send(c.request));
    const HttpAnswer answer = client.ReadAnswer();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer.Header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_TRUE(answer.Header("Date").has_value());
    EXPECT_EQ(answer.Header("Connection"), std::nullopt);
  }
}

TEST_P(BackEndTest, ContentTypeIsSniffedFromTheBody) {
  HttpClient client(port_);
  ASSERT_TRUE(client.Send(get("/", "BM.example")));
  const HttpAnswer answer = client.ReadAnswer();
  EXPECT_EQ(answer.body, "BM.example/ OK\n");
  EXPECT_EQ(answer.Header("Content-Type"), "image/bmp");
}

TEST_P(BackEndTest, HeadGetsTheHeadersOfGetAndNoBody) {
  HttpClient client(port_);
  ASSERT_TRUE(client.Send(get("/test2")));
  const HttpAnswer forGet = client.ReadAnswer();
  ASSERT_TRUE(client.Send("HEAD /test2 HTTP/1.1\r\nHost: localhost:3001\r\n\r\n"));
  const HttpAnswer forHead = client.ReadAnswer(true);
  EXPECT_EQ(forHead.status, 200);
  EXPECT_EQ(forHead.Header("Content-Length"), "24");
  EXPECT_EQ(forHead.Header("Content-Type"), forGet.Header("Content-Type"));
  // A body after the HEAD answer would be read here in place of the next answer.
  ASSERT_TRUE(client.Send("HEAD /nothing HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(client.ReadAnswer(true).status, 404);
  ASSERT_TRUE(client.Send(get("/")));
  EXPECT_EQ(client.ReadAnswer().body, "localhost:3001/ OK\n");
}

TEST_P(BackEndTest, OtherPathsAreNotFound) {
  HttpClient client(port_);
  for (const std::string target : {"/x", "/test3", "/test1/", "/TEST1", "/test1%2F", "/test"}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(client.Send(get(target)));
    const HttpAnswer answer = client.ReadAnswer();
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, "404 page not found\n");
    ASSERT_EQ(answer.headers.size(), 4u);
    EXPECT_EQ(answer.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(answer.Header("Content-Length"), "19");
    EXPECT_TRUE(answer.Header("Date").has_value());
  }
}

TEST_P(BackEndTest, UncleanPathsAreRedirectedWithTheirLocation) {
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
  HttpClient client(port_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    ASSERT_TRUE(client.Send(get(c.target)));
    const HttpAnswer answer = client.ReadAnswer();
    EXPECT_EQ(answer.status, 301);
    EXPECT_EQ(answer.Header("Location"), c.location);
    EXPECT_EQ(answer.Header("Content-Length"), "0");
    EXPECT_EQ(answer.body, "");
  }
}

TEST_P(BackEndTest, OptionsAsteriskIsAnEmpty200) {
  HttpClient client(port_);
  ASSERT_TRUE(client.Send("OPTIONS * HTTP/1.1\r\nHost: localhost:3001\r\n\r\n"));
  const HttpAnswer answer = client.ReadAnswer();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.Header("Content-Length"), "0");
  EXPECT_EQ(answer.Header("Content-Type"), std::nullopt);
}

TEST_P(BackEndTest, AbsoluteFormTargetNamesTheHost) {
  HttpClient client(port_);
  ASSERT_TRUE(client.Send("GET http://example.com:8080/test1 HTTP/1.1\r\nHost: other:1\r\n\r\n"));
  EXPECT_EQ(client.ReadAnswer().body, "example.com:8080/test1 OK\n");
}

TEST_P(BackEndTest, HTTP10WithoutHostHasAnEmptyHostAndCloses) {
  HttpClient client(port_);
  ASSERT_TRUE(client.Send("GET /test1 HTTP/1.0\r\n\r\n"));
  const HttpAnswer answer = client.ReadAnswer();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "/test1 OK\n");
  EXPECT_EQ(answer.Header("Connection"), "close");
  EXPECT_TRUE(client.ClosedByPeer());
}

TEST_P(BackEndTest, ConnectionHeaderDecidesWhetherTheConnectionStays) {
  {
    HttpClient client(port_);
    ASSERT_TRUE(client.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    const HttpAnswer answer = client.ReadAnswer();
    EXPECT_EQ(answer.Header("Connection"), "keep-alive");
    ASSERT_TRUE(client.Send("GET /test2 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    EXPECT_EQ(client.ReadAnswer().body, "/test2 OK\n");
  }
  HttpClient client(port_);
  // The request after the closing one is never answered.
  ASSERT_TRUE(client.Send(get("/test1") + "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n" +
                          get("/")));
  EXPECT_EQ(client.ReadAnswer().body, "localhost:3001/test1 OK\n");
  const HttpAnswer closing = client.ReadAnswer();
  EXPECT_EQ(closing.body, "h/ OK\n");
  EXPECT_EQ(closing.Header("Connection"), "close");
  EXPECT_TRUE(client.ClosedByPeer());
}

TEST_P(BackEndTest, AClosingBatchLargerThanTheSocketsHoldIsAnsweredWholeBeforeTheEnd) {
  // Megabytes of answers against a small receive buffer: the back end's sends stop and go on
  // while the client reads, and the last of them, which end the connection, wait their turn.
  constexpr int kRequests = 20000;
  std::string batch;
  for (int i = 1; i < kRequests; ++i) batch += get("/test1");
  batch += "GET /test2 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  HttpClient client(port_, {.receiveBuffer = 4096});
  // The back end stops reading while answers wait, so the client sends as it reads.
  std::thread sender([&client, &batch] { EXPECT_TRUE(client.Send(batch)); });
  for (int i = 1; i < kRequests; ++i) {
    const HttpAnswer answer = client.ReadAnswer();
    if (answer.body != "localhost:3001/test1 OK\n") {
      ADD_FAILURE() << "answer " << i << ": " << answer.body;
      break;
    }
  }
  sender.join();
  const HttpAnswer last = client.ReadAnswer();
  EXPECT_EQ(last.body, "h/test2 OK\n");
  EXPECT_EQ(last.Header("Connection"), "close");
  EXPECT_TRUE(client.ClosedByPeer());
}

TEST_P(BackEndTest, PipelinedRequestsWithBodiesAreAnsweredInOrder) {
  const std::string bigBody(3 << 20, 'x');
  std::string chunked = "POST /test2 HTTP/1.1\r\nHost: c\r\nTransfer-Encoding: chunked\r\n\r\n";
  chunked += "5\r\nhello\r\n10;ext=1\r\n0123456789abcdef\r\n100000\r\n" +
             std::string(1 << 20, 'y') + "\r\n0\r\nTrailer: yes\r\n\r\n";
  const std::string requests =
      "POST /test1 HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\nhello world" + chunked +
      "PUT / HTTP/1.1\r\nHost: b\r\nContent-Length: " + std::to_string(bigBody.size()) +
      "\r\n\r\n" + bigBody + "HEAD /test1 HTTP/1.1\r\nHost: d\r\n\r\n" + get("/x") + get("/");
  HttpClient client(port_);
  std::thread sender([&] { EXPECT_TRUE(client.Send(requests)); });
  EXPECT_EQ(client.ReadAnswer().body, "a/test1 OK\n");
  EXPECT_EQ(client.ReadAnswer().body, "c/test2 OK\n");
  EXPECT_EQ(client.ReadAnswer().body, "b/ OK\n");
  EXPECT_EQ(client.ReadAnswer(true).Header("Content-Length"), "11");
  EXPECT_EQ(client.ReadAnswer().status, 404);
  EXPECT_EQ(client.ReadAnswer().body, "localhost:3001/ OK\n");
  sender.join();
}

// A connection that stays silent at first, or between requests, waits in its worker's loop
// rather than being read once on arrival and forgotten.
TEST_P(BackEndTest, ClientsThatSpeakOnlyLaterAreAnswered) {
  HttpClient client(port_);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(client.Send(get("/test1", "late")));
  EXPECT_EQ(client.ReadAnswer().body, "late/test1 OK\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(client.Send(get("/test2", "later")));
  EXPECT_EQ(client.ReadAnswer().body, "later/test2 OK\n");
}

TEST_P(BackEndTest, RequestsSentByteByByteAreAnswered) {
  HttpClient client(port_);
  const std::string request =
      "POST /test1 HTTP/1.1\r\nHost: slow\r\nTransfer-Encoding: chunked"
      "\r\n\r\n3\r\nabc\r\n0\r\n\r\n" +
      get("/test2", "slow");
  for (const char c : request) ASSERT_TRUE(client.Send(std::string_view(&c, 1)));
  EXPECT_EQ(client.ReadAnswer().body, "slow/test1 OK\n");
  EXPECT_EQ(client.ReadAnswer().body, "slow/test2 OK\n");
}

TEST_P(BackEndTest, BadRequestsGet400AndTheConnectionCloses) {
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
    HttpClient client(port_);
    ASSERT_TRUE(client.Send(request + get("/")));
    const HttpAnswer answer = client.ReadAnswer();
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.Header("Connection"), "close");
    EXPECT_TRUE(client.ClosedByPeer());
  }
}

// Once the answer to a head is out, a broken body that arrives after it can only end the
// connection.
TEST_P(BackEndTest, ABrokenChunkedBodyEndsTheConnectionAfterItsAnswer) {
  HttpClient client(port_);
  ASSERT_TRUE(client.Send("POST /test1 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"));
  EXPECT_EQ(client.ReadAnswer().body, "h/test1 OK\n");
  ASSERT_TRUE(client.Send("zz\r\n" + get("/")));
  EXPECT_TRUE(client.ClosedByPeer());
}

// The limit holds for the header section as a whole, first field to blank line, however it
// arrives.
TEST_P(BackEndTest, HeaderSectionsOver64KiBGet431) {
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
    HttpClient client(port_);
    const std::size_t sendSize = c.sendSize == 0 ? head.size() : c.sendSize;
    for (std::size_t at = 0; at < head.size(); at += sendSize) {
      ASSERT_TRUE(client.Send(std::string_view(head).substr(at, sendSize)));
    }
    const HttpAnswer answer = client.ReadAnswer();
    EXPECT_EQ(answer.status, c.want);
    if (c.want == 431) {
      EXPECT_TRUE(client.ClosedByPeer());
    }
  }
}

// Far more answers than the socket holds: the back end stops reading while they wait, and goes
// on with the requests still unread once the client takes them.
TEST_P(BackEndTest, AnswersThatWaitForTheClientAreAllSentInOrder) {
  constexpr int kRequests = 100000;
  HttpClient client(port_, {.receiveBuffer = 16 * 1024});
  std::string many;
  for (int i = 0; i < kRequests; ++i) many += get(i % 2 == 0 ? "/test1" : "/test2");
  std::thread sender([&client, &many] { EXPECT_TRUE(client.Send(many)); });
  int answered = 0;
  for (; answered < kRequests; ++answered) {
    const HttpAnswer answer = client.ReadAnswer();
    if (answer.body !=
        (answered % 2 == 0 ? "localhost:3001/test1 OK\n" : "localhost:3001/test2 OK\n")) {
      break;
    }
  }
  sender.join();
  EXPECT_EQ(answered, kRequests);
}

TEST_P(BackEndTest, AClientThatLeavesUnreadAnswersDoesNotStopTheBackEnd) {
  {
    HttpClient client(port_);
    std::string many;
    for (int i = 0; i < 20000; ++i) many += get("/test1");
    ASSERT_TRUE(client.Send(many));
  }
  HttpClient client(port_);
  ASSERT_TRUE(client.Send(get("/")));
  EXPECT_EQ(client.ReadAnswer().body, "localhost:3001/ OK\n");
}

TEST_P(BackEndTest, ServesIPv6Loopback) {
  const int probe = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 loopback{};
  loopback.sin6_family = AF_INET6;
  loopback.sin6_addr = in6addr_loopback;
  const bool hasIPv6 =
      probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) == 0;
  if (probe >= 0) close(probe);
  if (!hasIPv6) GTEST_SKIP() << "this host has no IPv6 loopback";
  HttpClient client(port_, {.ipv6 = true});
  ASSERT_TRUE(client.Send(get("/test1", "[::1]:3001")));
  EXPECT_EQ(client.ReadAnswer().body, "[::1]:3001/test1 OK\n");
}

using BackEndStartTest = PerLoopTest;

INSTANTIATE_TEST_SUITE_P(Loops, BackEndStartTest, kEachLoop, LoopName);

TEST_P(BackEndStartTest, ATakenPortIsLoggedAndTheOtherBackEndServes) {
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
    other = StartBackEnd(Loop());
    refused = StartBackEnd(Loop(), std::stoi(port));
  });
  close(taken);
  const std::string error = "listen tcp :" + port + ": bind: address already in use\n";

  EXPECT_EQ(refused, -1);
  EXPECT_THAT(log, HasSubstr(" Test server is running at http://" + GetIP() + ":" + port + "\n"));
  EXPECT_THAT(log, HasSubstr(" " + error));
  EXPECT_LT(log.find("running at http://" + GetIP() + ":" + port), log.find(error));
  ASSERT_GT(other, 0);
  HttpClient client(other);
  ASSERT_TRUE(client.Send(get("/test2")));
  EXPECT_EQ(client.ReadAnswer().body, "localhost:3001/test2 OK\n");
}

TEST_P(BackEndStartTest, PortsOutsideTheTCPRangeAreLogged) {
  for (const int port : {-1, 65536, 70000}) {
    SCOPED_TRACE(port);
    const std::string log =
        testsupport::CaptureStderr([&] { EXPECT_EQ(StartBackEnd(Loop(), port), -1); });
    const std::string error = "listen tcp :" + std::to_string(port) + ": invalid port\n";
    EXPECT_THAT(log, HasSubstr(" " + error));
    EXPECT_THAT(log, HasSubstr("running at http://" + GetIP() + ":" + std::to_string(port) + "\n"));
  }
}

// With no descriptor left for accept, the back end pauses and tries again instead of ending.
TEST_P(BackEndStartTest, RunningOutOfDescriptorsOnlyPausesAccepting) {
  const int port = StartBackEnd(Loop());
  ASSERT_GT(port, 0);
  // The sanitizers check a virtual call's type on its first use with the help of a pipe, which
  // they cannot make without a spare descriptor. Serving one request (on a connection that stays
  // open, so that no descriptor comes free) and wording one system error run those checks first.
  HttpClient served(port);
  ASSERT_TRUE(served.Send(get("/")));
  ASSERT_EQ(served.ReadAnswer().status, 200);
  std::system_category().message(EMFILE);
  testsupport::OutputCapture capture(STDERR_FILENO);
  HttpClient client(port, {.connectLater = true});
  ASSERT_GE(client.Fd(), 0);
  const int lowestFree = dup(STDIN_FILENO);
  close(lowestFree);
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit exhausted = saved;
  exhausted.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &exhausted), 0);

  const bool connected = client.Connect();
  const std::string log = capture.WaitFor("; retrying in ", std::chrono::seconds(10));
  setrlimit(RLIMIT_NOFILE, &saved);

  ASSERT_TRUE(connected);
  EXPECT_THAT(log,
              testing::ContainsRegex("accept tcp (\\[::\\]|0\\.0\\.0\\.0):" + std::to_string(port) +
                                     ": accept4: too many open files; retrying in [0-9]+ms\n"));
  ASSERT_TRUE(client.Send(get("/test1")));
  EXPECT_THAT(client.ReadAnswer().text, testing::EndsWith("\r\n\r\nlocalhost:3001/test1 OK\n"));
}

// A ring whose completion queue is far smaller than what its connections complete in a turn:
// the kernel holds back the completions that do not fit and may refuse submissions until the
// worker takes them, and clients that send without reading fill the submission queue with sends
// that wait. The worker goes on serving every connection, in order.
TEST_P(BackEndStartTest, ACompletionQueueFarTooSmallForItsConnectionsOnlySlowsTheWorker) {
  const int port = StartBackEnd({.loop = GetParam(), .ringEntries = 1});
  ASSERT_GT(port, 0);
  constexpr int kClients = 200;
  constexpr int kRequests = 500;
  std::string requests;
  for (int i = 0; i < kRequests; ++i) requests += get(i % 2 == 0 ? "/test1" : "/test2");
  // Each connection is served once first, so that the kernel then receives for all of them at
  // once, into many buffers each.
  std::vector<HttpClient> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(port, testsupport::HttpClientOptions{.receiveBuffer = 4096});
    ASSERT_TRUE(clients.back().Send(get("/")));
    ASSERT_EQ(clients.back().ReadAnswer().status, 200);
  }
  for (HttpClient& client : clients) ASSERT_TRUE(client.Send(requests));
  HttpClient light(port);
  ASSERT_TRUE(light.Send(get("/", "light")));
  EXPECT_EQ(light.ReadAnswer().body, "light/ OK\n");
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    int answered = 0;
    for (; answered < kRequests; ++answered) {
      const HttpAnswer answer = clients[i].ReadAnswer();
      if (answer.body !=
          (answered % 2 == 0 ? "localhost:3001/test1 OK\n" : "localhost:3001/test2 OK\n")) {
        break;
      }
    }
    ASSERT_EQ(answered, kRequests);
  }
}

// Once the back end holds its budget's worth of unfinished heads, a connection whose head would
// take it further is refused with 431, while a client that holds little is served as ever; the
// budget is spent again once those holding it are gone.
TEST_P(BackEndStartTest, UnfinishedHeadsBeyondTheMemoryBudgetAreRefused) {
  constexpr std::size_t kBudget = std::size_t{2} << 20;
  const int port = StartBackEnd({.loop = GetParam(), .memoryBudget = kBudget});
  ASSERT_GT(port, 0);
  const std::string unfinished =
      "GET /test1 HTTP/1.1\r\nHost: h\r\nX-Fill: " + std::string(std::size_t{40} * 1024, 'f');
  constexpr int kClients = 200;
  std::vector<HttpClient> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(port);
    ASSERT_TRUE(clients.back().Send(unfinished));
  }
  HttpClient light(port);
  ASSERT_TRUE(light.Send(get("/", "light")));
  EXPECT_EQ(light.ReadAnswer().body, "light/ OK\n");
  int served = 0;
  int refused = 0;
  for (HttpClient& client : clients) {
    client.Send("\r\n\r\n");
    const int status = client.ReadAnswer().status;
    served += status == 200 ? 1 : 0;
    refused += status == 431 ? 1 : 0;
  }
  EXPECT_EQ(served + refused, kClients);
  EXPECT_GT(served, 0);
  // Each worker counts what it holds in steps of 64 KiB, and the workers look at the budget at
  // the same time, so the back end may hold up to 64 KiB and one more head more for each of its
  // workers.
  const std::size_t slack = std::thread::hardware_concurrency() * ((64 << 10) + unfinished.size());
  EXPECT_GE(refused, kClients - static_cast<int>((kBudget + slack) / unfinished.size()) - 1);
  // The back end learns of the closes as its workers get to them.
  clients.clear();
  int later = 0;
  for (int attempt = 0; attempt < 100 && later != 200; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    HttpClient client(port);
    client.Send(unfinished + "\r\n\r\n");
    later = client.ReadAnswer().status;
  }
  EXPECT_EQ(later, 200);
}

}  // namespace
}  // namespace appkit
