/*
 * Tests how a request's version, transfer codings, Expect and Connection values are read. The list
 * tests lean on the same reader of comma-separated values, so they repeat its edge cases: empty
 * elements, quoted commas and stray bytes.
 */
#include "http/request_framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace appkit {
namespace {

TEST(ReadLineVersionTest, ReadsTheVersionAtTheLineEnd) {
  struct Case {
    std::string line;
    LineVersion want;
  };
  // The version is the last nine characters, space included. "GET / HTTP/1.10" therefore ends in
  // "HTTP/1.10", which lacks the leading space, and is malformed. A bare " HTTP/1.1" passes
  // because the method and target are not checked.
  const Case cases[] = {
      {"GET / HTTP/1.1", LineVersion::kHTTP11},
      {"GET / HTTP/1.0", LineVersion::kHTTP10},
      {"GET / HTTP/1.2", LineVersion::kLaterMinor},
      {"GET / HTTP/1.9", LineVersion::kLaterMinor},
      {"GET / HTTP/2.0", LineVersion::kUnsupported},
      {"GET / HTTP/3.1", LineVersion::kUnsupported},
      {"PRI * HTTP/2.0", LineVersion::kMalformed},
      {"PRI * HTTP/3.0", LineVersion::kUnsupported},
      {"GET / HTTP/0.9", LineVersion::kMalformed},
      {"GET / HTTP/1.10", LineVersion::kMalformed},
      {"GET / HTTP/11", LineVersion::kMalformed},
      {"GET / http/1.1", LineVersion::kMalformed},
      {"GET /", LineVersion::kMalformed},
      {"GET / HTTP/1.1 ", LineVersion::kMalformed},
      {"GET /\tHTTP/1.1", LineVersion::kMalformed},
      {" HTTP/1.1", LineVersion::kHTTP11},
      {"", LineVersion::kMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ReadLineVersion(c.line), c.want);
  }
}

TEST(TransferCodingsTest, ChunkedAloneIsTheOnlyFramingServed) {
  using Verdict = TransferCodings::Verdict;
  struct Case {
    // One string for each Transfer-Encoding field, in order of arrival. An empty vector means no
    // field at all and gives kNone, while a single empty string is a field without codings and
    // gives kMalformed.
    std::vector<std::string> fields;
    Verdict want;
  };
  // Splitting a list over two fields must not change the verdict: "gzip, chunked" and "gzip" then
  // "chunked" both give kNotImplemented. The comma in "b,c" is inside quotes and ends no element.
  const Case cases[] = {
      {{}, Verdict::kNone},
      {{"chunked"}, Verdict::kChunked},
      {{"Chunked"}, Verdict::kChunked},
      {{"chunked ,"}, Verdict::kChunked},
      {{", chunked"}, Verdict::kChunked},
      {{" ,, chunked ,\t,"}, Verdict::kChunked},
      {{"", "chunked"}, Verdict::kChunked},
      {{"gzip, chunked"}, Verdict::kNotImplemented},
      {{"gzip", "chunked"}, Verdict::kNotImplemented},
      {{"chunked;q=1"}, Verdict::kNotImplemented},
      {{"chunked ; a = \"b,c\""}, Verdict::kNotImplemented},
      {{R"(x;a="q\"" , chunked)"}, Verdict::kNotImplemented},
      {{"gzip"}, Verdict::kMalformed},
      {{"chunked, gzip"}, Verdict::kMalformed},
      {{"chunked", "gzip"}, Verdict::kMalformed},
      {{"chunked, chunked"}, Verdict::kMalformed},
      {{"chunked", "chunked"}, Verdict::kMalformed},
      {{""}, Verdict::kMalformed},
      {{","}, Verdict::kMalformed},
      {{"chunked chunked"}, Verdict::kMalformed},
      {{"chunked;"}, Verdict::kMalformed},
      {{"chunked;q"}, Verdict::kMalformed},
      {{"chunked;q="}, Verdict::kMalformed},
      {{"chunked;q=\"open"}, Verdict::kMalformed},
      {{"chunked/1"}, Verdict::kMalformed},
      {{"\"chunked\""}, Verdict::kMalformed},
      {{"chunked\x01"}, Verdict::kMalformed},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& field : c.fields) trace += "[" + field + "]";
    SCOPED_TRACE(trace);
    // Made anew for each row, since the flags set by add are never reset.
    TransferCodings codings;
    for (const std::string& field : c.fields) codings.add(field);
    EXPECT_EQ(codings.verdict(), c.want);
  }
}

TEST(ExpectsContinueTest, FindsTheExpectationInTheList) {
  struct Case {
    std::string value;
    bool want;
  };
  // An "@" starts no token, so the search stops there and the valid element after it is not found.
  // "100-continue=1" fails because the name has to stand alone.
  const Case cases[] = {
      {"100-continue", true},
      {"100-Continue", true},
      {" 100-continue ", true},
      {"foo, 100-continue", true},
      {"a=\"1,2\";b, 100-continue", true},
      {"", false},
      {"100-continued", false},
      {"100-continue=1", false},
      {"101-continue", false},
      {"@, 100-continue", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ExpectsContinue(c.value), c.want);
  }
}

TEST(ConnectionClosesTest, FindsTheCloseOptionInTheList) {
  struct Case {
    std::string value;
    bool want;
  };
  // Whole tokens are compared, and a hyphen belongs to a token, so "x-close" does not count as
  // "close".
  const Case cases[] = {
      {"close", true},       {"Close", true},      {"keep-alive, close", true},
      {"TE,CLOSE", true},    {" , close ,", true}, {"", false},
      {"keep-alive", false}, {"closed", false},    {"x-close", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ConnectionCloses(c.value), c.want);
  }
}

}  // namespace
}  // namespace appkit
