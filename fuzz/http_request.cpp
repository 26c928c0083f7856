// Feeds arbitrary bytes, as a client sends them on one connection, to the request handling that
// the test back ends run on every connection, and checks what must hold for every connection:
//   - cut into reads anywhere, the bytes get the same final answers and the same close decision
//     as when they arrive in one read, once the head being read (if any) has ended. Before that,
//     the reads may lag behind: the parser refuses a bad field as soon as it sees one in a read,
//     but a head that arrived in parts is parsed only once it is whole. One answer may differ: a
//     head is answered once the body bytes of its read are checked, so where the one read refuses
//     a request with 400 for its body's framing, the reads may answer its head and then close, as
//     the broken framing came after the read that completed the head;
//   - a "100 Continue" depends on the cuts, as it goes out only while none of the body has
//     arrived: it comes only right before a final answer that keeps the connection, and where the
//     bytes in one read get one, the same bytes in more reads get it too;
//   - once the connection is closing, nothing more is appended, whatever else arrives;
//   - the output is a run of whole answers, each "HTTP/1.1 " and a head with a Content-Length
//     that its body (when it has one) matches; one that says "Connection: close" is the last, and
//     the connection is then closing.
// The input's first byte gives, in its low three bits, the number of cuts; each of the next that
// many bytes gives the length of one read; the rest of the input is what the client sends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_answer.h"
#include "http/request_stream.h"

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

// FinalAnswer is one final answer in the output, and whether a 100 Continue came just before it.
struct FinalAnswer {
  std::string_view text;
  bool continued = false;
};

// finalAnswers walks the output answer by answer, checks each, and returns the final ones;
// closing is whether the connection was closing once the output was written. An answer to HEAD
// has no body: no body of the back end starts like a status line (a route's body starts with a
// host, which holds no "/", followed by a suffix that starts with "/").
std::vector<FinalAnswer> finalAnswers(std::string_view output, bool closing) {
  constexpr std::string_view kStatusStart = "HTTP/1.1 ";
  std::vector<FinalAnswer> answers;
  bool continued = false;
  while (!output.empty()) {
    if (output.starts_with(appkit::kContinueAnswer)) {
      // A final answer follows at once, in the same output.
      require(!continued);
      output.remove_prefix(appkit::kContinueAnswer.size());
      require(!output.empty());
      continued = true;
      continue;
    }
    require(output.starts_with(kStatusStart));
    require(output[kStatusStart.size()] != '1');
    const std::size_t headEnd = output.find("\r\n\r\n");
    require(headEnd != std::string_view::npos);
    const std::string_view head = output.substr(0, headEnd + 2);
    const std::size_t length = contentLength(head);
    std::string_view rest = output.substr(headEnd + 4);
    if (length > 0 && !rest.empty() && !rest.starts_with(kStatusStart)) {
      require(rest.size() >= length);
      rest.remove_prefix(length);
    }
    if (head.find("\r\nConnection: close\r\n") != std::string_view::npos) {
      require(rest.empty() && closing && !continued);
    }
    answers.push_back({output.substr(0, output.size() - rest.size()), continued});
    continued = false;
    output = rest;
  }
  return answers;
}

// sameFinalAnswers reports whether cut and whole hold the same final answers, with a 100 Continue
// before each one in cut that has one in whole; as a prefix only: cut may end sooner. The last
// answer of both may differ where whole's is a 400, given to a body whose broken framing came
// in the same read as its head.
bool sameFinalAnswers(const std::vector<FinalAnswer>& cut, const std::vector<FinalAnswer>& whole,
                      bool asPrefix) {
  if (asPrefix ? cut.size() > whole.size() : cut.size() != whole.size()) return false;
  for (std::size_t i = 0; i < cut.size(); ++i) {
    const bool last = i + 1 == cut.size() && i + 1 == whole.size();
    if (cut[i].text != whole[i].text && !(last && whole[i].text.starts_with("HTTP/1.1 400 "))) {
      return false;
    }
    if (whole[i].continued && !cut[i].continued) return false;
  }
  return true;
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
  const std::string_view inReadsToReads =
      std::string_view(inReads.answers).substr(0, inReads.answeredToReads);
  require(sameFinalAnswers(finalAnswers(inReadsToReads, inReads.closingAfterReads),
                           finalAnswers(wholeToReads, whole.closingAfterReads), true));
  require(!inReads.closingAfterReads || whole.closingAfterReads);
  require(sameFinalAnswers(finalAnswers(inReads.answers, inReads.closing),
                           finalAnswers(whole.answers, whole.closing), false));
  require(inReads.closing == whole.closing);
  return 0;
}
