// Feeds arbitrary bytes, as a client sends them on one connection, to the request handling that
// the test back ends run on every connection, and checks what must hold for every connection:
//   - cut into reads anywhere, the bytes get the same answers and the same close decision as
//     when they arrive in one read, once the head being read (if any) has ended. Before that, the
//     reads may lag behind: the parser refuses a bad request line or field as soon as it sees
//     one in a read, but a head that arrived in parts is parsed only once it is whole;
//   - once the connection is closing, nothing more is appended, whatever else arrives;
//   - the output is a run of whole answers, each "HTTP/1.1 " and a head with a Content-Length
//     that its body (when it has one) matches, and only the last may say "Connection: close".
// The input's first byte gives, in its low three bits, the number of cuts; each of the next that
// many bytes gives the length of one read; the rest of the input is what the client sends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "appkit/http/http_answer.h"
#include "appkit/http/request_stream.h"

namespace {

constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

void require(bool condition) {
  if (!condition) std::abort();
}

// Served is what one connection answered to the reads, then to the end of a head after them.
struct Served {
  std::string answers;
  std::size_t answeredToReads = 0;
  bool closingAfterReads = false;
  bool closing = false;
};

// serve feeds the reads in turn to one connection's stream, as the back end's session does, then
// ends whatever head is still open, then sends a request that a closing connection must not
// answer.
Served serve(const std::vector<std::string_view>& reads) {
  appkit::RequestStream stream;
  appkit::AnswerScratch scratch;
  Served served;
  const auto feed = [&](std::string_view read) {
    const std::size_t before = served.answers.size();
    const bool wasClosing = stream.closing();
    stream.consume(read, kDate, scratch, served.answers);
    if (wasClosing) require(served.answers.size() == before);
  };
  for (const std::string_view read : reads) feed(read);
  served.answeredToReads = served.answers.size();
  served.closingAfterReads = stream.closing();
  feed("\r\n\r\n");
  served.closing = stream.closing();
  if (served.closing) feed("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  return served;
}

// contentLength returns the value of the head's Content-Length field; aborts when it has none.
std::size_t contentLength(std::string_view head) {
  constexpr std::string_view kField = "\r\nContent-Length: ";
  const std::size_t at = head.find(kField);
  require(at != std::string_view::npos);
  std::size_t length = 0;
  std::size_t digit = at + kField.size();
  require(digit < head.size() && head[digit] >= '0' && head[digit] <= '9');
  for (; head[digit] >= '0' && head[digit] <= '9'; ++digit) {
    length = length * 10 + static_cast<std::size_t>(head[digit] - '0');
  }
  require(head.substr(digit, 2) == "\r\n");
  return length;
}

// checkAnswers walks the output answer by answer. An answer to HEAD has no body: no body of the
// back end starts like a status line (a route's body starts with a host, which holds no "/",
// followed by a suffix that starts with "/").
void checkAnswers(std::string_view output) {
  constexpr std::string_view kStatusStart = "HTTP/1.1 ";
  while (!output.empty()) {
    require(output.starts_with(kStatusStart));
    const std::size_t headEnd = output.find("\r\n\r\n");
    require(headEnd != std::string_view::npos);
    const std::string_view head = output.substr(0, headEnd + 2);
    const std::size_t length = contentLength(head);
    output.remove_prefix(headEnd + 4);
    if (length > 0 && !output.empty() && !output.starts_with(kStatusStart)) {
      require(output.size() >= length);
      output.remove_prefix(length);
    }
    if (head.find("\r\nConnection: close\r\n") != std::string_view::npos) require(output.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cuts = data[0] & 7u;
  std::size_t at = 1 + cuts;
  if (at > size) return 0;
  const std::string_view sent(reinterpret_cast<const char*>(data) + at, size - at);

  std::vector<std::string_view> reads;
  std::size_t start = 0;
  for (std::size_t cut = 0; cut < cuts; ++cut) {
    const std::size_t length = std::min<std::size_t>(data[1 + cut], sent.size() - start);
    reads.push_back(sent.substr(start, length));
    start += length;
  }
  reads.push_back(sent.substr(start));

  const Served whole = serve({sent});
  const Served inReads = serve(reads);
  const std::string_view wholeToReads =
      std::string_view(whole.answers).substr(0, whole.answeredToReads);
  require(wholeToReads.starts_with(
      std::string_view(inReads.answers).substr(0, inReads.answeredToReads)));
  require(!inReads.closingAfterReads || whole.closingAfterReads);
  require(inReads.answers == whole.answers);
  require(inReads.closing == whole.closing);
  checkAnswers(whole.answers);
  return 0;
}
