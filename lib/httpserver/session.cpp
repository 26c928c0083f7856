#include "httpserver/session.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "http/http_answer.h"
#include "http/request_stream.h"

namespace appkit {
namespace {

// Buffers up to this size are kept for reuse; everyday answers and paths fit easily, and a few
// dozen connections with answers on their way at once are usual.
constexpr std::size_t kKeptBufferSize = 4096;
constexpr std::size_t kKeptBuffers = 64;
// The scratch buffers keep up to this much of what a large request grew.
constexpr std::size_t kKeptScratchSize = std::size_t{64} * 1024;

}  // namespace

std::string SessionShared::takeBuffer() {
  if (buffers_.empty()) return {};
  std::string buffer = std::move(buffers_.back());
  buffers_.pop_back();
  return buffer;
}

void SessionShared::keepBuffer(std::string& buffer) {
  if (buffers_.size() < kKeptBuffers && buffer.capacity() <= kKeptBufferSize &&
      buffer.capacity() != 0) {
    buffer.clear();
    buffers_.push_back(std::move(buffer));
  }
  std::string().swap(buffer);
}

std::unique_ptr<RequestStream>& SessionShared::lendStream() {
  if (!spare_) spare_ = std::make_unique<RequestStream>();
  return spare_;
}

void SessionShared::shedLargeBuffers() {
  for (std::string* buffer : {&scratch_.decodedPath, &scratch_.cleanPath, &scratch_.location}) {
    if (buffer->capacity() > kKeptScratchSize) std::string().swap(*buffer);
  }
}

void SessionShared::letGo() {
  std::vector<std::string>().swap(buffers_);
  ReturnFreeMemory();
}

std::string_view SessionShared::date() {
  const std::time_t second = std::time(nullptr);
  if (second != dateShown_) {
    date_ = FormatHTTPDate(second);
    dateShown_ = second;
  }
  return {date_.data(), date_.size()};
}

Actions Session::Received(std::string_view bytes, bool filled, SessionShared& shared) {
  switch (phase_) {
    case Phase::kServing:
    case Phase::kPaused:
      break;
    case Phase::kClosingWhenSent:
      // The client sends on after its last request: closing now could reset the connection.
      phase_ = Phase::kDrainingWhenSent;
      return {};
    default:
      return {};
  }
  const bool wasSending = !outgoing_.empty();
  std::string& out = wasSending ? queued_ : outgoing_;
  if (out.empty()) out = shared.takeBuffer();
  std::unique_ptr<RequestStream>& stream = stream_ ? stream_ : shared.lendStream();
  stream->consume(bytes, shared.date(), shared.scratch_, out);
  shared.shedLargeBuffers();
  if (stream->closing()) {
    // The rest of a request cut off by its answer, its body say, may still be on its way.
    phase_ = filled || !stream->idle() ? Phase::kDrainingWhenSent : Phase::kClosingWhenSent;
    // A stream that ends cannot serve another connection.
    stream.reset();
  } else if (stream->idle()) {
    // Between requests the connection gives its stream back, or lets it go if one is kept.
    if (stream_ && !shared.spare_) shared.spare_ = std::move(stream_);
    stream_.reset();
  } else if (!stream_) {
    stream_ = std::move(shared.spare_);
  }
  if (out.empty()) shared.keepBuffer(out);
  const std::size_t holds = holding();
  if (holds > kSmallHolding && holds > counted_ && !Last() &&
      shared.budget_.Over(static_cast<std::int64_t>(holds - counted_))) {
    return overBudget(shared);
  }
  if (outgoing_.empty()) return account(shared, finish(shared));
  if (phase_ == Phase::kServing && unsentSize() >= kReadSize) phase_ = Phase::kPaused;
  return account(shared, {.send = !wasSending});
}

Actions Session::Sent(std::size_t count, SessionShared& shared) {
  sentSoFar_ += count;
  if (sentSoFar_ < outgoing_.size()) return account(shared, {.send = true});
  sentSoFar_ = 0;
  outgoing_.swap(queued_);
  shared.keepBuffer(queued_);
  if (!outgoing_.empty()) return account(shared, {.send = true});
  if (phase_ == Phase::kPaused) phase_ = Phase::kServing;
  return account(shared, finish(shared));
}

Actions Session::PeerClosed(SessionShared& shared) {
  switch (phase_) {
    case Phase::kServing:
    case Phase::kPaused:
    case Phase::kDrainingWhenSent:
      phase_ = Phase::kClosingWhenSent;
      break;
    default:
      break;
  }
  return outgoing_.empty() ? finish(shared) : Actions{};
}

Actions Session::Failed(SessionShared& shared) { return close(shared); }

Actions Session::finish(SessionShared& shared) {
  switch (phase_) {
    case Phase::kClosingWhenSent:
    case Phase::kDraining:
      return close(shared);
    case Phase::kDrainingWhenSent:
      phase_ = Phase::kDraining;
      return {.shutDown = true};
    default:
      return {};
  }
}

Actions Session::close(SessionShared& shared) {
  phase_ = Phase::kClosed;
  // The answers stay until Release: a send that the kernel carries out may still be reading
  // them.
  stream_.reset();
  return account(shared, {.close = true});
}

void Session::Release(SessionShared& shared) {
  std::string().swap(outgoing_);
  std::string().swap(queued_);
  sentSoFar_ = 0;
  account(shared, {});
}

std::size_t Session::holding() const {
  // What the answers take up, which their growth may have made twice what they hold.
  const auto taken = [](const std::string& answers) {
    return answers.empty() ? 0 : answers.capacity();
  };
  return (stream_ ? stream_->held() : 0) + taken(outgoing_) + taken(queued_);
}

Actions Session::account(SessionShared& shared, Actions next) {
  const std::size_t holds = holding();
  if (shared.budget_.Add(static_cast<std::int64_t>(holds) - static_cast<std::int64_t>(counted_))) {
    shared.letGo();
  }
  counted_ = holds;
  return next;
}

Actions Session::overBudget(SessionShared& shared) {
  // Answers on their way cannot be taken back, and a refusal would follow them.
  if (!outgoing_.empty()) return close(shared);
  stream_.reset();
  outgoing_ = shared.takeBuffer();
  AppendRefusal(RefusedHead::kTooLarge, {}, shared.date(), outgoing_);
  // The rest of the head may still be on its way.
  phase_ = Phase::kDrainingWhenSent;
  return account(shared, {.send = true});
}

}  // namespace appkit
