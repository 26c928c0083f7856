#pragma once

#include <array>
#include <ctime>
#include <string>
#include <string_view>

namespace appkit {

// RequestHead is what decides a test back end's answer to one request: the parts of the request
// head as the HTTP parser delivered them. The request body plays no part.
struct RequestHead {
  // The method as sent; case counts ("HEAD" is answered without a body, "head" with one).
  std::string_view method{};
  // The request-target as sent.
  std::string_view target{};
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  int version = 11;
  // How many Host fields the head holds, and the value of the last one (surrounding white space
  // removed).
  int hostFields = 0;
  std::string_view host{};
  // Whether the head allows another request on the connection after this one.
  bool keepAlive = true;
};

// AnswerScratch holds the buffers that AppendAnswer reuses from one request to the next, so that
// a warm set allocates nothing.
struct AnswerScratch {
  std::string decodedPath;
  std::string cleanPath;
  std::string location;
};

// AppendAnswer appends the complete answer to request (status line, headers, body) to out, with
// date as the Date header's value:
//   - 400 (connection closed) for a bad target or percent-escape, a target holding "#", a byte
//     above 0x7F or a control byte, "*" with any method but OPTIONS, an absolute-form target that
//     names no host ("http:///test1", "http://:80/"), an invalid Host field, more than one, or in
//     HTTP/1.1 none or an empty one;
//   - 200 with an empty body for OPTIONS *;
//   - 301 with a Location when the decoded path is not clean;
//   - 200 with "<host><suffix>\n" for "/", "/test1" and "/test2" (suffixes "/ OK", "/test1 OK",
//     "/test2 OK"), whatever the method; the host is the absolute target's, else the Host field;
//   - 404 "404 page not found\n" otherwise.
// Every answer has Date and Content-Length, and "Connection: close" when the connection ends after
// it (HTTP/1.0 included), "Connection: keep-alive" when an HTTP/1.0 connection stays; HEAD gets no
// body. Returns whether the connection may carry another request.
bool AppendAnswer(const RequestHead& request, std::string_view date, AnswerScratch& scratch,
                  std::string& out);

// kContinueAnswer is the interim answer that asks a client waiting on "Expect: 100-continue" for
// the request's body; the request's final answer follows it.
inline constexpr std::string_view kContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

// RefusedHead names the heads that are turned down before any route is looked at.
enum class RefusedHead {
  kMalformed,            // 400 Bad Request
  kLineTooLong,          // 414 URI Too Long: the request line is over its limit
  kTooLarge,             // 431 Request Header Fields Too Large
  kNotImplemented,       // 501 Not Implemented: a transfer coding other than chunked
  kVersionNotSupported,  // 505 HTTP Version Not Supported: HTTP/2.0 and above
};

// AppendRefusal appends the answer to a refused head, "<status> <reason>\n" as its body and
// "Connection: close", as the connection ends after it. method is the request's method as far as it
// was read (empty when the request line itself is refused): a HEAD request gets no body.
void AppendRefusal(RefusedHead refusal, std::string_view method, std::string_view date,
                   std::string& out);

// HTTPDate is the IMF-fixdate form of a time, "Sun, 06 Nov 1994 08:49:37 GMT".
using HTTPDate = std::array<char, 29>;

// FormatHTTPDate returns the IMF-fixdate form of time (UTC).
HTTPDate FormatHTTPDate(std::time_t time);

}  // namespace appkit
