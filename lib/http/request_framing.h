#pragma once

#include <string_view>

namespace appkit {

// LineVersion is what the HTTP version at the end of a request line asks of the back end.
enum class LineVersion {
  kHTTP10,
  kHTTP11,
  // HTTP/1.2 to HTTP/1.9: a later minor version of HTTP/1, served as HTTP/1.1.
  kLaterMinor,
  // HTTP/2.0 and above written as an HTTP/1 request line: 505 HTTP Version Not Supported.
  kUnsupported,
  // No " HTTP/<digit>.<digit>" at the end, HTTP/0.x, or the HTTP/2 connection preface
  // "PRI * HTTP/2.0", which is no request of any version: 400 Bad Request.
  kMalformed,
};

// ReadLineVersion reads the version of a request line given without its CRLF
// ("GET / HTTP/1.1"). The method and target are not checked.
LineVersion ReadLineVersion(std::string_view line);

// TransferCodings reads the codings that a request's Transfer-Encoding fields list, field after
// field in the order they came, and tells how the request's body may be framed:
//   TransferCodings codings;
//   codings.add("gzip");
//   codings.add("chunked");
//   codings.verdict() == TransferCodings::Verdict::kNotImplemented
class TransferCodings {
 public:
  enum class Verdict {
    // No Transfer-Encoding field at all.
    kNone,
    // chunked alone, with no parameter: the body is chunked.
    kChunked,
    // No knowable body length, so the request must be refused with 400 and the connection closed:
    // a value that is not a comma-separated list of codings, chunked listed twice, chunked not
    // the final coding, or no coding at all.
    kMalformed,
    // chunked is final, but another coding comes before it or chunked carries a parameter: the
    // body could be framed but not decoded, so 501 and a close.
    kNotImplemented,
  };

  // add reads one Transfer-Encoding field's value. Empty list elements (", chunked", "chunked ,")
  // are allowed and count for nothing.
  void add(std::string_view value);

  Verdict verdict() const;

 private:
  bool present_ = false;
  bool malformed_ = false;
  bool chunked_ = false;
  bool chunkedTwice_ = false;
  bool chunkedParameters_ = false;
  bool codingBeforeChunked_ = false;
  bool codingAfterChunked_ = false;
};

// ExpectsContinue reports whether an Expect field's value lists the expectation "100-continue"
// (in any letter case).
bool ExpectsContinue(std::string_view value);

// ConnectionCloses reports whether a Connection field's value lists the option "close" (in any
// letter case), which ends the connection after the answer whatever else the list asks for.
bool ConnectionCloses(std::string_view value);

}  // namespace appkit
