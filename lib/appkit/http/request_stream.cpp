#include "appkit/http/request_stream.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <limits>

namespace appkit {

namespace http = boost::beast::http;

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

RequestStream::Parser::Parser(HeadText& head) : head_(head) {
  header_limit(kHeadLimit);
  // Stop after the head so that its size can be told apart from the body's.
  eager(false);
}

void RequestStream::Parser::on_request_impl(http::verb, string_view method, string_view target,
                                            int version, error_code&) {
  head_.method.assign(method.data(), method.size());
  head_.target.assign(target.data(), target.size());
  head_.version = version;
}

void RequestStream::Parser::on_field_impl(http::field name, string_view, string_view value,
                                          error_code&) {
  if (name == http::field::transfer_encoding) transferEncoded_ = true;
  if (name != http::field::host) return;
  ++head_.hostFields;
  head_.host.assign(value.data(), value.size());
}

void RequestStream::Parser::on_header_impl(error_code& ec) {
  // Without chunked as the last coding the body has no knowable end, and guessing one would let a
  // client slip a request past whatever sits in front of the back end.
  if (transferEncoded_ && !chunked()) ec = http::error::bad_transfer_encoding;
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
  while (used < input.size() && !closing_) {
    if (!parser_) {
      // head_ is already clear: it starts so, and is cleared as each message ends.
      headBytes_ = 0;
      answered_ = false;
      parser_.emplace(head_);
    }
    boost::beast::error_code ec;
    const bool headWasDone = parser_->is_header_done();
    // A body of any size is taken, but Beast counts a chunk's size off its limit even when it then
    // finds the chunk's header incomplete, and again each time that header is handed over with
    // more bytes; renewing the limit before each call keeps a header cut across reads from using
    // it up.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    const std::size_t taken =
        parser_->put(boost::asio::buffer(input.data() + used, input.size() - used), ec);
    used += taken;
    if (!headWasDone) headBytes_ += taken;
    if (ec == http::error::need_more) break;
    if (ec) {
      if (!answered_) {
        AppendRefusal(
            ec == http::error::header_limit ? RefusedHead::kTooLarge : RefusedHead::kMalformed,
            date, out);
      }
      closing_ = true;
      break;
    }
    if (parser_->is_header_done() && !answered_) {
      answered_ = true;
      // Beast measures its limit from where the request line, or else the fields, began in the
      // input it was handed, so a head a little over the limit could pass depending on the reads
      // it came in; the whole head is held to the limit here.
      if (headBytes_ > kHeadLimit) {
        AppendRefusal(RefusedHead::kTooLarge, date, out);
        closing_ = true;
        break;
      }
      const RequestHead request{.method = head_.method,
                                .target = head_.target,
                                .version = head_.version,
                                .hostFields = head_.hostFields,
                                .host = head_.host,
                                .keepAlive = parser_->keep_alive()};
      if (!AppendAnswer(request, date, scratch, out)) closing_ = true;
    }
    if (parser_->is_done()) {
      parser_.reset();
      // An idle connection then keeps no storage that a huge head grew.
      head_.clear();
    }
  }
  const std::size_t rest = input.size() - used;
  idle_ = !parser_ && rest == 0;
  if (!closing_ && rest > 0 && parser_ && !parser_->is_header_done() &&
      headBytes_ + rest > kHeadLimit) {
    AppendRefusal(RefusedHead::kTooLarge, date, out);
    closing_ = true;
  }
  if (closing_ || rest == 0) {
    std::string().swap(pending_);
  } else if (input.data() == pending_.data()) {
    pending_.erase(0, used);
  } else {
    pending_.assign(input.substr(used));
  }
}

}  // namespace appkit
