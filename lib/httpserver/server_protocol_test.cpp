// The back end's answers where clients and front ends meet the edges of HTTP/1.x framing, tried
// on real connections: each case's exact answers, then whether the connection is closed or still
// in step with the client.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "httpserver/per_loop_test.h"
#include "httpserver/server.h"
#include "testsupport/http_client.h"
#include "testsupport/temp_dir.h"

namespace appkit {
namespace {

// Stands for the Date header's value in the answers expected; received answers get it too.
const std::string kSomeDate(29, '*');
// Counts the line's own CRLF. The case at the limit sends "GET /" (5 bytes), 8176 letters, "
// HTTP/1.1" (9) and CRLF (2), 8192 in all, and gets a 404 as any unknown path does.
constexpr std::size_t kRequestLineLimit = std::size_t{8} * 1024;
// Counts every field line with its CRLF and also the empty line that ends the section. The same
// number serves as a filler length for the chunk extension and the trailer that run over the
// limit.
constexpr std::size_t kHeaderSectionLimit = std::size_t{64} * 1024;

// answer is the exact text of one answer: status line, Date, Content-Type and Content-Length
// when there is a body, Connection when given, then the body.
std::string answer(std::string_view status, std::string_view body, std::string_view connection) {
  // The text must match the back end's output byte for byte, field order included, since the tests
  // compare whole answers. The 29 asterisks are as long as a real HTTP date, so the size of this
  // text is also the number of bytes to read from the connection.
  std::string text = "HTTP/1.1 " + std::string(status) + "\r\nDate: " + kSomeDate + "\r\n";
  // An answer without a body names no type but still states "Content-Length: 0", so the client can
  // find its end.
  if (!body.empty()) text += "Content-Type: text/plain; charset=utf-8\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // An empty connection means that the field must be absent, which is what the tests expect of an
  // HTTP/1.1 answer that leaves the connection open.
  if (!connection.empty()) text += "Connection: " + std::string(connection) + "\r\n";
  return text + "\r\n" + std::string(body);
}

// The body is the request's host followed by its path and " OK", as in "h/test1 OK\n". A request
// that names no host gets "/test1 OK\n".
std::string served(std::string_view body, std::string_view connection = "") {
  return answer("200 OK", body, connection);
}

// A refusal repeats its status as the body, with a line feed added, and ends the connection. "414
// URI Too Long" has 16 characters, so its answer carries "Content-Length: 17" and "Connection:
// close".
std::string refused(std::string_view statusAndReason) {
  return answer(statusAndReason, std::string(statusAndReason) + "\n", "close");
}

// refusedHEAD is the answer to a HEAD request that is refused: a refusal's head without its body.
std::string refusedHEAD(std::string_view statusAndReason) {
  // Only the body is cut off, its length being the status text and one line feed. For "400 Bad
  // Request" that takes 16 bytes from the end and leaves "Content-Length: 16" in the head, the
  // length that a GET would have been given.
  const std::string whole = refused(statusAndReason);
  return whole.substr(0, whole.size() - statusAndReason.size() - 1);
}

// An interim answer: no Date, no other field, just the status line and the empty line. It is 25
// bytes long and is expected directly in front of the final answer.
const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The request sent on a connection that a case keeps, to show that it is still in step.
const std::string kProbe = "GET /test2 HTTP/1.1\r\nHost: probe\r\n\r\n";
// Built during static initialisation from kSomeDate, so it must stay below that definition: within
// one source file such objects are initialised from top to bottom. The host "probe" and the path
// /test2 differ from those of the cases, so a late answer to a case cannot pass for this one.
const std::string kProbeAnswer = served("probe/test2 OK\n");

// Each field in fields must bring its own CRLF, because the one added after them is the empty line
// that ends the header section. The default names a host since HTTP/1.1 requires one; cases that
// pass "" send no fields at all.
std::string request(std::string_view line, std::string_view fields = "Host: h\r\n",
                    std::string_view body = "") {
  return std::string(line) + "\r\n" + std::string(fields) + "\r\n" + std::string(body);
}

// The lines are sent in front of a request line. The cases fix the boundary: eight are skipped,
// the ninth makes the request a 400.
std::string emptyLines(int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) lines += "\r\n";
  return lines;
}

// withSomeDate is text with each Date value replaced by kSomeDate.
std::string withSomeDate(std::string text) {
  // The line break in the search text keeps the match to the start of a line, past the status
  // line. Searching on from at + 1 finds the Date of each further answer when several were read as
  // one text.
  for (std::size_t at = text.find("\r\nDate: "); at != std::string::npos;
       at = text.find("\r\nDate: ", at + 1)) {
    // "\r\nDate: " is 8 bytes long, so the value starts at at + 8. The smaller of the two lengths
    // keeps the replacement within a text that ends inside a date; the full 29 asterisks still go
    // in, and the comparison then shows where the answer broke off.
    text.replace(at + 8, std::min(kSomeDate.size(), text.size() - at - 8), kSomeDate);
  }
  // A text without any Date, such as a lone 100 Continue, comes back unchanged.
  return text;
}

using BackEndProtocolTest = SharedBackEndTest;

// Every TEST_P of this suite runs once for each value in kEachLoop, with LoopName supplying the
// suffix of the test's name, so all the loops are held to the same bytes.
INSTANTIATE_TEST_SUITE_P(Loops, BackEndProtocolTest, kEachLoop, LoopName);

// Each case has a connection of its own, so one that ends in a refusal cannot disturb the next. A
// kept connection must then answer kProbe: if the back end had taken too few or too many bytes for
// the case's request, the probe would be read from the wrong place and its answer would differ.
TEST_P(BackEndProtocolTest, FramingEdgesGetTheirAnswersAndKeepTheConnectionInStep) {
  // An aggregate whose initialisers in the table follow the order of the fields: name, bytes sent,
  // answers, whether the connection ends, and the late body, which most cases leave out.
  struct Case {
    std::string name;
    std::string sent;
    // In the order in which they must arrive. A 100 Continue counts as an answer of its own, and
    // two requests sent together have two final answers here.
    std::vector<std::string> answers;
    // True when the back end must close after the answers; sentAfter is then never sent. False
    // when the connection must go on to serve kProbe.
    bool closed;
    // Sent once the answers are in: the body that a 100 Continue asked for.
    std::string sentAfter{};
  };
  const std::string post = "POST /test1 HTTP/1.1";
  // HTTP/1.0 keeps a connection only when asked to, so the cases that use this line and expect it
  // to stay open send "Connection: keep-alive".
  const std::string http10 = "POST /test1 HTTP/1.0";
  // As a path of 8192 letters it breaks the limit even before the line ends: "GET /" and the
  // filler make 8197 bytes with no CRLF, and the 414 must come without waiting for one.
  const std::string fill(kRequestLineLimit, 'a');
  // The 21 bytes left out are "Host: h" with its CRLF (9), "X-Fill: " (8), the CRLF of that field
  // (2) and the closing empty line (2). The section is then exactly 65536 bytes, and one more 'f'
  // tips it over.
  const std::string sectionFill(kHeaderSectionLimit - 21, 'f');
  std::string hundredFields = "Host: h\r\n";
  // Host and X-1 to X-99 make 100 fields, the most that is accepted. The next case adds "X: v" as
  // the 101st and expects 431.
  for (int i = 1; i < 100; ++i) hundredFields += "X-" + std::to_string(i) + ": v\r\n";
  // Holds the Host field too, so it replaces the default fields of request instead of adding to
  // them.
  const std::string chunked = "Host: h\r\nTransfer-Encoding: chunked\r\n";
  // A whole read's worth of chunk data, so that what follows it comes after the answer.
  const std::string readOfData = "10000\r\n" + std::string(0x10000, 'd') + "\r\n";
  // Written out because X-Content-Type-Options stands between Content-Type and Content-Length,
  // where answer has no place for it. The body is 18 characters and a line feed, hence 19. With no
  // Connection field, this is the form for a connection that stays open.
  const std::string notFound =
      "HTTP/1.1 404 Not Found\r\nDate: " + kSomeDate +
      "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Content-Length: 19\r\n\r\n404 page not found\n";
  // Most cases break one rule and keep the rest right, so that only that rule can explain the
  // answer: "1_0" is followed by 16 bytes, as hexadecimal 10 would need, leaving the underscore as
  // the one flaw. Where kProbe is appended to a refused request, a complete request already waits
  // behind it and must get no answer in the expected text. In readOfData the size 10000 is
  // hexadecimal for the 65536 bytes that follow; damage after them comes too late for a 400, so
  // the 200 stands and only the close shows it.
  const Case cases[] = {
      // Expect: 100-continue
      {"continue, then the answer, then the body",
       request(post, "Host: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n"),
       {kContinue, served("h/test1 OK\n")},
       false,
       "hello"},
      {"continue before a chunked body",
       request(post, "Host: h\r\nExpect: 100-Continue\r\nTransfer-Encoding: chunked\r\n"),
       {kContinue, served("h/test1 OK\n")},
       false,
       "5\r\nhello\r\n0\r\n\r\n"},
      {"no continue when the body came with the head",
       request(post, "Host: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n", "hello"),
       {served("h/test1 OK\n")},
       false},
      {"no continue without a body",
       request(post, "Host: h\r\nExpect: 100-continue\r\nContent-Length: 0\r\n"),
       {served("h/test1 OK\n")},
       false},
      {"no continue to HTTP/1.0",
       request(http10, "Expect: 100-continue\r\nConnection: keep-alive\r\nContent-Length: 5\r\n"),
       {served("/test1 OK\n", "keep-alive")},
       false,
       "hello"},
      {"no continue before an answer that closes",
       request(post,
               "Host: h\r\nExpect: 100-continue\r\nConnection: close\r\nContent-Length: 5\r\n"),
       {served("h/test1 OK\n", "close")},
       true},
      {"no continue before a refusal",
       request(post, "Host: a b\r\nExpect: 100-continue\r\nContent-Length: 5\r\n"),
       {refused("400 Bad Request")},
       true},
      // HTTP/1.0 with Transfer-Encoding
      {"HTTP/1.0 chunked",
       request(http10, "Transfer-Encoding: chunked\r\n", "0\r\n\r\n"),
       {refused("400 Bad Request")},
       true},
      {"HTTP/1.0 chunked kept alive",
       request(http10, "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"),
       {refused("400 Bad Request")},
       true},
      // Connection: close on every answer after which the connection ends
      {"HTTP/1.0", request("GET /test1 HTTP/1.0", ""), {served("/test1 OK\n", "close")}, true},
      {"HTTP/1.0 not found",
       request("GET /x HTTP/1.0", ""),
       {"HTTP/1.1 404 Not Found\r\nDate: " + kSomeDate +
        "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
        "Content-Length: 19\r\nConnection: close\r\n\r\n404 page not found\n"},
       true},
      {"HTTP/1.0 kept alive",
       request("GET /test1 HTTP/1.0", "Connection: keep-alive\r\n"),
       {served("/test1 OK\n", "keep-alive")},
       false},
      {"HTTP/1.0 kept alive and asked to close",
       request("GET /test1 HTTP/1.0", "Connection: keep-alive, close\r\n"),
       {served("/test1 OK\n", "close")},
       true},
      {"HTTP/1.0 kept alive and asked to close in two fields",
       request("GET /test1 HTTP/1.0", "Connection: keep-alive\r\nConnection: close\r\n"),
       {served("/test1 OK\n", "close")},
       true},
      {"HTTP/1.1 asking to close",
       request("GET /test1 HTTP/1.1", "Host: h\r\nConnection: close\r\n"),
       {served("h/test1 OK\n", "close")},
       true},
      // Empty lines before a request line
      {"one empty line", "\r\n" + request("GET /test1 HTTP/1.1"), {served("h/test1 OK\n")}, false},
      {"a CRLF after a body",
       request(post, "Host: h\r\nContent-Length: 5\r\n", "hello\r\n") + request("GET / HTTP/1.1"),
       {served("h/test1 OK\n"), served("h/ OK\n")},
       false},
      {"eight empty lines",
       emptyLines(8) + request("GET /test1 HTTP/1.1"),
       {served("h/test1 OK\n")},
       false},
      {"nine empty lines",
       emptyLines(9) + request("GET /test1 HTTP/1.1"),
       {refused("400 Bad Request")},
       true},
      {"a bare LF stays refused",
       "\n" + request("GET /test1 HTTP/1.1"),
       {refused("400 Bad Request")},
       true},
      // Transfer-coding lists
      {"gzip alone",
       request(post, "Host: h\r\nTransfer-Encoding: gzip\r\n"),
       {refused("400 Bad Request")},
       true},
      {"chunked then gzip",
       request(post, "Host: h\r\nTransfer-Encoding: chunked, gzip\r\n"),
       {refused("400 Bad Request")},
       true},
      {"gzip then chunked",
       request(post, "Host: h\r\nTransfer-Encoding: gzip, chunked\r\n"),
       {refused("501 Not Implemented")},
       true},
      {"gzip then chunked in two fields",
       request(post, "Host: h\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"),
       {refused("501 Not Implemented")},
       true},
      {"chunked with a parameter",
       request(post, "Host: h\r\nTransfer-Encoding: chunked;q=1\r\n"),
       {refused("501 Not Implemented")},
       true},
      {"chunked twice",
       request(post, "Host: h\r\nTransfer-Encoding: chunked, chunked\r\n"),
       {refused("400 Bad Request")},
       true},
      {"chunked twice in two fields",
       request(post, "Host: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"),
       {refused("400 Bad Request")},
       true},
      {"not a list",
       request(post, "Host: h\r\nTransfer-Encoding: chunked chunked\r\n"),
       {refused("400 Bad Request")},
       true},
      {"an empty element after chunked",
       request(post, "Host: h\r\nTransfer-Encoding: chunked ,\r\n", "3\r\nabc\r\n0\r\n\r\n"),
       {served("h/test1 OK\n")},
       false},
      {"an empty element before chunked",
       request(post, "Host: h\r\nTransfer-Encoding: , chunked\r\n", "3\r\nabc\r\n0\r\n\r\n"),
       {served("h/test1 OK\n")},
       false},
      // Folded framing fields
      {"folded Content-Length",
       request(post, "Host: h\r\nContent-Length:\r\n 5\r\n", "hello"),
       {refused("400 Bad Request")},
       true},
      {"folded Transfer-Encoding",
       request(post, "Host: h\r\nTransfer-Encoding:\r\n\tchunked\r\n", "0\r\n\r\n"),
       {refused("400 Bad Request")},
       true},
      {"Transfer-Encoding with an empty folded line",
       request(post, "Host: h\r\nTransfer-Encoding: chunked\r\n \r\n", "0\r\n\r\n"),
       {refused("400 Bad Request")},
       true},
      {"another folded field is unfolded",
       request("GET /test1 HTTP/1.1", "Host: h\r\nX-A: b\r\n c\r\n"),
       {served("h/test1 OK\n")},
       false},
      // Versions
      {"HTTP/1.2 is served as HTTP/1.1",
       request("GET /test1 HTTP/1.2"),
       {served("h/test1 OK\n")},
       false},
      {"HTTP/1.2 without Host",
       request("GET /test1 HTTP/1.2", ""),
       {refused("400 Bad Request")},
       true},
      {"HTTP/2.0",
       request("GET /test1 HTTP/2.0"),
       {refused("505 HTTP Version Not Supported")},
       true},
      {"HTTP/3.0",
       request("GET /test1 HTTP/3.0"),
       {refused("505 HTTP Version Not Supported")},
       true},
      {"HTTP/2.0 with a bad method",
       request("G(T /test1 HTTP/2.0"),
       {refused("400 Bad Request")},
       true},
      {"the HTTP/2 preface",
       "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
       {refused("400 Bad Request")},
       true},
      {"HTTP/0.9", request("GET /test1 HTTP/0.9"), {refused("400 Bad Request")}, true},
      // Request lines over 8 KiB, header sections over 64 KiB or 100 fields
      {"a request line over the limit",
       request("GET /" + fill + " HTTP/1.1"),
       {refused("414 URI Too Long")},
       true},
      {"a request line over the limit, not ended",
       "GET /" + fill,
       {refused("414 URI Too Long")},
       true},
      {"a request line at the limit",
       request("GET /" + fill.substr(0, kRequestLineLimit - 16) + " HTTP/1.1"),
       {notFound},
       false},
      {"a header section at the limit",
       request("GET /test1 HTTP/1.1", "Host: h\r\nX-Fill: " + sectionFill + "\r\n"),
       {served("h/test1 OK\n")},
       false},
      {"a header section over the limit",
       request("GET /test1 HTTP/1.1", "Host: h\r\nX-Fill: " + sectionFill + "f\r\n") + kProbe,
       {refused("431 Request Header Fields Too Large")},
       true},
      {"100 fields",
       request("GET /test1 HTTP/1.1", hundredFields),
       {served("h/test1 OK\n")},
       false},
      {"101 fields",
       request("GET /test1 HTTP/1.1", hundredFields + "X: v\r\n") + kProbe,
       {refused("431 Request Header Fields Too Large")},
       true},
      // Request targets that no request may hold
      {"a fragment",
       request("GET /test1#frag HTTP/1.1") + kProbe,
       {refused("400 Bad Request")},
       true},
      {"UTF-8 in the path",
       request("GET /caf\xc3\xa9 HTTP/1.1") + kProbe,
       {refused("400 Bad Request")},
       true},
      {"an overlong slash",
       request("GET /\xc0\xaf HTTP/1.1") + kProbe,
       {refused("400 Bad Request")},
       true},
      {"GET *", request("GET * HTTP/1.1") + kProbe, {refused("400 Bad Request")}, true},
      {"HEAD *", request("HEAD * HTTP/1.1") + kProbe, {refusedHEAD("400 Bad Request")}, true},
      // Host
      {"an empty Host in HTTP/1.1",
       request("GET /test1 HTTP/1.1", "Host: \r\n") + kProbe,
       {refused("400 Bad Request")},
       true},
      {"an empty Host in HTTP/1.0 names no host",
       request("GET /test1 HTTP/1.0", "Host: \r\n"),
       {served("/test1 OK\n", "close")},
       true},
      // Content-Length lists
      {"a list of lengths",
       request(post, "Host: h\r\nContent-Length: 5, 5\r\n", "hello") + kProbe,
       {refused("400 Bad Request")},
       true},
      {"a length in two fields",
       request(post, "Host: h\r\nContent-Length: 5\r\nContent-Length: 5\r\n", "hello") + kProbe,
       {refused("400 Bad Request")},
       true},
      // Chunked framing broken within the bytes that came with the head
      {"no extension name",
       request(post, chunked, "5;\r\nhello\r\n0\r\n\r\n") + kProbe,
       {refused("400 Bad Request")},
       true},
      {"a bad byte after the extension name",
       request(post, chunked, "5;bad[=x\r\nhello\r\n0\r\n\r\n") + kProbe,
       {refused("400 Bad Request")},
       true},
      {"an underscore in the size",
       request(post, chunked, "1_0\r\n0123456789abcdef\r\n0\r\n\r\n") + kProbe,
       {refused("400 Bad Request")},
       true},
      {"a 0x prefix",
       request(post, chunked, "0x5\r\nhello\r\n0\r\n\r\n") + kProbe,
       {refused("400 Bad Request")},
       true},
      {"a plus sign",
       request(post, chunked, "+5\r\nhello\r\n0\r\n\r\n") + kProbe,
       {refused("400 Bad Request")},
       true},
      {"a space after the size",
       request(post, chunked, "5 \r\nhello\r\n0\r\n\r\n") + kProbe,
       {refused("400 Bad Request")},
       true},
      {"a space before the size",
       request(post, chunked, " 5\r\nhello\r\n0\r\n\r\n") + kProbe,
       {refused("400 Bad Request")},
       true},
      {"no CRLF after the data",
       request(post, chunked, "5\r\nhello0\r\n\r\n") + kProbe,
       {refused("400 Bad Request")},
       true},
      {"data longer than its size",
       request(post, chunked, "5\r\nhello world\r\n0\r\n\r\n") + kProbe,
       {refused("400 Bad Request")},
       true},
      {"a control byte in an extension",
       request(post, chunked, "5;a=\"\x01\"\r\nhello\r\n0\r\n\r\n") + kProbe,
       {refused("400 Bad Request")},
       true},
      {"a bare CR in an extension",
       request(post, chunked, "5;a\rb\r\nhello\r\n0\r\n\r\n") + kProbe,
       {refused("400 Bad Request")},
       true},
      {"a minus sign",
       request(post, chunked, "-1\r\nh\r\n0\r\n\r\n") + kProbe,
       {refused("400 Bad Request")},
       true},
      {"a size over 64 bits",
       request(post, chunked, "10000000000000000\r\nhello\r\n0\r\n\r\n") + kProbe,
       {refused("400 Bad Request")},
       true},
      {"a bare CR as a line end",
       request(post, chunked, "5\rhello\r\n0\r\n\r\n") + kProbe,
       {refused("400 Bad Request")},
       true},
      {"white space before an extension is allowed",
       request(post, chunked, "5 ;a=b\r\nhello\r\n0\r\n\r\n"),
       {served("h/test1 OK\n")},
       false},
      // Absolute-form targets without a host
      {"empty authority",
       request("GET http:///test1 HTTP/1.1"),
       {refused("400 Bad Request")},
       true},
      {"authority with a port only",
       request("GET http://:80/test1 HTTP/1.1"),
       {refused("400 Bad Request")},
       true},
      {"no authority", request("GET http:/test1 HTTP/1.1"), {refused("400 Bad Request")}, true},
      {"a broken chunk size with the head is refused",
       request(post, "Host: h\r\nTransfer-Encoding: chunked\r\n", "zz\r\n"),
       {refused("400 Bad Request")},
       true},
      {"a chunk line ended by a bare LF with the head is refused",
       request(post, "Host: h\r\nTransfer-Encoding: chunked\r\n", "5\nhello\n0\n\n"),
       {refused("400 Bad Request")},
       true},
      {"a NUL inside a quoted chunk extension with the head is refused",
       request(post, "Host: h\r\nTransfer-Encoding: chunked\r\n",
               "5;a=\"" + std::string(1, '\0') + "\"\r\nhello\r\n0\r\n\r\n"),
       {refused("400 Bad Request")},
       true},
      // Broken framing that comes after the answer: the answer stays and the connection closes
      {"a broken chunk size after the answer",
       request(post, chunked, readOfData + "zz\r\n"),
       {served("h/test1 OK\n")},
       true},
      {"a chunk line ended by a bare LF after the answer",
       request(post, chunked, readOfData + "5\nhello\n0\n\n"),
       {served("h/test1 OK\n")},
       true},
      {"a chunk extension over the limit after the answer",
       request(post, chunked, readOfData + "5;a=" + std::string(kHeaderSectionLimit, 'e')),
       {served("h/test1 OK\n")},
       true},
      {"a trailer over the limit after the answer",
       request(post, chunked, readOfData + "0\r\nX: " + std::string(kHeaderSectionLimit, 't')),
       {served("h/test1 OK\n")},
       true},
      // A refused HEAD request gets no body either
      {"HEAD with a bad percent-escape",
       request("HEAD /%zz HTTP/1.1"),
       {refusedHEAD("400 Bad Request")},
       true},
      {"HEAD with a bad field",
       request("HEAD /test1 HTTP/1.1", "Host: h\r\nX: a\x01b\r\n"),
       {refusedHEAD("400 Bad Request")},
       true},
      {"HEAD with a coding after chunked",
       request("HEAD /test1 HTTP/1.1", "Host: h\r\nTransfer-Encoding: gzip, chunked\r\n"),
       {refusedHEAD("501 Not Implemented")},
       true},
      {"HEAD in HTTP/2.0",
       request("HEAD /test1 HTTP/2.0"),
       {refusedHEAD("505 HTTP Version Not Supported")},
       true},
      {"CONNECT gets the route answer",
       request("CONNECT /test1 HTTP/1.1"),
       {served("h/test1 OK\n")},
       false},
      {"CONNECT to an authority alone gets 404 and keeps the connection",
       request("CONNECT example.com:443 HTTP/1.1", "Host: example.com:443\r\n"),
       {"HTTP/1.1 404 Not Found\r\nDate: " + kSomeDate +
        "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
        "Content-Length: 19\r\n\r\n404 page not found\n"},
       false},
  };
  // Without a usable port every case would fail to connect, so the test stops here with a single
  // failure.
  ASSERT_GT(port_, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::HttpClient connection(port_);
    ASSERT_TRUE(connection.Connected());
    // Sending on a second thread lets the answer be read while a long request is still going out;
    // with both on one thread, a full socket buffer could leave each side waiting for the other.
    // The result of Send is not looked at, as a refused request may be cut short by the close.
    std::thread sender([&] { connection.Send(c.sent); });
    std::string want;
    // Joined into one text, so a single read and a single comparison check the answers, their
    // order and that nothing stands between them.
    for (const std::string& one : c.answers) want += one;
    const std::string got = withSomeDate(connection.ReadExactly(want.size()));
    // Must come before anything that can leave this round of the loop: the thread uses connection
    // and c by reference, and destroying a std::thread that has not been joined ends the process.
    // That is why no ASSERT stands between its start and this line.
    sender.join();
    EXPECT_EQ(got, want);
    if (c.closed) {
      // The answer alone does not prove the close, so it is checked for itself, including for
      // answers whose "Connection: close" has announced it.
      EXPECT_TRUE(connection.ClosedByPeer());
      continue;
    }
    // The late body and the probe go out together. In the first case that is "hello" and then the
    // probe's request line: the back end has already answered, yet it must still take exactly
    // those five bytes as the body, or it would read "helloGET" as a method.
    ASSERT_TRUE(connection.Send(c.sentAfter + kProbe));
    EXPECT_EQ(withSomeDate(connection.ReadExactly(kProbeAnswer.size())), kProbeAnswer);
  }
}

// A client that ends its side of the connection right after its last request, as some do that
// read until the end, waits for the back end to close once it has answered.
TEST_P(BackEndProtocolTest, AnEndThatArrivesWithTheLastRequestClosesAfterItsAnswer) {
  ASSERT_GT(port_, 0);
  testsupport::HttpClient connection(port_);
  ASSERT_TRUE(connection.Connected());
  // The first request and its answer leave the connection waiting in the loop between requests.
  ASSERT_TRUE(connection.Send(kProbe));
  // Reading the whole first answer before sending again keeps the two requests apart, so the
  // second one is not simply found behind the first.
  ASSERT_EQ(withSomeDate(connection.ReadExactly(kProbeAnswer.size())), kProbeAnswer);
  // The request is the same as before and does not ask to close; the end of the client's sending
  // side is the only reason for the connection to end.
  ASSERT_TRUE(connection.SendAndEnd(kProbe));
  // The expected answer has no Connection field, though the connection is about to end. The
  // request arrived whole, so the end behind it must not cost the client its answer.
  EXPECT_EQ(withSomeDate(connection.ReadExactly(kProbeAnswer.size())), kProbeAnswer);
  EXPECT_TRUE(connection.ClosedByPeer());
}

// An answer that ends the connection can go out while the client is still sending its request's
// body; the body must still be taken, as a client whose writes meet a reset may never read the
// answer.
TEST_P(BackEndProtocolTest, ABodyStillUnderWayWhenTheConnectionEndsIsTakenBeforeTheClose) {
  ASSERT_GT(port_, 0);
  // 8 MiB, so the length announced in each head is 8388608.
  const std::string body(8 << 20, 'b');
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Three ways to an answer that closes: the client asks for it, the version implies it, or the
  // request is refused, here for the space in its Host.
  const struct {
    std::string name;
    std::string head;
    std::string answer;
  } cases[] = {
      {"Connection: close",
       request("POST /test1 HTTP/1.1", "Host: h\r\nConnection: close\r\n" + length),
       served("h/test1 OK\n", "close")},
      {"HTTP/1.0", request("POST /test1 HTTP/1.0", length), served("/test1 OK\n", "close")},
      {"refused", request("POST /test1 HTTP/1.1", "Host: a b\r\n" + length),
       refused("400 Bad Request")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::HttpClient connection(port_);
    ASSERT_TRUE(connection.Connected());
    // Only the head is sent, so the answer read next must come before a single byte of the
    // announced body.
    ASSERT_TRUE(connection.Send(c.head));
    EXPECT_EQ(withSomeDate(connection.ReadExactly(c.answer.size())), c.answer);
    // Sent after the answer has been read in full. Every write has to succeed, which it would not
    // if the back end had already closed its socket and answered the body with a reset.
    EXPECT_TRUE(connection.Send(body));
    EXPECT_TRUE(connection.ClosedByPeer());
  }
}

// runCurl runs curl with args and returns what it printed on standard output; a curl still
// running after ten seconds is killed, and what it printed so far is returned.
std::string runCurl(const testsupport::TempDir& dir, std::vector<std::string> args) {
  // A file rather than a pipe: nobody has to read while curl runs, and curl cannot block on a full
  // pipe.
  const std::string outPath = dir.Path() + "/curl.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child opens the file as its standard output. O_TRUNC matters because calls with the same
  // directory reuse the path, and a longer earlier output would otherwise show behind a shorter
  // one. Standard error is left as it is, so curl's messages appear in the test's output.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // By convention the first argument is the program's own name. args is a copy, so the caller's
  // list does not change.
  args.insert(args.begin(), "curl");
  std::vector<char*> argv;
  argv.reserve(args.size());
  // The pointers lead into the strings of args, which must therefore neither change nor go away
  // until the spawn call has returned.
  for (std::string& arg : args) argv.push_back(arg.data());
  // The spawn call finds the end of the list by this null pointer.
  argv.push_back(nullptr);
  pid_t pid = -1;
  // Looks curl up in PATH and hands on this process's environment. Failure is reported by the
  // return value, not by errno.
  const int spawned = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0) << "curl could not be started";
  // Going on would call waitpid with -1, which waits for any child of the process instead of this
  // one.
  if (spawned != 0) return "";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  // With WNOHANG the result is 0 only while curl is still running; its process id or an error ends
  // the loop.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "curl did not end within ten seconds";
      kill(pid, SIGKILL);
      // Waits without WNOHANG, so the killed child is collected and does not remain as a zombie.
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ostringstream out;
  // If curl printed nothing, this sets the stream's fail bit, but str() still returns the empty
  // text that is wanted.
  out << std::ifstream(outPath).rdbuf();
  return out.str();
}

// curl asks with "Expect: 100-continue" before sending an upload this large, and reuses the
// connection for the request after --next.
TEST_P(BackEndProtocolTest, CurlUploadsAndTheNextRequestOnTheConnectionAreBothAnswered) {
  ASSERT_GT(port_, 0);
  testsupport::TempDir dir;
  // The directory also receives curl.out, so the upload needs a different name.
  const std::string file = dir.WriteFile("two_mib_file", std::string(2 << 20, 'u'));
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  // curl puts the port into Host when it is not the scheme's default, and the back end's body
  // repeats Host, so the expected text needs the port as well.
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  // -T uploads with PUT and --data-binary with POST; the "@" makes curl read the file and send its
  // bytes unchanged.
  const std::vector<std::string> uploads[] = {{"-T", file}, {"--data-binary", "@" + file}};
  for (const std::vector<std::string>& upload : uploads) {
    SCOPED_TRACE(upload[0]);
    // Turns off the progress display but keeps error messages.
    std::vector<std::string> args = {"-sS"};
    args.insert(args.end(), upload.begin(), upload.end());
    // --next starts a fresh set of options, so the upload applies to /test1 alone and /test2 is
    // fetched with a plain GET.
    args.insert(args.end(), {base + "/test1", "--next", base + "/test2"});
    // curl writes both bodies to the same output in the order of the requests, with nothing in
    // between.
    EXPECT_EQ(runCurl(dir, args), host + "/test1 OK\n" + (host + "/test2 OK\n"));
  }
}

}  // namespace
}  // namespace appkit
