#include "httpserver/worker.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "httpserver/per_loop_test.h"
#include "testsupport/http_client.h"

namespace appkit {
namespace {

// Loopback is a listening socket on a free loopback port, which accepts one client at a time.
class Loopback {
 public:
  Loopback() {
    listening_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(bind(listening_, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(listen(listening_, 8), 0);
    getsockname(listening_, reinterpret_cast<sockaddr*>(&address), &size);
    address_ = address;
  }
  ~Loopback() { close(listening_); }
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;

  // Port is the port it listens on.
  int Port() const { return ntohs(address_.sin_port); }

  // Accept returns the server side of the next client's connection, non-blocking as a worker
  // takes it.
  int Accept() const {
    const int accepted = accept4(listening_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    EXPECT_GE(accepted, 0);
    return accepted;
  }

 private:
  int listening_;
  sockaddr_in address_{};
};

// eventually polls until the worker holds count connections, for at most ten seconds.
bool eventually(const ConnectionWorker& worker, int count) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (worker.connections() != count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

using ConnectionWorkerTest = PerLoopTest;

INSTANTIATE_TEST_SUITE_P(Loops, ConnectionWorkerTest, kEachLoop, LoopName);

TEST_P(ConnectionWorkerTest, CountsTheConnectionsItWasHandedUntilItClosesThem) {
  std::error_code error;
  const std::vector<ConnectionWorker> workers = ConnectionWorker::Start({0}, Loop(), error);
  ASSERT_FALSE(error) << error.message();
  ASSERT_EQ(workers.size(), 1U);
  const ConnectionWorker& worker = workers[0];
  EXPECT_EQ(worker.connections(), 0);

  const Loopback loopback;
  testsupport::HttpClient closing(loopback.Port());
  EXPECT_TRUE(closing.Connected());
  worker.Adopt(loopback.Accept());
  testsupport::HttpClient staying(loopback.Port());
  EXPECT_TRUE(staying.Connected());
  worker.Adopt(loopback.Accept());
  EXPECT_EQ(worker.connections(), 2);

  // The back end closes a connection whose client asked it to, once it has answered.
  ASSERT_TRUE(closing.Send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(closing.ReadToEnd().substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_TRUE(eventually(worker, 1));

  // A connection between requests stays counted until its client hangs up.
  ASSERT_TRUE(staying.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(staying.ReadAnswer().status, 200);
  EXPECT_EQ(worker.connections(), 1);
  staying.Close();
  EXPECT_TRUE(eventually(worker, 0));
}

}  // namespace
}  // namespace appkit
