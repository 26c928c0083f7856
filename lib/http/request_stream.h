#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_answer.h"
#include "http/request_framing.h"

namespace appkit {

// RequestStream is the HTTP side of one connection to a test back end, with no socket: it is
// handed the bytes in the pieces they arrived in and appends the answers to send back. Only a
// head cut in two between pieces is kept; any body, by Content-Length or chunked, is parsed and
// dropped as it arrives. A plain value for one connection, not synchronised.
//
// Where a front end and the back end could disagree on where a request ends, the request is
// refused and the connection closed: a Transfer-Encoding in HTTP/1.0, codings other than chunked
// alone (400 when chunked is not final, 501 when it is), a folded Content-Length or
// Transfer-Encoding. Up to kEmptyLinesIgnored empty lines before a request line are skipped. A
// later HTTP/1 minor version is served as HTTP/1.1, HTTP/2.0 and above get 505, and a request line
// over the head limit gets 414. A chunk line or trailer section that holds a bare LF, or that is
// still not whole after kHeadLimit bytes, and a chunk extension that holds a control byte other
// than HTAB, end the connection after the answer already sent.
//   RequestStream stream;
//   stream.consume(bytesRead, date, scratch, out);  // out gets every answer the bytes complete
//   if (stream.closing()) ...                       // send out, then end the connection
class RequestStream {
 public:
  // The largest request head served; a longer one gets 431, or 414 when its request line alone is
  // longer (Beast's default limit would be 8 KiB).
  static constexpr std::uint32_t kHeadLimit = 1 << 20;

  // The empty lines (CRLF) skipped before a request line; one more is a 400.
  static constexpr int kEmptyLinesIgnored = 8;

  // consume parses data after what earlier calls left over and appends to out, with date as the
  // Date header's value, the answer of AppendAnswer to each head as soon as it is complete, or of
  // AppendRefusal to a head that is refused. An answer goes out before its body is read, so a
  // broken body only ends the connection. A head with "Expect: 100-continue" (HTTP/1.1 and later)
  // whose body has not begun to arrive gets kContinueAnswer just before an answer that keeps the
  // connection. Once closing() holds, consume appends nothing more.
  void consume(std::string_view data, std::string_view date, AnswerScratch& scratch,
               std::string& out);

  // closing reports whether the connection must end once the answers appended so far are sent:
  // after a refusal, a broken body, or an answer that allows no further request.
  bool closing() const { return closing_; }

  // idle reports whether every byte handed over so far belongs to a request that is complete:
  // no head or body is under way and nothing is left over. A stream that is idle and not
  // closing answers whatever comes next exactly as a new stream would, so a connection between
  // requests needs no stream of its own.
  bool idle() const { return idle_; }

  // held is what the stream holds for a request under way, in bytes: the part of a head that
  // waits for the rest, and the texts copied out of it.
  std::size_t held() const {
    return pending_.capacity() + head_.method.capacity() + head_.target.capacity() +
           head_.host.capacity();
  }

 private:
  // The parts of a request head that the answer needs, copied out of the input as they are
  // parsed (the input may be gone by the time the head is complete).
  struct HeadText {
    std::string method;
    std::string target;
    std::string host;
    int version = 11;
    int hostFields = 0;

    // Texts up to this size keep their storage for the next head; larger ones give it back.
    static constexpr std::size_t kKeptTextSize = 4096;

    void clear();
  };

  // Parser collects the head into a HeadText and throws the body away, so that a body of any
  // size is consumed without being stored. It is handed a request line only once the line is
  // whole, and refuses what the framing rules above refuse.
  class Parser final : public boost::beast::http::basic_parser<true> {
   public:
    using string_view = boost::beast::string_view;
    using error_code = boost::beast::error_code;

    explicit Parser(HeadText& head);

    // take hands the parser the next bytes, as put does.
    std::size_t take(std::string_view bytes, error_code& ec);

    // refusal is the answer to a head that the parser refused with an error.
    RefusedHead refusal() const { return refusal_; }

    bool expectsContinue() const { return expectsContinue_; }

    // keepsAlive reports whether the head allows another request after this one. Beast lets an
    // HTTP/1.0 "Connection: keep-alive" win over a "close" beside it; close always wins here.
    bool keepsAlive() const { return keep_alive() && !closeAsked_; }

   private:
    void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                         int version, error_code&) override;
    void on_response_impl(int, string_view, int, error_code&) override {}
    void on_field_impl(boost::beast::http::field name, string_view fieldName, string_view value,
                       error_code& ec) override;
    void on_header_impl(error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, string_view extensions, error_code& ec) override;
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
      return body.size();
    }
    void on_finish_impl(error_code&) override {}

    // Whether the field that begins at name was folded onto a further line.
    bool folded(string_view name) const;

    void refuse(RefusedHead refusal, error_code& ec);

    HeadText& head_;
    TransferCodings codings_;
    // The end of the bytes of the current take, which holds the field being parsed.
    const char* takenEnd_ = nullptr;
    RefusedHead refusal_ = RefusedHead::kMalformed;
    bool expectsContinue_ = false;
    bool closeAsked_ = false;
  };

  // startMessage reads the request line at the start of input, once it is whole, and starts a
  // new parser on it. Returns the bytes it used: an empty line skipped, a line of a later version
  // handed to the parser as HTTP/1.1, or none, when the parser is to take the line itself. Returns
  // nothing when the line is not whole yet or is refused (the answer is then in out and closing_
  // is set).
  std::optional<std::size_t> startMessage(std::string_view input, std::string_view date,
                                          std::string& out);

  void refuse(RefusedHead refusal, std::string_view date, std::string& out);

  HeadText head_;
  std::optional<Parser> parser_;
  // The bytes of the current head taken so far, to refuse a head cut in pieces at the same size
  // as one parsed whole.
  std::size_t headBytes_ = 0;
  // How much of a request line not yet whole has been searched for its end.
  std::size_t lineSearched_ = 0;
  // How much of a chunk line or trailer section not yet whole has been searched for a bare LF.
  std::size_t bodyLineSearched_ = 0;
  int emptyLines_ = 0;
  bool answered_ = false;
  bool closing_ = false;
  bool idle_ = true;
  std::string pending_;
};

}  // namespace appkit
