#include "appkit/get_ip.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "testsupport/output_capture.h"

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

TEST(GetIPTest, ReturnsThePrefixWhenNoAddressHasIt) {
  EXPECT_EQ(GetIP("x."), "x.");
  EXPECT_EQ(GetIP(), GetIP("192.168.")) << "the default prefix";
}

// With the whole of one of the host's addresses as the prefix, that address is the answer: the
// one outcome that shows the host's own list is read. Skipped on a host with no such address.
TEST(GetIPTest, ReturnsTheHostsFirstAddressThatHasThePrefix) {
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  std::string first;
  for (const ifaddrs* entry = list; entry != nullptr && first.empty(); entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
        entry->ifa_netmask == nullptr) {
      continue;
    }
    char text[INET_ADDRSTRLEN];
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
    if (!std::string_view(text).starts_with("127.")) first = text;
  }
  freeifaddrs(list);
  if (first.empty()) GTEST_SKIP() << "this host has no IPv4 address but loopback";
  EXPECT_EQ(GetIP(first), first);
}

// Listing the addresses needs a socket; with no descriptor left to open, the listing fails.
TEST(GetIPTest, FailureToListPrintsOneLineAndReturnsEmptyText) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::string ip = "not called";
  const std::string printed = testsupport::CaptureStdout([&] {
    rlimit none = saved;
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    ip = GetIP();
    // Restored before the capture ends, which needs descriptors again.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  });
  EXPECT_EQ(ip, "");
  EXPECT_THAT(printed, testing::MatchesRegex("Error getting interface addresses: [^\n]+\n"));
}

}  // namespace
}  // namespace appkit
