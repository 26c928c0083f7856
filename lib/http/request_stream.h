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
// Transfer-Encoding, a Content-Length that lists more than one length (in one field or in
// several). Up to kEmptyLinesIgnored empty lines before a request line are skipped. A later
// HTTP/1 minor version is served as HTTP/1.1, HTTP/2.0 and above get 505. A request line over
// kRequestLineLimit gets 414; a header section over kHeaderSectionLimit, or of more than
// kFieldLimit fields, gets 431.
//
// A head is answered only once the body bytes that arrived with it are parsed, so that a chunked
// body whose framing is broken within them gets 400 and a close instead of an answer: a chunk
// size that is not 1*HEXDIG or overflows 64 bits ("0x5", "+5", "-1", " 5", "5 "), an extension
// that is not ";" name [ "=" value ] with only optional white space around ";" and "=" ("5;",
// "5;a[=x"), an extension holding a control byte other than HTAB, chunk data not followed by
// CRLF, a chunk line or trailer line ended by a bare LF or holding a bare CR, and a chunk line or
// trailer section still not whole after kHeaderSectionLimit bytes. The same faults in bytes that
// arrive after the answer end the connection once that answer is sent.
//   RequestStream stream;
//   stream.consume(bytesRead, date, scratch, out);  // out gets every answer the bytes complete
//   if (stream.closing()) ...                       // send out, then end the connection
class RequestStream {
 public:
  // The longest request line served, CRLF included; a longer one gets 414. Far above the
  // longest target a browser or the project's clients send, and the bound of common servers.
  static constexpr std::uint32_t kRequestLineLimit = 8 * 1024;

  // The largest header section served (the field lines and the empty line after them); a larger
  // one gets 431. It also bounds a chunk line and a chunked body's trailer section.
  static constexpr std::uint32_t kHeaderSectionLimit = 64 * 1024;

  // The most header fields served; one more gets 431.
  static constexpr int kFieldLimit = 100;

  // The empty lines (CRLF) skipped before a request line; one more is a 400.
  static constexpr int kEmptyLinesIgnored = 8;

  // consume parses data after what earlier calls left over and appends to out, with date as the
  // Date header's value, the answer of AppendAnswer to each head that completes, or of
  // AppendRefusal to a head that is refused. A head is answered in the call in which it
  // completes, once the body bytes of that call are parsed: a body broken within them is refused
  // instead, and one broken later only ends the connection. A head with "Expect: 100-continue"
  // (HTTP/1.1 and later) whose body has not begun to arrive gets kContinueAnswer just before an
  // answer that keeps the connection. Once closing() holds, consume appends nothing more.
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

    // headLimit bounds the request line and the header section together.
    Parser(HeadText& head, std::uint32_t headLimit);

    // take hands the parser the next bytes, as put does.
    std::size_t take(std::string_view bytes, error_code& ec);

    // refusal is the answer to a head that the parser refused with an error.
    RefusedHead refusal() const { return refusal_; }

    bool expectsContinue() const { return expectsContinue_; }

    // keepsAlive reports whether the head allows another request after this one; its trailer, if
    // any, plays no part. Beast lets an HTTP/1.0 "Connection: keep-alive" win over a "close"
    // beside it; close always wins here.
    bool keepsAlive() const { return keepsAlive_; }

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
    int fields_ = 0;
    bool lengthSeen_ = false;
    bool expectsContinue_ = false;
    bool closeAsked_ = false;
    bool keepsAlive_ = true;
  };

  // startMessage reads the request line at the start of input, once it is whole, and starts a
  // new parser on it. Returns the bytes it used: an empty line skipped, a line of a later version
  // handed to the parser as HTTP/1.1, or none, when the parser is to take the line itself. Returns
  // nothing when the line is not whole yet or is refused (the answer is then in out and closing_
  // is set).
  std::optional<std::size_t> startMessage(std::string_view input, std::string_view date,
                                          std::string& out);

  // answer appends the answer to the head just parsed, with a 100 Continue before it where the
  // client waits for one; bodyBegun tells whether any of the body came with the head.
  void answer(bool bodyBegun, std::string_view date, AnswerScratch& scratch, std::string& out);

  void refuse(RefusedHead refusal, std::string_view date, std::string& out);

  HeadText head_;
  std::optional<Parser> parser_;
  // The bytes of the current head taken so far, to refuse a head cut in pieces at the same size
  // as one parsed whole, and the most it may take: its request line and kHeaderSectionLimit.
  std::size_t headBytes_ = 0;
  std::uint32_t headLimit_ = 0;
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
