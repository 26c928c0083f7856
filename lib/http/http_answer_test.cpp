/*
 * Checks HTTP answers byte for byte, from the status line to the end of the body, and the text of
 * the Date header. A request head goes to AppendAnswer, which adds the answer to a string and
 * returns whether the connection stays open; a refusal reason goes to AppendRefusal together with
 * the method. Both take the date as an argument, so the wanted text does not depend on the clock.
 * Both append, so a test has to account for what the string already holds.
 */
#include "http/http_answer.h"

#include <gtest/gtest.h>

#include <string>

namespace appkit {
namespace {

// The wanted strings spell this date out again, so a change here has to be made in them too. It is
// also the text expected for time 784111777 in the date test below.
constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

// The 400 rows leave keepAlive at its default and still want a close, whereas the CONNECT row gets
// a 404 and stays open: a bad request ends the connection, an unknown route does not.
TEST(HTTPAnswerTest, WritesWholeAnswers) {
  struct Case {
    std::string name;
    // Rows set just the members that matter to them and the rest keep RequestHead's defaults, so a
    // changed default can alter what a row tests. A version of 10 means HTTP/1.0.
    RequestHead request;
    std::string want;
    // Has to agree with want: false goes with "Connection: close", true with no Connection header
    // or, in the HTTP/1.0 row, with "keep-alive".
    bool keepOpen;
  };
  // Content-Length counts the final newline: "localhost:3001" is 14 bytes, "/" 1 and " OK\n" 4,
  // which makes 19. The HEAD row wants 11, the size of "h/test2 OK\n", though no body follows.
  const Case cases[] = {
      {"route",
       {.method = "GET", .target = "/", .hostFields = 1, .host = "localhost:3001"},
       "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 19\r\n\r\n"
       "localhost:3001/ OK\n",
       true},
      {"HEAD keeps the length",
       {.method = "HEAD", .target = "/test2", .hostFields = 1, .host = "h"},
       "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 11\r\n\r\n",
       true},
      {"not found",
       {.method = "GET", .target = "/x", .hostFields = 1, .host = "h", .keepAlive = false},
       "HTTP/1.1 404 Not Found\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
       "Content-Length: 19\r\nConnection: close\r\n\r\n404 page not found\n",
       false},
      {"redirect",
       {.method = "GET", .target = "//test1?a", .version = 10, .keepAlive = false},
       "HTTP/1.1 301 Moved Permanently\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Location: /test1?a\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       false},
      {"absolute form without a host",
       {.method = "GET", .target = "http:///test1", .hostFields = 1, .host = "h"},
       "HTTP/1.1 400 Bad Request\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 16\r\n"
       "Connection: close\r\n\r\n400 Bad Request\n",
       false},
      {"HTTP/1.0 keep-alive",
       {.method = "OPTIONS", .target = "*", .version = 10},
       "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 0\r\n"
       "Connection: keep-alive\r\n\r\n",
       true},
      {"bad host",
       {.method = "GET", .target = "/", .hostFields = 1, .host = "a b"},
       "HTTP/1.1 400 Bad Request\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 16\r\n"
       "Connection: close\r\n\r\n400 Bad Request\n",
       false},
      {"an empty Host in HTTP/1.1",
       {.method = "GET", .target = "/test1", .hostFields = 1, .host = ""},
       "HTTP/1.1 400 Bad Request\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 16\r\n"
       "Connection: close\r\n\r\n400 Bad Request\n",
       false},
      {"an empty Host in HTTP/1.0 names no host",
       {.method = "GET", .target = "/test1", .version = 10, .hostFields = 1, .keepAlive = false},
       "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 10\r\n"
       "Connection: close\r\n\r\n/test1 OK\n",
       false},
      {"* with a method other than OPTIONS",
       {.method = "GET", .target = "*", .hostFields = 1, .host = "h"},
       "HTTP/1.1 400 Bad Request\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 16\r\n"
       "Connection: close\r\n\r\n400 Bad Request\n",
       false},
      {"a fragment in the target",
       {.method = "GET", .target = "/test1#a", .hostFields = 1, .host = "h"},
       "HTTP/1.1 400 Bad Request\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 16\r\n"
       "Connection: close\r\n\r\n400 Bad Request\n",
       false},
      {"CONNECT to an authority, which names no route",
       {.method = "CONNECT",
        .target = "example.com:443",
        .hostFields = 1,
        .host = "example.com:443"},
       "HTTP/1.1 404 Not Found\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
       "Content-Length: 19\r\n\r\n404 page not found\n",
       true},
      {"an authority alone outside CONNECT",
       {.method = "GET", .target = "example.com:443", .hostFields = 1, .host = "h"},
       "HTTP/1.1 400 Bad Request\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 16\r\n"
       "Connection: close\r\n\r\n400 Bad Request\n",
       false},
      {"HEAD refused without a body",
       {.method = "HEAD", .target = "/%zz", .hostFields = 1, .host = "h"},
       "HTTP/1.1 400 Bad Request\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 16\r\n"
       "Connection: close\r\n\r\n",
       false},
  };
  // Shared by all rows on purpose, so that anything left from one answer would show up in the
  // next.
  AnswerScratch scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Text already in the string has to survive, which proves that the answer is appended and does
    // not replace it.
    std::string out = "before|";
    EXPECT_EQ(AppendAnswer(c.request, kDate, scratch, out), c.keepOpen);
    EXPECT_EQ(out, "before|" + c.want);
  }
}

TEST(HTTPAnswerTest, RefusalsCloseWithTheirStatus) {
  struct Case {
    RefusedHead refusal;
    // Serves twice: after "HTTP/1.1 " it is the status line, and with a newline added it is the
    // body.
    std::string statusAndBody;
  };
  const Case cases[] = {
      {RefusedHead::kMalformed, "400 Bad Request"},
      {RefusedHead::kLineTooLong, "414 URI Too Long"},
      {RefusedHead::kTooLarge, "431 Request Header Fields Too Large"},
      {RefusedHead::kNotImplemented, "501 Not Implemented"},
      {RefusedHead::kVersionNotSupported, "505 HTTP Version Not Supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statusAndBody);
    // The 1 added to the size is the body's newline: "400 Bad Request" has 15 characters, so the
    // header says 16.
    const std::string head = "HTTP/1.1 " + c.statusAndBody +
                             "\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                             "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                             std::to_string(c.statusAndBody.size() + 1) +
                             "\r\nConnection: close\r\n\r\n";
    std::string out;
    AppendRefusal(c.refusal, "GET", kDate, out);
    EXPECT_EQ(out, head + c.statusAndBody + "\n");
    // A method not yet known, as when the request line itself is refused, gets the body too.
    out.clear();
    AppendRefusal(c.refusal, "", kDate, out);
    EXPECT_EQ(out, head + c.statusAndBody + "\n");
    // AppendRefusal adds to the string, so without this the previous refusal would stand before
    // the new one.
    out.clear();
    AppendRefusal(c.refusal, "HEAD", kDate, out);
    // A HEAD refusal stops after the blank line, but its Content-Length still gives the size of
    // the body left out.
    EXPECT_EQ(out, head);
  }
}

TEST(HTTPAnswerTest, FormatsDatesAsIMFFixdate) {
  struct Case {
    std::time_t time;
    std::string want;
  };
  // Covers the epoch, a leap day in a century year (2000 is divisible by 400) and a time above
  // 2147483647, which does not fit a signed 32-bit count of seconds.
  const Case cases[] = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const HTTPDate date = FormatHTTPDate(c.time);
    // Takes the array's full size, so HTTPDate has to hold exactly the 29 characters, with no
    // terminator counted.
    EXPECT_EQ(std::string(date.data(), date.size()), c.want);
  }
}

}  // namespace
}  // namespace appkit
