#include "http/request_stream.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <limits>

namespace appkit {

namespace http = boost::beast::http;

namespace {

// hasBareLF reports whether text holds, from its byte at, an LF that no CR comes before.
bool hasBareLF(std::string_view text, std::size_t at) {
  for (at = text.find('\n', at); at != std::string_view::npos; at = text.find('\n', at + 1)) {
    if (at == 0 || text[at - 1] != '\r') return true;
  }
  return false;
}

// holdsControlByte reports whether text holds a control byte other than HTAB.
bool holdsControlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

}  // namespace

void RequestStream::HeadText::clear() {
  // A text grown by one huge head is let go rather than kept for the connection's lifetime.
  for (std::string* text : {&method, &target, &host}) {
    if (text->capacity() > kKeptTextSize) {
      std::string().swap(*text);
    } else {
      text->clear();
    }
  }
  version = 11;
  hostFields = 0;
}

RequestStream::Parser::Parser(HeadText& head, std::uint32_t headLimit) : head_(head) {
  header_limit(headLimit);
  // Stop after the head so that its size can be told apart from the body's.
  eager(false);
}

std::size_t RequestStream::Parser::take(std::string_view bytes, error_code& ec) {
  takenEnd_ = bytes.data() + bytes.size();
  return put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
}

bool RequestStream::Parser::folded(string_view name) const {
  // The parser hands a field over only once it has seen the byte after the field's last line,
  // so that byte lies within the bytes taken.
  const std::string_view rest(name.data(), static_cast<std::size_t>(takenEnd_ - name.data()));
  const std::size_t lineEnd = rest.find('\n');
  return lineEnd != std::string_view::npos && lineEnd + 1 < rest.size() &&
         (rest[lineEnd + 1] == ' ' || rest[lineEnd + 1] == '\t');
}

void RequestStream::Parser::refuse(RefusedHead refusal, error_code& ec) {
  refusal_ = refusal;
  ec = http::error::bad_value;
}

void RequestStream::Parser::on_request_impl(http::verb, string_view method, string_view target,
                                            int version, error_code&) {
  head_.method.assign(method.data(), method.size());
  head_.target.assign(target.data(), target.size());
  head_.version = version;
}

void RequestStream::Parser::on_field_impl(http::field name, string_view fieldName,
                                          string_view value, error_code& ec) {
  // The fields of a chunked body's trailer decide nothing.
  if (is_header_done()) return;
  if (++fields_ > kFieldLimit) return refuse(RefusedHead::kTooLarge, ec);
  switch (name) {
    case http::field::host:
      ++head_.hostFields;
      head_.host.assign(value.data(), value.size());
      break;
    case http::field::expect:
      expectsContinue_ = expectsContinue_ || ExpectsContinue({value.data(), value.size()});
      break;
    case http::field::connection:
      closeAsked_ = closeAsked_ || ConnectionCloses({value.data(), value.size()});
      break;
    case http::field::transfer_encoding:
      codings_.add({value.data(), value.size()});
      if (folded(fieldName)) refuse(RefusedHead::kMalformed, ec);
      break;
    case http::field::content_length:
      // Some peers unfold a folded framing field and others refuse it or read only its first
      // line; some take a list of lengths ("5, 5", in one field or in several) as one length and
      // others refuse it. Either way a front end and the back end could see different ends of
      // the body.
      if (lengthSeen_ || value.find(',') != string_view::npos || folded(fieldName)) {
        refuse(RefusedHead::kMalformed, ec);
      }
      lengthSeen_ = true;
      break;
    default:
      break;
  }
}

void RequestStream::Parser::on_header_impl(error_code& ec) {
  // Taken now: Beast lets a Connection field in a chunked body's trailer change its own reading.
  keepsAlive_ = keep_alive() && !closeAsked_;
  const TransferCodings::Verdict verdict = codings_.verdict();
  if (verdict == TransferCodings::Verdict::kNone) return;
  // An HTTP/1.0 peer in front may know nothing of Transfer-Encoding and take the body as ending
  // elsewhere, so the framing is faulty whatever it says.
  if (head_.version < 11) return refuse(RefusedHead::kMalformed, ec);
  switch (verdict) {
    case TransferCodings::Verdict::kChunked:
      // Beast reads the codings in its own way; the body is taken as chunked only when both agree.
      if (!chunked()) refuse(RefusedHead::kMalformed, ec);
      break;
    case TransferCodings::Verdict::kNotImplemented:
      refuse(RefusedHead::kNotImplemented, ec);
      break;
    default:
      refuse(RefusedHead::kMalformed, ec);
      break;
  }
}

void RequestStream::Parser::on_chunk_header_impl(std::uint64_t, string_view extensions,
                                                 error_code& ec) {
  // Beast takes any byte inside a quoted extension value, where no control byte is valid: a front
  // end may take a bare LF there for the end of the line (held back unfinished, such a line
  // already closes), or a NUL for the end of its text, and so find the chunk's data elsewhere.
  if (holdsControlByte({extensions.data(), extensions.size()})) {
    ec = http::error::bad_chunk_extension;
  }
}

void RequestStream::refuse(RefusedHead refusal, std::string_view date, std::string& out) {
  AppendRefusal(refusal, head_.method, date, out);
  closing_ = true;
}

std::optional<std::size_t> RequestStream::startMessage(std::string_view input,
                                                       std::string_view date, std::string& out) {
  const std::size_t lineEnd = input.find('\n', lineSearched_);
  if (lineEnd == std::string_view::npos) {
    lineSearched_ = input.size();
    // However it ends, this line is over the limit already.
    if (input.size() >= kRequestLineLimit) refuse(RefusedHead::kLineTooLong, date, out);
    return std::nullopt;
  }
  lineSearched_ = 0;
  const std::size_t lineSize = lineEnd + 1;
  if (lineSize > kRequestLineLimit) {
    refuse(RefusedHead::kLineTooLong, date, out);
    return std::nullopt;
  }
  // A bare LF ends no line: a front end that reads it otherwise would see other requests.
  if (lineEnd == 0 || input[lineEnd - 1] != '\r') {
    refuse(RefusedHead::kMalformed, date, out);
    return std::nullopt;
  }
  const std::string_view line = input.substr(0, lineEnd - 1);
  if (line.empty()) {
    if (++emptyLines_ > kEmptyLinesIgnored) refuse(RefusedHead::kMalformed, date, out);
    return lineSize;
  }
  emptyLines_ = 0;
  const LineVersion version = ReadLineVersion(line);
  if (version == LineVersion::kMalformed) {
    refuse(RefusedHead::kMalformed, date, out);
    return std::nullopt;
  }
  headLimit_ = static_cast<std::uint32_t>(lineSize) + kHeaderSectionLimit;
  // head_ is already clear: it starts so, and is cleared as each message ends.
  parser_.emplace(head_, headLimit_);
  headBytes_ = 0;
  answered_ = false;
  // An HTTP/1.0 or HTTP/1.1 line is left in the input, for the parser to take with the fields.
  if (version == LineVersion::kHTTP10 || version == LineVersion::kHTTP11) return 0;
  // Beast reads only HTTP/1.0 and HTTP/1.1; the method and target are still checked by it.
  std::string asHTTP11(input.substr(0, lineSize));
  asHTTP11.replace(asHTTP11.size() - 5, 3, "1.1");
  boost::beast::error_code ec;
  parser_->take(asHTTP11, ec);
  // A line that the parser takes leaves it waiting for the fields.
  if (ec != http::error::need_more) {
    refuse(RefusedHead::kMalformed, date, out);
    return std::nullopt;
  }
  if (version == LineVersion::kUnsupported) {
    refuse(RefusedHead::kVersionNotSupported, date, out);
    return std::nullopt;
  }
  headBytes_ = lineSize;
  return lineSize;
}

void RequestStream::answer(bool bodyBegun, std::string_view date, AnswerScratch& scratch,
                           std::string& out) {
  answered_ = true;
  const RequestHead request{.method = head_.method,
                            .target = head_.target,
                            .version = head_.version,
                            .hostFields = head_.hostFields,
                            .host = head_.host,
                            .keepAlive = parser_->keepsAlive()};
  const std::size_t answerStart = out.size();
  if (!AppendAnswer(request, date, scratch, out)) {
    closing_ = true;
  } else if (parser_->expectsContinue() && head_.version >= 11 && !bodyBegun &&
             !parser_->is_done()) {
    // The client holds its body back until asked for it. Before an answer that closes the
    // connection it is not asked: the body would only be thrown away.
    out.insert(answerStart, kContinueAnswer);
  }
}

void RequestStream::consume(std::string_view data, std::string_view date, AnswerScratch& scratch,
                            std::string& out) {
  if (closing_) return;
  std::string_view input = data;
  if (!pending_.empty()) {
    pending_.append(data);
    input = pending_;
  }
  std::size_t used = 0;
  // Whether any of the body of the head that completed in this call has arrived. A head is
  // answered in the call in which it completes, once the body bytes that came with it are parsed.
  bool bodyBegun = false;
  while (used < input.size() && !closing_) {
    if (!parser_) {
      const std::optional<std::size_t> started = startMessage(input.substr(used), date, out);
      if (!started) break;
      used += *started;
      continue;
    }
    boost::beast::error_code ec;
    const bool headWasDone = parser_->is_header_done();
    // A body of any size is taken, but Beast counts a chunk's size off its limit even when it then
    // finds the chunk's header incomplete, and again each time that header is handed over with
    // more bytes; renewing the limit before each call keeps a header cut across reads from using
    // it up.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    const std::size_t taken = parser_->take(input.substr(used), ec);
    used += taken;
    if (!headWasDone) headBytes_ += taken;
    if (ec == http::error::need_more) break;
    if (ec) {
      // A body whose framing is broken within the bytes that came with its head is refused
      // before anything is answered; once the answer is out, the connection can only end.
      if (!answered_) {
        refuse(ec == http::error::header_limit ? RefusedHead::kTooLarge : parser_->refusal(), date,
               out);
      }
      closing_ = true;
      break;
    }
    if (!headWasDone && parser_->is_header_done()) {
      // Beast measures its limit from where the fields began in the input it was handed, so a
      // head a little over the limit could pass depending on the reads it came in; the whole head
      // is held to the limit here.
      if (headBytes_ > headLimit_) {
        refuse(RefusedHead::kTooLarge, date, out);
        break;
      }
      bodyBegun = used < input.size();
    }
    if (parser_->is_done()) {
      if (!answered_) answer(bodyBegun, date, scratch, out);
      parser_.reset();
      // An idle connection then keeps no storage that a huge head grew.
      head_.clear();
    }
  }
  const std::size_t rest = input.size() - used;
  // Empty lines skipped so far count towards their bound until a request line comes.
  idle_ = !parser_ && rest == 0 && emptyLines_ == 0;
  if (!closing_ && rest > 0 && parser_ && !parser_->is_header_done() &&
      headBytes_ + rest > headLimit_) {
    refuse(RefusedHead::kTooLarge, date, out);
  }
  const bool inBody = !closing_ && parser_ && parser_->is_header_done();
  if (inBody && rest > 0) {
    // Within a body, Beast holds back only a chunk line or the trailer section, until it finds
    // their end, with no bound and looking only for CRLF: a line ended by a bare LF would hold the
    // connection until the client gave up. Bytes held from an earlier call are searched only once,
    // as the parser takes none of them before their end comes.
    const std::string_view held = input.substr(used);
    const bool broken =
        rest > kHeaderSectionLimit || hasBareLF(held, used == 0 ? bodyLineSearched_ : 0);
    if (broken && !answered_) refuse(RefusedHead::kMalformed, date, out);
    closing_ = broken;
    bodyLineSearched_ = held.size();
  } else {
    bodyLineSearched_ = 0;
  }
  // A body still under way once every byte that came with its head is checked.
  if (inBody && !closing_ && !answered_) answer(bodyBegun, date, scratch, out);
  if (closing_ || rest == 0) {
    std::string().swap(pending_);
  } else if (input.data() == pending_.data()) {
    pending_.erase(0, used);
  } else {
    pending_.assign(input.substr(used));
  }
}

}  // namespace appkit
