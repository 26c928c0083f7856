#pragma once

// The life of one connection to a back end, whichever event loop carries its bytes: what it has
// read, what it must send, when it drains and when it closes. Internal to the back end.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_answer.h"
#include "http/request_stream.h"
#include "httpserver/memory_budget.h"

namespace appkit {

// The size of the reads a worker makes itself (a new connection's first, every read on epoll),
// and of the answers a connection may hold unsent before it stops reading.
inline constexpr std::size_t kReadSize = std::size_t{64} * 1024;

// Actions is what the loop must do for a connection after the session took an event, in this
// order: close it (then nothing else), shut down its sending side, start sending Unsent().
struct Actions {
  // Bytes wait in Unsent() and no send of them is under way: the loop starts one, and reports
  // what the socket took with Session::Sent.
  bool send = false;
  // Shut down the sending side: the last answer is out, and what the client still sends is read
  // and dropped until it closes, since closing with unread bytes would reset the connection and
  // could destroy that answer before the client reads it.
  bool shutDown = false;
  // Close the connection; the session is Closed() from then on.
  bool close = false;

  bool operator==(const Actions&) const = default;
};

// SessionShared is what the sessions of one worker share: a connection's bytes are parsed and
// answered before any other connection of the worker runs, so the buffers for it need not be per
// connection, and a connection between requests holds none. Not synchronised: one per worker.
class SessionShared {
 public:
  // budget is the back end's, or nullptr for none.
  explicit SessionShared(std::shared_ptr<MemoryBudget> budget = nullptr)
      : budget_(std::move(budget)) {}
  SessionShared(const SessionShared&) = delete;
  SessionShared& operator=(const SessionShared&) = delete;

 private:
  friend class Session;

  // takeBuffer returns an empty buffer, one kept from earlier answers where there is one.
  std::string takeBuffer();
  // keepBuffer keeps buffer for later answers if it is of everyday size and few are kept.
  void keepBuffer(std::string& buffer);
  // lendStream returns the stream lent to connections between requests while their bytes are
  // parsed; it becomes a connection's own only while a request stays under way.
  std::unique_ptr<RequestStream>& lendStream();
  // shedLargeBuffers lets go of the scratch buffers that an unusually large request grew, which
  // would otherwise stay with the worker for the rest of the process.
  void shedLargeBuffers();
  // date gives the Date header's value, formatted again only when the second changes.
  std::string_view date();
  // letGo lets go of the buffers kept for reuse and hands the memory that the allocator keeps
  // free back to the system.
  void letGo();

  AnswerScratch scratch_;
  BudgetShare budget_;
  std::unique_ptr<RequestStream> spare_;
  std::vector<std::string> buffers_;
  std::time_t dateShown_ = -1;
  HTTPDate date_{};
};

// Session is one connection's life: it takes events (bytes arrived, bytes sent, the client's end
// of the stream, a failure) and answers each with the Actions the loop carries out; whether the
// loop should read is asked with WantsBytes() and Paused(). A connection between requests holds
// only this object, a few dozen bytes. One rule of back-pressure: a connection stops reading once
// kReadSize bytes of answers wait unsent, and reads again once they are all sent, so a client that
// does not read its answers cannot make the back end hold much more. What it holds counts
// against the back end's memory budget: once that is spent, a connection that would hold more
// than kSmallHolding is refused, with 431 when all it holds is an unfinished head, at once when
// answers wait for it.
//   Actions next = session.Received(bytes, bytes.size() == bufferSize, shared);
//   if (next.send) socket.send(session.Unsent()) ... next = session.Sent(taken);
class Session {
 public:
  // A connection that holds no more than this is never refused for the budget's sake.
  static constexpr std::size_t kSmallHolding = std::size_t{16} * 1024;

  // Received hands the session bytes that arrived, and answers every request they complete.
  // filled: they filled the read's buffer, so more may be waiting.
  Actions Received(std::string_view bytes, bool filled, SessionShared& shared);

  // Sent reports that the socket took count bytes from the front of Unsent().
  Actions Sent(std::size_t count, SessionShared& shared);

  // PeerClosed reports the client's end of the stream: what it asked is still answered.
  Actions PeerClosed(SessionShared& shared);

  // Failed reports a read or send that failed: the connection closes at once.
  Actions Failed(SessionShared& shared);

  // Unsent is what to send next; it stays where it is until the next event, so a send that the
  // kernel carries out later may point at it.
  std::string_view Unsent() const { return std::string_view(outgoing_).substr(sentSoFar_); }

  // Last reports that the connection ends once Unsent() and what follows it are sent: the socket
  // may hold back a short tail so that the FIN goes out with it rather than on its own.
  bool Last() const {
    return phase_ == Phase::kClosingWhenSent || phase_ == Phase::kDrainingWhenSent;
  }

  // WantsBytes reports whether the loop should read the connection. It does not while reading is
  // Paused(), nor once the connection takes no further request and only sends its last answers.
  bool WantsBytes() const { return phase_ == Phase::kServing || phase_ == Phase::kDraining; }

  // Paused reports that too many answers wait unsent: a read under way should be called off.
  bool Paused() const { return phase_ == Phase::kPaused; }

  bool Closed() const { return phase_ == Phase::kClosed; }

  // Release lets go of what a Closed() session still holds, once no send that the kernel
  // carries out reads it any more; the loop calls it before it frees the session.
  void Release(SessionShared& shared);

 private:
  enum class Phase : std::uint8_t {
    kServing,           // reads requests and answers them
    kPaused,            // reads again once the answers held are sent
    kClosingWhenSent,   // takes no further request: closes once its answers are sent
    kDrainingWhenSent,  // the same, but bytes may still come: shuts down and drains once sent
    kDraining,          // drops what the client sends, and closes when the client does
    kClosed,
  };

  std::size_t unsentSize() const { return outgoing_.size() - sentSoFar_ + queued_.size(); }
  // holding is what the connection holds against the budget.
  std::size_t holding() const;
  // account counts what the connection holds now against the budget, and returns next.
  Actions account(SessionShared& shared, Actions next);
  // overBudget refuses a connection whose bytes would take the back end over its budget.
  Actions overBudget(SessionShared& shared);
  // finish decides what follows once every answer is sent.
  Actions finish(SessionShared& shared);
  Actions close(SessionShared& shared);

  Phase phase_ = Phase::kServing;
  std::size_t sentSoFar_ = 0;
  // What the connection holds as counted against the budget.
  std::size_t counted_ = 0;
  // The request under way, if one is; a connection between requests has none.
  std::unique_ptr<RequestStream> stream_;
  // The answers being sent, from sentSoFar_, and those made meanwhile, which follow them.
  std::string outgoing_;
  std::string queued_;
};

}  // namespace appkit
