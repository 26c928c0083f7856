// A worker on an io_uring loop. A new connection is read at once and, until its first bytes
// come, has a receive of one buffer; from then on the kernel receives for it into buffers that
// the worker shares between all of its connections (a multishot receive from a provided-buffer
// ring). Answers go out as submissions, so that one system call per turn of the loop sends them
// all and collects what arrived; a connection's first answers and its last go out with send(2)
// at once, so that a short connection is answered and closed within one turn. Built only with
// GATEWAY_IO_URING, and chosen only where the system lets the process set up such a ring.
#include <liburing.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "httpserver/session.h"
#include "httpserver/worker_loop.h"

namespace appkit {
namespace {

// Completions beyond the queue's size wait in the kernel until there is room, so it bounds no
// count.
constexpr unsigned kCompletionsPerSubmission = 8;
// The receive buffers lent to the kernel, shared by all of the worker's connections: at least
// one per connection with bytes in one turn of the loop, or a receive runs out and is made
// again in the next turn.
constexpr unsigned kReceiveBuffers = 256;
constexpr std::size_t kReceiveBufferSize = 2048;
constexpr unsigned short kReceiveBufferGroup = 0;

// A submission's user data is the address of the connection it serves, tagged in its two low
// bits (a Connection's address has them clear) with what it does; the worker's own submissions
// carry no address.
enum Operation : std::uint64_t { kUnanswered = 0, kReceive = 1, kSend = 2, kWakeUp = 3 };
constexpr std::uint64_t kOperationBits = 3;

// What the worker holds for each connection: its session, and the ring's part in it.
struct Connection : OpenConnections<Connection>::Link {
  explicit Connection(int socket) : fd(socket) {}

  // The receive the connection has in the kernel.
  enum class Receive : std::uint8_t { kNone, kArmed, kCallingOff };

  const int fd;
  Session session;
  // The submissions whose completions will name this connection: it is freed only once they
  // have all come back.
  int inFlight = 0;
  Receive receive = Receive::kNone;
  // The next receive takes one buffer, not many: a new connection's first, so that a short
  // connection holds no receive when it closes (a receive in flight keeps the socket open until
  // it is called off), and those after a read that filled its buffer, since a multishot receive
  // that the kernel serves for more than a few dozen buffers in a row may stop reporting
  // anything (Linux 6.18 does not report a reset that follows a 64 KiB burst, and the
  // connection never closes).
  bool oneBuffer = true;
  // The worker's count of submits when a submission naming the descriptor was last queued: it
  // is still queued while the count has not moved on.
  std::uint64_t queuedIn = 0;
};

static_assert(alignof(Connection) > kOperationBits);

std::uint64_t entry(const Connection* connection, Operation operation) {
  return reinterpret_cast<std::uint64_t>(connection) | operation;
}

// The receive buffers and the ring through which they are lent to the kernel, which takes one
// for each completed receive; the worker gives each back once its bytes are used.
class ReceiveBuffers {
 public:
  ReceiveBuffers() = default;
  ReceiveBuffers(const ReceiveBuffers&) = delete;
  ReceiveBuffers& operator=(const ReceiveBuffers&) = delete;
  ~ReceiveBuffers() {
    if (ring_ != nullptr) ::munmap(ring_, ringBytes());
  }

  // lend registers the buffers with uring. Returns 0 or a negated error number.
  int lend(io_uring& uring) {
    void* memory =
        ::mmap(nullptr, ringBytes(), PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
    if (memory == MAP_FAILED) return -errno;
    ring_ = static_cast<io_uring_buf_ring*>(memory);
    io_uring_buf_ring_init(ring_);
    io_uring_buf_reg registration{};
    registration.ring_addr = reinterpret_cast<std::uint64_t>(memory);
    registration.ring_entries = kReceiveBuffers;
    registration.bgid = kReceiveBufferGroup;
    const int registered = io_uring_register_buf_ring(&uring, &registration, 0);
    if (registered != 0) return registered;
    for (unsigned id = 0; id < kReceiveBuffers; ++id) giveBack(id);
    publish();
    return 0;
  }

  char* at(unsigned id) const { return bytes_.get() + std::size_t{id} * kReceiveBufferSize; }

  // giveBack returns buffer id to the kernel at the next publish.
  void giveBack(unsigned id) {
    io_uring_buf_ring_add(ring_, at(id), kReceiveBufferSize, static_cast<unsigned short>(id),
                          io_uring_buf_ring_mask(kReceiveBuffers), static_cast<int>(returned_++));
  }

  void publish() {
    if (returned_ == 0) return;
    io_uring_buf_ring_advance(ring_, static_cast<int>(returned_));
    returned_ = 0;
  }

 private:
  static std::size_t ringBytes() { return kReceiveBuffers * sizeof(io_uring_buf); }

  io_uring_buf_ring* ring_ = nullptr;
  std::unique_ptr<char[]> bytes_ =
      std::make_unique_for_overwrite<char[]>(kReceiveBuffers * kReceiveBufferSize);
  unsigned returned_ = 0;
};

// A completion as the worker keeps it once it has been moved out of the ring.
struct Completion {
  std::uint64_t userData;
  int result;
  std::uint32_t flags;
};

// RingLoop is one worker thread's io_uring loop, made and run on that thread: the only one that
// submits to its ring.
class RingLoop final : public WorkerLoop {
 public:
  RingLoop(std::shared_ptr<NewConnections> arrivals, std::shared_ptr<MemoryBudget> budget)
      : arrivals_(std::move(arrivals)), shared_(std::move(budget)) {}
  RingLoop(const RingLoop&) = delete;
  RingLoop& operator=(const RingLoop&) = delete;
  ~RingLoop() override {
    if (made_) io_uring_queue_exit(&uring_);
  }

  // make sets up the ring with entries submissions. Returns 0 or a negated error number.
  int make(unsigned entries) {
    io_uring_params params{};
    // Completions are processed only when the worker asks for them, so they never interrupt it;
    // a submission that fails does not hold back those queued after it.
    params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN |
                   IORING_SETUP_SUBMIT_ALL | IORING_SETUP_CQSIZE;
    params.cq_entries = entries * kCompletionsPerSubmission;
    const int made = io_uring_queue_init_params(entries, &uring_, &params);
    if (made != 0) return made;
    made_ = true;
    return buffers_.lend(uring_);
  }

  [[noreturn]] void run() override {
    armWakeUp();
    for (;;) {
      const bool sleeps = arrivals_->adoptWaiting(adopting_, [this](int fd) { adopt(fd); });
      // A refusal leaves the submissions queued for the next turn, once the completions are
      // handled.
      const int submitted =
          sleeps ? io_uring_submit_and_wait(&uring_, 1) : io_uring_submit_and_get_events(&uring_);
      if (submitted >= 0) ++submits_;
      if (sleeps) arrivals_->awake();
      if (takeCompletions() == 0 && submitted < 0) makeRoom();
      handleCompletions();
      buffers_.publish();
    }
  }

 private:
  // adopt reads a new connection's first bytes at once, since a client usually sends its request
  // right after connecting, and answers them with send(2): a short connection is answered and
  // closed within the turn.
  void adopt(int fd) {
    auto* connection = new Connection(fd);
    open_.Add(connection);
    Session& session = connection->session;
    ssize_t got;
    do {
      got = ::recv(fd, input_.get(), kReadSize, 0);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
      const auto size = static_cast<std::size_t>(got);
      firstBytes_ = true;
      carryOut(connection, session.Received({input_.get(), size}, size == kReadSize, shared_));
      firstBytes_ = false;
      connection->oneBuffer = size == kReadSize;
    } else if (got == 0) {
      carryOut(connection, session.PeerClosed(shared_));
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      carryOut(connection, session.Failed(shared_));
    }
    settle(connection);
  }

  // takeCompletions moves the completions the kernel has posted out of its queue, to be handled
  // in turn, and returns how many. Taken at once, they leave the kernel room for more while they
  // are handled.
  std::size_t takeCompletions() {
    unsigned head;
    unsigned seen = 0;
    io_uring_cqe* completion;
    io_uring_for_each_cqe(&uring_, head, completion) {
      pending_.push_back({completion->user_data, completion->res, completion->flags});
      ++seen;
    }
    io_uring_cq_advance(&uring_, seen);
    return seen;
  }

  // handleCompletions handles the completions taken, in the order the kernel posted them, those
  // taken while handling them included.
  void handleCompletions() {
    // By index and by copy: handling one may take more, which moves the others.
    for (std::size_t next = 0; next < pending_.size(); ++next) {  // NOLINT(modernize-loop-convert)
      const Completion completion = pending_[next];
      onCompletion(completion);
    }
    pending_.clear();
  }

  // makeRoom is called when the kernel takes no submission: completions it cannot post wait in
  // its own list (-EBUSY), or it is short of memory (-EAGAIN). Taking the completions posted
  // makes room for those waiting; when there are none, the worker waits a millisecond at most
  // for one, so that it never spins.
  void makeRoom() {
    if (takeCompletions() != 0) return;
    __kernel_timespec pause{.tv_sec = 0, .tv_nsec = 1'000'000};
    io_uring_cqe* completion;
    io_uring_wait_cqe_timeout(&uring_, &completion, &pause);
    takeCompletions();
  }

  void onCompletion(const Completion& completion) {
    // The user data is the only place the kernel keeps for the connection's address.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    auto* connection = reinterpret_cast<Connection*>(completion.userData & ~kOperationBits);
    switch (completion.userData & kOperationBits) {
      case kUnanswered:
        return;
      case kWakeUp:
        // The arrivals themselves are taken at the top of the loop.
        return armWakeUp();
      case kReceive:
        onReceived(connection, completion);
        break;
      case kSend:
        onSent(connection, completion.result);
        break;
    }
    settle(connection);
  }

  void onReceived(Connection* connection, const Completion& completion) {
    Session& session = connection->session;
    if ((completion.flags & IORING_CQE_F_MORE) == 0) {
      connection->receive = Connection::Receive::kNone;
      --connection->inFlight;
    }
    const int result = completion.result;
    if ((completion.flags & IORING_CQE_F_BUFFER) != 0) {
      const unsigned id = completion.flags >> IORING_CQE_BUFFER_SHIFT;
      if (result > 0 && !session.Closed()) {
        const auto size = static_cast<std::size_t>(result);
        const bool filled = size == kReceiveBufferSize;
        connection->oneBuffer = filled;
        carryOut(connection, session.Received({buffers_.at(id), size}, filled, shared_));
        if (filled && connection->receive == Connection::Receive::kArmed && !session.Closed()) {
          cancelReceive(connection);
        }
      }
      buffers_.giveBack(id);
    }
    // Bytes, a turn without free buffers, or a receive called off: the connection goes on.
    if (session.Closed() || result > 0 || result == -ENOBUFS || result == -ECANCELED) return;
    carryOut(connection, result == 0 ? session.PeerClosed(shared_) : session.Failed(shared_));
  }

  void onSent(Connection* connection, int result) {
    --connection->inFlight;
    Session& session = connection->session;
    if (session.Closed()) return;
    // Called off for a connection that ended before, whose place this one took.
    if (result == -ECANCELED) return submitSend(connection);
    carryOut(connection, result > 0 ? session.Sent(static_cast<std::size_t>(result), shared_)
                                    : session.Failed(shared_));
  }

  // carryOut does what the session asked. A new connection's first answers and its last go out
  // with send(2) at once rather than at the next turn of the loop, so that a short connection is
  // answered and closed within one turn; the rest, or all, goes as a submission, which waits for
  // the socket to take it.
  void carryOut(Connection* connection, Actions next) {
    Session& session = connection->session;
    for (;;) {
      if (next.close) return end(connection);
      if (next.shutDown) ::shutdown(connection->fd, SHUT_WR);
      if (!next.send) return;
      if (!firstBytes_ && !session.Last()) return submitSend(connection);
      const std::string_view unsent = session.Unsent();
      // MSG_MORE: the close or shutdown that follows sends the tail with the FIN.
      const int flags = MSG_NOSIGNAL | (session.Last() ? MSG_MORE : 0);
      const ssize_t sent = ::send(connection->fd, unsent.data(), unsent.size(), flags);
      if (sent <= 0) return submitSend(connection);
      next = session.Sent(static_cast<std::size_t>(sent), shared_);
    }
  }

  // settle arms a receive for a connection that wants bytes and has none armed, calls off the
  // receive of one whose reading is paused, and frees an ended one once nothing in flight names
  // it.
  void settle(Connection* connection) {
    Session& session = connection->session;
    if (session.Closed()) {
      if (connection->inFlight == 0) {
        session.Release(shared_);
        open_.Remove(connection);
        delete connection;
      }
      return;
    }
    if (session.Paused() && connection->receive == Connection::Receive::kArmed) {
      return cancelReceive(connection);
    }
    if (connection->receive != Connection::Receive::kNone || !session.WantsBytes()) return;
    io_uring_sqe* submission = nextSubmission(connection);
    if (connection->oneBuffer) {
      io_uring_prep_recv(submission, connection->fd, nullptr, kReceiveBufferSize, 0);
    } else {
      io_uring_prep_recv_multishot(submission, connection->fd, nullptr, 0, 0);
    }
    submission->flags |= IOSQE_BUFFER_SELECT;
    submission->buf_group = kReceiveBufferGroup;
    io_uring_sqe_set_data64(submission, entry(connection, kReceive));
    connection->receive = Connection::Receive::kArmed;
    ++connection->inFlight;
  }

  // end closes the connection. A submission still queued for its descriptor goes to the kernel
  // first: once closed, the number could go to a new connection before the submission runs.
  // A send still under way is called off too: to a client that does not read, it would wait,
  // holding its answers, for as long as the client stays.
  void end(Connection* connection) {
    if (connection->receive == Connection::Receive::kArmed) cancelReceive(connection);
    if (!connection->session.Unsent().empty()) callOff(entry(connection, kSend));
    if (connection->queuedIn == submits_) submit();
    ::close(connection->fd);
    arrivals_->closed();
  }

  void submitSend(Connection* connection) {
    const std::string_view unsent = connection->session.Unsent();
    io_uring_sqe* submission = nextSubmission(connection);
    // MSG_NOSIGNAL: a client that went away must not raise SIGPIPE in the whole process.
    io_uring_prep_send(submission, connection->fd, unsent.data(), unsent.size(), MSG_NOSIGNAL);
    io_uring_sqe_set_data64(submission, entry(connection, kSend));
    ++connection->inFlight;
  }

  // cancelReceive calls off the connection's receive, which then completes for the last time.
  void cancelReceive(Connection* connection) {
    connection->receive = Connection::Receive::kCallingOff;
    callOff(entry(connection, kReceive));
  }

  // callOff calls off the submission with that user data, if it is still under way.
  void callOff(std::uint64_t userData) {
    io_uring_sqe* submission = nextSubmission();
    io_uring_prep_cancel64(submission, userData, 0);
    io_uring_sqe_set_data64(submission, kUnanswered);
  }

  // armWakeUp reads the wake-up descriptor, whose completion ends the wait of a sleeping worker.
  void armWakeUp() {
    io_uring_sqe* submission = nextSubmission();
    io_uring_prep_read(submission, arrivals_->wake, &wakeUps_, sizeof wakeUps_, 0);
    io_uring_sqe_set_data64(submission, kWakeUp);
  }

  // nextSubmission returns a free submission entry, handing those queued to the kernel when
  // there is none; one that names the descriptor of a connection is marked as queued for it.
  io_uring_sqe* nextSubmission(Connection* forDescriptor = nullptr) {
    io_uring_sqe* submission;
    while ((submission = io_uring_get_sqe(&uring_)) == nullptr) submit();
    if (forDescriptor != nullptr) forDescriptor->queuedIn = submits_;
    return submission;
  }

  // submit hands the queued submissions to the kernel, making room until it takes them.
  void submit() {
    while (io_uring_submit(&uring_) < 0) makeRoom();
    ++submits_;
  }

  const std::shared_ptr<NewConnections> arrivals_;
  io_uring uring_{};
  bool made_ = false;
  ReceiveBuffers buffers_;
  std::uint64_t wakeUps_ = 0;
  // How many times the queued submissions have gone to the kernel.
  std::uint64_t submits_ = 0;
  std::vector<int> adopting_;
  std::vector<Completion> pending_;
  // The bytes being served are a new connection's first, read by the worker itself.
  bool firstBytes_ = false;
  std::unique_ptr<char[]> input_ = std::make_unique_for_overwrite<char[]>(kReadSize);
  SessionShared shared_;
  OpenConnections<Connection> open_;
};

}  // namespace

std::unique_ptr<WorkerLoop> MakeRingLoop(std::shared_ptr<NewConnections> arrivals,
                                         std::shared_ptr<MemoryBudget> budget, unsigned ringEntries,
                                         std::error_code& error) {
  auto loop = std::make_unique<RingLoop>(std::move(arrivals), std::move(budget));
  if (const int failed = loop->make(ringEntries); failed != 0) {
    error = std::error_code(-failed, std::system_category());
    return nullptr;
  }
  return loop;
}

}  // namespace appkit
