/*
 * Runs a table of accepted and refused hosts through IsValidHost; a mismatch is reported and the
 * loop goes on to the next case.
 */
#include "http/host_check.h"

#include <gtest/gtest.h>

#include <string>

namespace appkit {
namespace {

TEST(HostCheckTest, AcceptsOnlyHostAddressAndPortBytes) {
  struct Case {
    // Owns its bytes and length, so the case built with length 3 keeps its NUL and the "b" after
    // it.
    std::string host;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"localhost:3001", true},
      {"example.com", true},
      {"192.168.1.20:8080", true},
      {"[::1]:3001", true},
      {"[fe80::1%25eth0]", true},
      {"a-b_c~d!$&'()*+,;=", true},
      {"BMP.example", true},
      {"local host", false},
      {"host\t", false},
      {"a/b", false},
      {"a?b", false},
      {"a#b", false},
      {"user@host", false},
      {"<script>", false},
      {"\"quoted\"", false},
      {"h\xC3\xA9.example", false},
      {std::string("a\0b", 3), false},
      {"back\\slash", false},
      {"{brace}", false},
  };
  for (const Case& c : cases) {
    // All cases share one expectation, so the trace tells which host failed.
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsValidHost(c.host), c.valid);
  }
}

}  // namespace
}  // namespace appkit
