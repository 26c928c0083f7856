#include "http/request_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace appkit {
namespace {

constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr std::string_view kGet = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";

// Whether a stream holds part of a request, and whether it closes, after the pieces it was
// handed; an idle stream that does not close can be replaced by a new one.
TEST(RequestStreamTest, IdleOnlyWhenEveryRequestIsComplete) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    bool idle;
    bool closing;
  };
  const std::string get(kGet);
  const Case cases[] = {
      {"new", {}, true, false},
      {"one request", {get}, true, false},
      {"a head cut in two", {"GET / HTTP/1.1\r\nHo", "st: a\r\n\r\n"}, true, false},
      {"half a head", {"GET / HTTP/1.1\r\nHost: a\r\n"}, false, false},
      {"two requests", {get + get}, true, false},
      {"a second request begun", {get + "GET /"}, false, false},
      {"a body under way",
       {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nab"},
       false,
       false},
      {"a body complete",
       {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nab"},
       true,
       false},
      {"a last request", {"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"}, true, true},
      {"bytes after the last request",
       {"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\nGET /"},
       false,
       true},
      {"a refused head", {"BAD\r\n\r\n"}, false, true},
      // A chunk line or trailer held back for its end is bounded and must end in CRLF.
      {"a chunk line cut in two",
       {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5;a", "=b\r\nabc"},
       false,
       false},
      {"a chunk line ended by a bare LF",
       {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\nab"},
       false,
       true},
      {"a bare LF inside a quoted chunk extension",
       {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5;a=\"x\ny\"\r\nab"},
       false,
       true},
      {"a bare LF inside the last chunk's extension",
       {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0;a=\"\n\"\r\n\r\n"},
       false,
       true},
      {"a NUL inside a quoted chunk extension",
       {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5;a=\"" +
        std::string(1, '\0') + "\"\r\nab"},
       false,
       true},
      {"a control byte escaped inside a quoted chunk extension",
       {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0;a=\"\\\x7f\"\r\n\r\n"},
       false,
       true},
      {"a byte above ASCII inside a quoted chunk extension",
       {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0;a=\"\xe9\t\"\r\n\r\n"},
       true,
       false},
      {"a bare LF after chunk data, cut off from it",
       {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab", "\n"},
       false,
       true},
      {"a trailer line ended by a bare LF",
       {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: 1\n"},
       false,
       true},
      {"a chunk line over the head limit",
       {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5;a=",
        std::string(RequestStream::kHeadLimit, 'b')},
       false,
       true},
      {"a trailer over the head limit",
       {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: ",
        std::string(RequestStream::kHeadLimit / 2, 'b'),
        std::string(RequestStream::kHeadLimit / 2, 'b')},
       false,
       true},
      // Skipped empty lines count towards their bound until a request line comes.
      {"an empty line before a request", {get + "\r\n"}, false, false},
      {"an empty line, then a request", {"\r\n", get}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestStream stream;
    AnswerScratch scratch;
    std::string out;
    for (const std::string& piece : c.pieces) stream.consume(piece, kDate, scratch, out);
    EXPECT_EQ(stream.idle(), c.idle);
    EXPECT_EQ(stream.closing(), c.closing);
  }
}

}  // namespace
}  // namespace appkit
