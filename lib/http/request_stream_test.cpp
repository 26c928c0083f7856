/*
 * Feeds raw HTTP bytes straight into a RequestStream, with no socket, and checks what the stream
 * reports afterwards. Each test walks tables of named cases, gives every run a new stream, scratch
 * and output string, and makes one consume call per piece, so where the bytes are cut is part of
 * what is tested. The first test looks at idle() and closing(); the other two reduce the output to
 * its status codes with statusesIn and compare those along with closing(). Nothing carries over
 * from one case to the next except the constant request texts.
 */
#include "http/request_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace appkit {
namespace {

// A fixed value, so that no run depends on the clock. No assertion reads it back: the tests look
// only at status codes, idle() and closing().
constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";
// The smallest HTTP/1.1 request here that gets a 200 and keeps the connection; Host is needed for
// that. As a string_view it cannot be joined to a std::string with + before C++26, hence the
// std::string copies made where cases are built.
constexpr std::string_view kGet = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";

// Whether a stream holds part of a request, and whether it closes, after the pieces it was
// handed; an idle stream that does not close can be replaced by a new one.
TEST(RequestStreamTest, IdleOnlyWhenEveryRequestIsComplete) {
  struct Case {
    std::string name;
    // Each piece is handed over in a consume call of its own, so a boundary between pieces stands
    // for a boundary between reads. An empty list leaves the stream as constructed.
    std::vector<std::string> pieces;
    // Independent of closing: a complete request with "Connection: close" leaves the stream both
    // idle and closing, while five more bytes after it leave it closing but not idle, as they stay
    // unused.
    bool idle;
    bool closing;
  };
  const std::string get(kGet);
  // The over-limit cases cross 65536 held bytes only with their last piece: "5;a=" and the fill
  // make 65540, and the trailer's "X: " and its two halves make at least 65539, where the first
  // half alone stays well below. In "a bare LF after chunk data, cut off from it" the LF is the
  // first byte held, so no CR can be seen before it and it counts as bare. The single empty line
  // after a request leaves no bytes over, yet the stream is not idle because its count of empty
  // lines is 1; the next request line sets it back to 0.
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
        std::string(RequestStream::kHeaderSectionLimit, 'b')},
       false,
       true},
      {"a trailer over the head limit",
       {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: ",
        std::string(RequestStream::kHeaderSectionLimit / 2, 'b'),
        std::string(RequestStream::kHeaderSectionLimit / 2, 'b')},
       false,
       true},
      // Skipped empty lines count towards their bound until a request line comes.
      {"an empty line before a request", {get + "\r\n"}, false, false},
      {"an empty line, then a request", {"\r\n", get}, true, false},
  };
  for (const Case& c : cases) {
    // EXPECT failures do not stop the loop, so the trace is what tells which case a failure
    // belongs to.
    SCOPED_TRACE(c.name);
    RequestStream stream;
    AnswerScratch scratch;
    std::string out;
    for (const std::string& piece : c.pieces) stream.consume(piece, kDate, scratch, out);
    EXPECT_EQ(stream.idle(), c.idle);
    EXPECT_EQ(stream.closing(), c.closing);
  }
}

// The status codes of the answers in out, in order ("100" for an interim answer).
std::vector<std::string> statusesIn(const std::string& out) {
  std::vector<std::string> statuses;
  // Finds answers by their status line, so the text "HTTP/1.1 " anywhere else in an answer would
  // be counted as one more. An HTTP/1.0 request is counted too, as its answer is expected to start
  // the same way.
  for (std::size_t at = out.find("HTTP/1.1 "); at != std::string::npos;
       at = out.find("HTTP/1.1 ", at + 1)) {
    // The searched text is 9 characters long, so the three digits of the code start at at + 9:
    // "HTTP/1.1 200" gives "200".
    statuses.push_back(out.substr(at + 9, 3));
  }
  return statuses;
}

// Ends with the empty line that closes the head, so whatever a case appends is read as the chunked
// body from its first byte.
const std::string kChunkedHead =
    "POST /test1 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";

// A chunked body broken within the bytes that came with its head is refused before anything is
// answered; the same bytes after the answer only end the connection.
TEST(RequestStreamTest, ChunkedFramingThatCameWithTheHeadIsCheckedBeforeTheAnswer) {
  struct Case {
    std::string name;
    std::string body;
  };
  // The size over 64 bits has 17 hex digits and is 2^64, one more than the largest size that fits.
  const Case broken[] = {
      {"no extension name", "5;\r\nhello\r\n0\r\n\r\n"},
      {"no extension name, last chunk", "0;\r\n\r\n"},
      {"a bad byte after the extension name", "5;bad[=x\r\nhello\r\n0\r\n\r\n"},
      {"an extension with no value after =", "5;a=\r\nhello\r\n0\r\n\r\n"},
      {"an underscore in the size", "1_0\r\n0123456789abcdef\r\n0\r\n\r\n"},
      {"a 0x prefix", "0x5\r\nhello\r\n0\r\n\r\n"},
      {"a plus sign", "+5\r\nhello\r\n0\r\n\r\n"},
      {"a minus sign", "-1\r\nh\r\n0\r\n\r\n"},
      {"a space after the size", "5 \r\nhello\r\n0\r\n\r\n"},
      {"a space before the size", " 5\r\nhello\r\n0\r\n\r\n"},
      {"no size", "\r\nhello\r\n0\r\n\r\n"},
      {"a size over 64 bits", "10000000000000000\r\nhello\r\n0\r\n\r\n"},
      {"no CRLF after the data", "5\r\nhello0\r\n\r\n"},
      {"data longer than its size", "5\r\nhello world\r\n0\r\n\r\n"},
      {"a control byte in an extension", "5;a\x01\r\nhello\r\n0\r\n\r\n"},
      {"a control byte in a quoted extension", "5;a=\"\x01\"\r\nhello\r\n0\r\n\r\n"},
      {"DEL in a quoted extension", "5;a=\"\x7f\"\r\nhello\r\n0\r\n\r\n"},
      {"a bare CR in an extension", "5;a\rb\r\nhello\r\n0\r\n\r\n"},
      {"a bare CR in a quoted extension", "5;a=\"\r\"\r\nhello\r\n0\r\n\r\n"},
      {"a bare CR as the chunk line's end", "5\rhello\r\n0\r\n\r\n"},
      {"a bare LF as the chunk line's end", "5\nhello\r\n0\r\n\r\n"},
      {"bare LFs as every line's end", "5\nhello\n0\n\n"},
      {"a bare LF after the data, nothing after it", "5\r\nhello\n"},
      {"a bare LF ending a trailer line", "0\r\nX: 1\n\r\n"},
      {"a bare CR in a trailer line", "0\r\nX: a\rb\r\n\r\n"},
      {"a trailer line with no colon", "0\r\nX\r\n\r\n"},
      {"a chunk line over the limit, not ended",
       "5;a=" + std::string(RequestStream::kHeaderSectionLimit, 'b')},
  };
  for (const Case& c : broken) {
    SCOPED_TRACE(c.name);
    // The same bytes are run both ways because the outcome depends on whether the answer is
    // already out: a refusal can still replace it in the first run, but not in the second.
    for (const bool withTheHead : {true, false}) {
      SCOPED_TRACE(withTheHead ? "with the head" : "after the answer");
      RequestStream stream;
      AnswerScratch scratch;
      std::string out;
      if (withTheHead) {
        // The valid request at the end is bait: if the broken body were skipped and parsing went
        // on, a second status would show up in out.
        stream.consume(kChunkedHead + c.body + std::string(kGet), kDate, scratch, out);
      } else {
        // The head completes here with no body byte after it, so this call already appends the
        // 200. The next call can then only end the connection.
        stream.consume(kChunkedHead, kDate, scratch, out);
        stream.consume(c.body + std::string(kGet), kDate, scratch, out);
      }
      // One element in either run: the 400 stands in place of the 200, never beside it, and the
      // trailing GET gets no answer.
      EXPECT_EQ(statusesIn(out), std::vector<std::string>{withTheHead ? "400" : "200"});
      EXPECT_TRUE(stream.closing());
    }
  }
  // Some of these bodies stop partway, so a 200 here means that nothing received so far is wrong,
  // not that the body is complete; idle() is therefore not checked. FFFFFFFFFFFFFFFF is 2^64 - 1,
  // which passes because consume sets the parser's body limit to that same value before each take.
  const Case valid[] = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n"},
      {"white space before the extension's ;", "5 \t;a=b\r\nhello\r\n0\r\n\r\n"},
      {"white space around =", "5;a = b;c\r\nhello\r\n0;d\t=\t\"e f\"\r\n\r\n"},
      {"a quoted extension value with an escape", "5;a=\"\\\"x\"\r\nhello\r\n0\r\n\r\n"},
      {"a byte above ASCII in a quoted extension", "5;a=\"\xe9\"\r\nhello\r\n0\r\n\r\n"},
      {"leading zeros and capital hex digits", "000A\r\n0123456789\r\n00\r\n\r\n"},
      {"the largest size that fits 64 bits", "FFFFFFFFFFFFFFFF\r\nhello"},
      {"a trailer", "0\r\nX: 1\r\nY: 2\r\n\r\n"},
      {"a chunk not yet whole", "5\r\nhel"},
      {"a chunk line not yet whole", "5;a=b"},
  };
  for (const Case& c : valid) {
    SCOPED_TRACE(c.name);
    RequestStream stream;
    AnswerScratch scratch;
    std::string out;
    stream.consume(kChunkedHead + c.body, kDate, scratch, out);
    EXPECT_EQ(statusesIn(out), std::vector<std::string>{"200"});
    EXPECT_FALSE(stream.closing());
  }
}

// The answers, by status, that the bytes handed over in pieces get, and whether the connection
// then closes.
TEST(RequestStreamTest, AnswersHeadsAndClosesAfterRefusals) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    // Lists every answer in order, so an interim "100" is an entry of its own before the final
    // status.
    std::vector<std::string> statuses;
    bool closing;
  };
  const std::string get(kGet);
  // Holds the head alone. Sent by itself it must get 100 and then 200; with body bytes in the same
  // piece the client is evidently not waiting, so the 100 is left out.
  const std::string expectChunked =
      "POST /test1 HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n"
      "\r\n";
  // The 16 bytes taken off are "GET /" (5) and " HTTP/1.1" with its CRLF (11), so the full line is
  // 5 + 8176 + 11 = 8192 bytes, exactly the limit. One more 'a' makes 8193 and a 414. The 404
  // expected at the limit shows that the line was accepted and its target looked up.
  const std::string lineFill(RequestStream::kRequestLineLimit - 16, 'a');
  // A head whose header section is exactly at the limit once the two CRLFs that end it follow.
  const std::string filled = "GET / HTTP/1.1\r\nHost: h\r\nX-Fill: " +
                             std::string(RequestStream::kHeaderSectionLimit - 21, 'f');
  std::string fields = "Host: h\r\n";
  // Starts at 1 because Host is already one field: X-1 to X-99 bring the total to 100, the limit,
  // and the extra "X: v" in a case below is the 101st.
  for (int i = 1; i < RequestStream::kFieldLimit; ++i)
    fields += "X-" + std::to_string(i) + ": v\r\n";
  // In the case cut before its line end, the first piece is 8181 bytes and is kept; 11 more reach
  // 8192 with no LF, which is enough to refuse. The later-version case cuts filled at 14, the
  // length of "GET / HTTP/1.1", to put another version before the same CRLF and fields; that line
  // reaches the parser separately, so the case checks that its size is still counted. The HTTP/1.0
  // requests get 200 and still close, as they do not ask to be kept alive.
  const Case cases[] = {
      // A chunked body and the next request in one piece.
      {"pipelined after a chunked body",
       {kChunkedHead + "3\r\nabc\r\n0\r\n\r\n" + get},
       {"200", "200"},
       false},
      {"pipelined after a broken chunked body",
       {kChunkedHead + "3\r\nabcd\r\n0\r\n\r\n" + get},
       {"400"},
       true},
      {"a body still under way, then broken",
       {kChunkedHead + "5\r\nhel", "loXX\r\n" + get},
       {"200"},
       true},
      {"a body still under way, then whole",
       {kChunkedHead + "5\r\nhel", "lo\r\n0\r\n\r\n" + get},
       {"200", "200"},
       false},
      {"a Connection field in the trailer plays no part",
       {kChunkedHead + "0\r\nConnection: close\r\n\r\n" + get},
       {"200", "200"},
       false},
      {"continue before a body yet to come", {expectChunked}, {"100", "200"}, false},
      {"no continue once the body has come", {expectChunked + "0\r\n\r\n"}, {"200"}, false},
      {"no continue before a broken body", {expectChunked + "0x\r\n\r\n"}, {"400"}, true},
      // Request targets
      {"a fragment", {"GET /test1#frag HTTP/1.1\r\nHost: h\r\n\r\n"}, {"400"}, true},
      {"UTF-8 in the path", {"GET /caf\xc3\xa9 HTTP/1.1\r\nHost: h\r\n\r\n"}, {"400"}, true},
      {"an overlong slash", {"GET /\xc0\xaf HTTP/1.1\r\nHost: h\r\n\r\n"}, {"400"}, true},
      {"a byte above ASCII in the query",
       {"GET /?\xff HTTP/1.1\r\nHost: h\r\n\r\n"},
       {"400"},
       true},
      {"GET *", {"GET * HTTP/1.1\r\nHost: h\r\n\r\n"}, {"400"}, true},
      {"OPTIONS *", {"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n"}, {"200"}, false},
      // Host
      {"an empty Host in HTTP/1.1", {"GET /test1 HTTP/1.1\r\nHost: \r\n\r\n"}, {"400"}, true},
      {"an empty Host in HTTP/1.0", {"GET /test1 HTTP/1.0\r\nHost: \r\n\r\n"}, {"200"}, true},
      {"no Host in HTTP/1.0", {"GET /test1 HTTP/1.0\r\n\r\n"}, {"200"}, true},
      // Content-Length lists
      {"a list of lengths",
       {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5, 5\r\n\r\nhello"},
       {"400"},
       true},
      {"a length in two fields",
       {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello"},
       {"400"},
       true},
      // Limits, in one piece and cut in two
      {"a request line at its limit",
       {"GET /" + lineFill + " HTTP/1.1\r\nHost: h\r\n\r\n"},
       {"404"},
       false},
      {"a request line over its limit",
       {"GET /" + lineFill + "a HTTP/1.1\r\nHost: h\r\n\r\n"},
       {"414"},
       true},
      // 8192 bytes and no line end yet: the line is longer than 8 KiB however it ends.
      {"a request line over its limit, not ended",
       {"GET /" + lineFill, std::string(11, 'a')},
       {"414"},
       true},
      {"a header section at its limit", {filled + "\r\n\r\n"}, {"200"}, false},
      {"a header section at its limit, cut in two", {filled, "\r\n\r\n"}, {"200"}, false},
      {"a header section over its limit", {filled + "f\r\n\r\n"}, {"431"}, true},
      {"a header section over its limit, cut in two", {filled, "f\r\n\r\n"}, {"431"}, true},
      {"a later version's header section over its limit",
       {"GET / HTTP/1.2" + filled.substr(14) + "f\r\n\r\n"},
       {"431"},
       true},
      {"as many fields as the limit", {"GET / HTTP/1.1\r\n" + fields + "\r\n"}, {"200"}, false},
      {"a field more than the limit",
       {"GET / HTTP/1.1\r\n" + fields + "X: v\r\n\r\n"},
       {"431"},
       true},
      {"a trailer does not count towards the fields",
       {kChunkedHead + "0\r\n" + fields + fields + "\r\n"},
       {"200"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestStream stream;
    AnswerScratch scratch;
    std::string out;
    for (const std::string& piece : c.pieces) stream.consume(piece, kDate, scratch, out);
    // Compares the whole list, so a missing, extra or misplaced answer fails the case as much as a
    // wrong code does.
    EXPECT_EQ(statusesIn(out), c.statuses);
    EXPECT_EQ(stream.closing(), c.closing);
  }
}

}  // namespace
}  // namespace appkit
