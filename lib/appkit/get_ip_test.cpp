#include "appkit/get_ip.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace appkit {
namespace {

InterfaceAddress v4(const char* text) {
  std::string bytes(4, '\0');
  EXPECT_EQ(inet_pton(AF_INET, text, bytes.data()), 1) << text;
  return {bytes};
}

InterfaceAddress v6(const char* text) {
  std::string bytes(16, '\0');
  EXPECT_EQ(inet_pton(AF_INET6, text, bytes.data()), 1) << text;
  return {bytes};
}

InterfaceAddress withoutMask(InterfaceAddress entry) {
  entry.hasNetmask = false;
  return entry;
}

TEST(ChooseIPTest, PicksTheFirstNonLoopbackIPv4AddressWithThePrefix) {
  struct Case {
    std::string name;
    std::vector<InterfaceAddress> entries;
    std::string prefix;
    std::string want;
  };
  const Case cases[] = {
      {"loopback and other ranges skipped",
       {v4("127.0.0.1"), v4("10.0.0.7"), v4("192.168.1.20")},
       "192.168.",
       "192.168.1.20"},
      {"first match wins", {v4("192.168.56.1"), v4("192.168.1.20")}, "192.168.", "192.168.56.1"},
      {"no match gives the prefix", {v4("127.0.0.1"), v4("10.0.0.7")}, "192.168.", "192.168."},
      {"other prefix", {v4("192.168.1.20"), v4("10.0.0.7")}, "10.", "10.0.0.7"},
      {"prefix is text, not a network",
       {v4("192.168.10.4"), v4("192.168.1.4")},
       "192.168.1",
       "192.168.10.4"},
      {"empty prefix takes the first non-loopback IPv4",
       {v6("fe80::1"), v4("127.0.0.1"), v4("172.17.0.2")},
       "",
       "172.17.0.2"},
      {"empty prefix and no candidate", {v4("127.0.0.1"), v6("::1")}, "", ""},
      {"IPv6 never chosen", {v6("fe80::1"), v6("2001:db8::1")}, "fe80", "fe80"},
      {"loopback never chosen", {v4("127.0.0.1"), v4("127.1.2.3")}, "127.", "127."},
      {"IPv4-mapped form counts", {v6("::1"), v6("::ffff:192.168.7.8")}, "192.168.", "192.168.7.8"},
      {"IPv4-mapped loopback skipped", {v6("::ffff:127.0.0.1")}, "", ""},
      {"entry without a mask skipped",
       {withoutMask(v4("192.168.9.9")), v4("192.168.1.20")},
       "192.168.",
       "192.168.1.20"},
      {"entry that is no IP address skipped",
       {InterfaceAddress{"\x01\x02\x03\x04\x05\x06", true}, v4("192.168.0.1")},
       "192.168.",
       "192.168.0.1"},
      {"written form without leading zeros", {v4("10.0.0.7")}, "10.0.0.7", "10.0.0.7"},
      {"empty list", {}, "192.168.", "192.168."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChooseIP(c.entries, c.prefix), c.want);
  }
}

TEST(GetIPTest, NeverReturnsALoopbackAddress) { EXPECT_EQ(GetIP("127."), "127."); }

TEST(GetIPTest, ReturnsAnAddressWithThePrefixOrThePrefixItself) {
  const std::string ip = GetIP();
  EXPECT_THAT(ip, testing::StartsWith("192.168."));
}

// Listing the addresses needs a socket; with no descriptor left to open, the listing fails.
TEST(GetIPTest, FailureToListPrintsOneLineAndReturnsEmptyText) {
  int output[2];
  ASSERT_EQ(pipe(output), 0);
  const int savedStdout = dup(STDOUT_FILENO);
  ASSERT_GE(savedStdout, 0);
  ASSERT_EQ(dup2(output[1], STDOUT_FILENO), STDOUT_FILENO);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);

  const std::string ip = GetIP();

  setrlimit(RLIMIT_NOFILE, &saved);
  dup2(savedStdout, STDOUT_FILENO);
  close(savedStdout);
  close(output[1]);
  std::string printed;
  char buffer[256];
  for (ssize_t n; (n = read(output[0], buffer, sizeof buffer)) > 0;) printed.append(buffer, n);
  close(output[0]);

  EXPECT_EQ(ip, "");
  EXPECT_THAT(printed, testing::MatchesRegex("Error getting interface addresses: [^\n]+\n"));
}

}  // namespace
}  // namespace appkit
