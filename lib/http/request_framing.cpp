#include "http/request_framing.h"

#include "http/byte_set.h"

namespace appkit {
namespace {

constexpr ByteSet kTokenByte = LettersDigitsAnd("!#$%&'*+-.^_`|~");

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isSpace(char c) { return c == ' ' || c == '\t'; }

bool equalsIgnoringCase(std::string_view text, std::string_view lowerCase) {
  if (text.size() != lowerCase.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
    if (c != lowerCase[i]) return false;
  }
  return true;
}

// ListReader walks a comma-separated field value, element by element, empty elements skipped.
class ListReader {
 public:
  explicit ListReader(std::string_view value) : rest_(value) {}

  // next moves to the next element that is not empty; false at the end of the value.
  bool next() {
    for (;;) {
      skipSpace();
      if (rest_.empty()) return false;
      if (rest_.front() != ',') return true;
      rest_.remove_prefix(1);
    }
  }

  // token takes a token, possibly empty.
  std::string_view token() {
    std::size_t size = 0;
    while (size < rest_.size() && kTokenByte[static_cast<unsigned char>(rest_[size])]) ++size;
    const std::string_view taken = rest_.substr(0, size);
    rest_.remove_prefix(size);
    return taken;
  }

  // quotedString takes a quoted string, quotes included; false when none begins here or it does
  // not end.
  bool quotedString() {
    if (rest_.empty() || rest_.front() != '"') return false;
    for (std::size_t at = 1; at < rest_.size(); ++at) {
      const auto c = static_cast<unsigned char>(rest_[at]);
      if (c == '"') {
        rest_.remove_prefix(at + 1);
        return true;
      }
      if (c == '\\') {
        ++at;
        if (at == rest_.size()) return false;
        const auto escaped = static_cast<unsigned char>(rest_[at]);
        if (escaped != '\t' && (escaped < 0x20 || escaped == 0x7F)) return false;
      } else if (c != '\t' && (c < 0x20 || c == 0x7F)) {
        return false;
      }
    }
    return false;
  }

  // take takes c when it comes next, after optional white space.
  bool take(char c) {
    skipSpace();
    if (rest_.empty() || rest_.front() != c) return false;
    rest_.remove_prefix(1);
    skipSpace();
    return true;
  }

  // elementEnds reports whether the element ends here: white space, then a comma or the end.
  bool elementEnds() {
    skipSpace();
    return rest_.empty() || rest_.front() == ',';
  }

 private:
  void skipSpace() {
    while (!rest_.empty() && isSpace(rest_.front())) rest_.remove_prefix(1);
  }

  std::string_view rest_;
};

}  // namespace

LineVersion ReadLineVersion(std::string_view line) {
  constexpr std::string_view kName = " HTTP/";
  // " HTTP/" digit "." digit
  constexpr std::size_t kVersionSize = kName.size() + 3;
  if (line.size() < kVersionSize) return LineVersion::kMalformed;
  const std::string_view version = line.substr(line.size() - kVersionSize);
  if (!version.starts_with(kName) || !isDigit(version[6]) || version[7] != '.' ||
      !isDigit(version[8])) {
    return LineVersion::kMalformed;
  }
  const char major = version[6];
  const char minor = version[8];
  if (major == '0') return LineVersion::kMalformed;
  if (major > '1')
    return line == "PRI * HTTP/2.0" ? LineVersion::kMalformed : LineVersion::kUnsupported;
  if (minor == '0') return LineVersion::kHTTP10;
  return minor == '1' ? LineVersion::kHTTP11 : LineVersion::kLaterMinor;
}

void TransferCodings::add(std::string_view value) {
  present_ = true;
  ListReader list(value);
  while (list.next()) {
    // transfer-coding = token *( OWS ";" OWS token BWS "=" BWS ( token / quoted-string ) )
    const std::string_view name = list.token();
    if (name.empty()) {
      malformed_ = true;
      return;
    }
    bool parameters = false;
    while (list.take(';')) {
      parameters = true;
      if (list.token().empty() || !list.take('=') ||
          (list.token().empty() && !list.quotedString())) {
        malformed_ = true;
        return;
      }
    }
    if (!list.elementEnds()) {
      malformed_ = true;
      return;
    }
    if (equalsIgnoringCase(name, "chunked")) {
      chunkedTwice_ = chunkedTwice_ || chunked_;
      chunked_ = true;
      chunkedParameters_ = chunkedParameters_ || parameters;
    } else if (chunked_) {
      codingAfterChunked_ = true;
    } else {
      codingBeforeChunked_ = true;
    }
  }
}

TransferCodings::Verdict TransferCodings::verdict() const {
  if (!present_) return Verdict::kNone;
  if (malformed_ || chunkedTwice_ || !chunked_ || codingAfterChunked_) return Verdict::kMalformed;
  if (codingBeforeChunked_ || chunkedParameters_) return Verdict::kNotImplemented;
  return Verdict::kChunked;
}

namespace {

// listsBareElement reports whether the list value holds an element that is the token name alone
// (in any letter case), with neither value nor parameters.
bool listsBareElement(std::string_view value, std::string_view name) {
  ListReader list(value);
  while (list.next()) {
    const std::string_view element = list.token();
    if (equalsIgnoringCase(element, name) && list.elementEnds()) return true;
    // Skip the rest of another element, parameters and all.
    while (!list.elementEnds()) {
      if (list.token().empty() && !list.quotedString() && !list.take(';') && !list.take('=')) {
        return false;
      }
    }
  }
  return false;
}

}  // namespace

bool ExpectsContinue(std::string_view value) { return listsBareElement(value, "100-continue"); }

bool ConnectionCloses(std::string_view value) { return listsBareElement(value, "close"); }

}  // namespace appkit
