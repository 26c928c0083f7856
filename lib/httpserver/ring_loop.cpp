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
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "http/request_stream.h"
#include "httpserver/worker_loop.h"

namespace appkit {
namespace {

constexpr unsigned kSubmissionEntries = 512;
// Completions beyond these wait in the kernel until there is room, so this bounds no count.
constexpr unsigned kCompletionEntries = 4096;
// The receive buffers lent to the kernel, shared by all of the worker's connections: at least
// one per connection with bytes in one turn of the loop, or a receive runs out and is made
// again in the next turn.
constexpr unsigned kReceiveBuffers = 256;
constexpr std::size_t kReceiveBufferSize = 2048;
constexpr unsigned short kReceiveBufferGroup = 0;

// A submission's user data is the address of the connection it serves, tagged in its two low
// bits (a Peer's address has them clear) with what it does; the worker's own submissions carry
// no address.
enum Operation : std::uint64_t { kUnanswered = 0, kReceive = 1, kSend = 2, kWakeUp = 3 };
constexpr std::uint64_t kOperationBits = 3;

// What the worker holds for each connection it watches.
struct Peer {
  explicit Peer(int socket) : fd(socket) {}

  int fd;
  // The submissions whose completions will name this connection: its state is freed only once
  // they have all come back.
  int inFlight = 0;
  // Nothing was read yet. Until its first bytes, a connection has a receive of one buffer only,
  // so that a short connection holds no receive when it closes: a receive in flight keeps the
  // socket open until it is called off.
  bool fresh = true;
  // A receive is armed.
  bool receiving = false;
  // The last receive filled its buffer: the client may be sending in bulk (a body, say). Such
  // bytes are taken by receives of one buffer each, as a fresh connection's are, since a
  // multishot receive that the kernel serves for more than a few dozen buffers in a row may stop
  // reporting anything (on 6.18, a reset after a 64 KiB burst was never reported, and the
  // connection never closed).
  bool bulk = false;
  // The armed receive is being called off.
  bool callingOff = false;
  // No receive is armed while a read's worth of answers waits behind the one being sent: a
  // client that does not read its answers cannot make the back end hold much more.
  bool readingPaused = false;
  // The connection ends once the answers are sent: the stream allows no further request, or
  // the client closed its side.
  bool closeWhenSent = false;
  // More bytes may be waiting in the socket: the last read filled its buffer, bytes came after
  // the last answer, or the connection ends with a request still under way.
  bool unread = false;
  // The sending side is shut and what the client still sends is dropped until it closes:
  // closing with unread bytes would reset the connection and could destroy the last answer
  // before the client reads it.
  bool draining = false;
  // The descriptor is closed; only completions are awaited.
  bool ended = false;
  // The worker's count of submits when a submission naming the descriptor was last queued: it
  // is still queued while the count has not moved on.
  std::uint64_t queuedIn = 0;
  // The request under way, if one is; a connection between requests has none.
  std::unique_ptr<RequestStream> stream;
  // The answers being sent, from sentSoFar, and those made meanwhile, sent next.
  std::string outgoing;
  std::size_t sentSoFar = 0;
  std::string queued;
};

static_assert(alignof(Peer) > kOperationBits);

std::uint64_t entry(const Peer* peer, Operation operation) {
  return reinterpret_cast<std::uint64_t>(peer) | operation;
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

// RingWorker is the state of one worker thread on an io_uring loop. As on epoll, its buffers for
// parsing and answering are shared by all of its connections, and a connection between requests
// holds only its Peer.
class RingWorker final : public WorkerLoop {
 public:
  explicit RingWorker(std::shared_ptr<NewConnections> arrivals) : arrivals_(std::move(arrivals)) {}
  RingWorker(const RingWorker&) = delete;
  RingWorker& operator=(const RingWorker&) = delete;
  ~RingWorker() override {
    if (made_) io_uring_queue_exit(&uring_);
  }

  // make sets up the ring, disabled until the worker's thread enables it: only that thread
  // submits to it. Returns 0 or a negated error number.
  int make() {
    io_uring_params params{};
    // Completions are processed only when the worker asks for them, so they never interrupt it.
    params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN |
                   IORING_SETUP_R_DISABLED | IORING_SETUP_CQSIZE;
    params.cq_entries = kCompletionEntries;
    const int made = io_uring_queue_init_params(kSubmissionEntries, &uring_, &params);
    if (made != 0) return made;
    made_ = true;
    return buffers_.lend(uring_);
  }

  [[noreturn]] void run() override {
    // The ring was made disabled, which is the only state in which enabling can fail.
    if (::syscall(__NR_io_uring_register, uring_.ring_fd, IORING_REGISTER_ENABLE_RINGS, nullptr,
                  0) != 0) {
      std::abort();
    }
    armWakeUp();
    for (;;) {
      const bool sleeps = arrivals_->adoptWaiting(adopting_, [this](int fd) { adopt(fd); });
      ++submits_;
      if (sleeps) {
        io_uring_submit_and_wait(&uring_, 1);
        arrivals_->awake();
      } else {
        io_uring_submit_and_get_events(&uring_);
      }
      unsigned head;
      unsigned seen = 0;
      io_uring_cqe* completion;
      io_uring_for_each_cqe(&uring_, head, completion) {
        ++seen;
        onCompletion(*completion);
      }
      io_uring_cq_advance(&uring_, seen);
      buffers_.publish();
    }
  }

 private:
  // adopt reads a new connection's first bytes at once, since a client usually sends its request
  // right after connecting, and answers them with send(2): a short connection is answered and
  // closed within the turn.
  void adopt(int fd) {
    auto* peer = new Peer(fd);
    ssize_t got;
    do {
      got = ::recv(fd, input_.get(), kReadSize, 0);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
      const auto size = static_cast<std::size_t>(got);
      firstBytes_ = true;
      received(peer, {input_.get(), size}, size == kReadSize);
      firstBytes_ = false;
    } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      end(peer);
    }
    settle(peer);
  }

  void onCompletion(const io_uring_cqe& completion) {
    // The user data is the only place the kernel keeps for the connection's address.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    auto* peer = reinterpret_cast<Peer*>(completion.user_data & ~kOperationBits);
    switch (completion.user_data & kOperationBits) {
      case kUnanswered:
        return;
      case kWakeUp:
        // The arrivals themselves are taken at the top of the loop.
        return armWakeUp();
      case kReceive:
        onReceived(peer, completion);
        break;
      case kSend:
        onSent(peer, completion.res);
        break;
    }
    settle(peer);
  }

  void onReceived(Peer* peer, const io_uring_cqe& completion) {
    if ((completion.flags & IORING_CQE_F_MORE) == 0) {
      peer->receiving = false;
      peer->callingOff = false;
      --peer->inFlight;
    }
    const int result = completion.res;
    if ((completion.flags & IORING_CQE_F_BUFFER) != 0) {
      const unsigned id = completion.flags >> IORING_CQE_BUFFER_SHIFT;
      if (result > 0 && !peer->ended) {
        const auto size = static_cast<std::size_t>(result);
        peer->bulk = size == kReceiveBufferSize;
        received(peer, {buffers_.at(id), size}, peer->bulk);
        if (peer->bulk && peer->receiving && !peer->ended) cancelReceive(peer);
      }
      buffers_.giveBack(id);
    }
    // Bytes, a turn without free buffers, or a receive called off: the connection goes on.
    if (peer->ended || result > 0 || result == -ENOBUFS || result == -ECANCELED) return;
    if (result < 0 || peer->draining) return end(peer);
    // The client closed its side: what was asked is still answered, then the connection ends.
    peer->closeWhenSent = true;
    peer->unread = false;
    if (peer->outgoing.empty()) afterSends(peer);
  }

  // received answers the requests that data completes. filled: data filled its buffer, so more
  // bytes may be waiting.
  void received(Peer* peer, std::string_view data, bool filled) {
    if (peer->draining) return;
    if (peer->closeWhenSent) {
      peer->unread = true;
      return;
    }
    peer->fresh = false;
    RequestStream* stream = peer->stream.get();
    if (stream == nullptr) {
      if (!spare_) spare_ = std::make_unique<RequestStream>();
      stream = spare_.get();
    }
    output_.clear();
    stream->consume(data, clock_.now(), scratch_, output_);
    if (!output_.empty()) send(peer, firstBytes_, stream->closing());
    ShedLargeBuffers(output_, scratch_);
    peer->unread = filled;
    // The spare stream is lent to a connection between requests and stays with it only while a
    // request is under way; one that ends cannot serve another connection.
    if (stream->closing()) {
      peer->closeWhenSent = true;
      // The rest of a request cut off by its answer, its body say, may still be on its way.
      peer->unread = peer->unread || !stream->idle();
      (peer->stream ? peer->stream : spare_).reset();
    } else if (stream->idle()) {
      if (peer->stream && !spare_) spare_ = std::move(peer->stream);
      peer->stream.reset();
    } else if (!peer->stream) {
      peer->stream = std::move(spare_);
    }
    if (peer->outgoing.empty()) afterSends(peer);
  }

  // send sends the answers in output_ after those already on their way. A new connection's first
  // answers and its last go out at once rather than at the next turn of the loop, so that a short
  // connection is answered and closed within one turn. last: the connection ends once they are
  // sent, with the close or the shutdown that follows at once; until then the socket holds back
  // a tail shorter than a segment, so that the FIN goes out with it rather than on its own.
  void send(Peer* peer, bool first, bool last) {
    if (!peer->outgoing.empty()) {
      peer->queued.append(output_);
      if (peer->queued.size() >= kReadSize && !peer->readingPaused) {
        peer->readingPaused = true;
        if (peer->receiving) cancelReceive(peer);
      }
      return;
    }
    std::size_t sent = 0;
    if (first || last) {
      const int flags = MSG_NOSIGNAL | (last ? MSG_MORE : 0);
      const ssize_t result = ::send(peer->fd, output_.data(), output_.size(), flags);
      if (result > 0) sent = static_cast<std::size_t>(result);
      if (sent == output_.size()) return;
    }
    // The rest, or all, goes as a submission, which waits for the socket to take it.
    peer->outgoing = std::exchange(output_, takeBuffer());
    peer->sentSoFar = sent;
    submitSend(peer);
  }

  void onSent(Peer* peer, int result) {
    --peer->inFlight;
    if (peer->ended) return;
    if (result <= 0) return end(peer);
    peer->sentSoFar += static_cast<std::size_t>(result);
    if (peer->sentSoFar < peer->outgoing.size()) return submitSend(peer);
    if (!peer->queued.empty()) {
      peer->outgoing.swap(peer->queued);
      peer->queued.clear();
      peer->sentSoFar = 0;
      return submitSend(peer);
    }
    keepBuffer(std::exchange(peer->outgoing, {}));
    std::string().swap(peer->queued);
    peer->readingPaused = false;
    afterSends(peer);
  }

  // afterSends decides, once every answer is sent, whether the connection ends.
  void afterSends(Peer* peer) {
    if (!peer->closeWhenSent || peer->ended) return;
    // The last bytes did not fill their buffer, so the client had sent nothing more by then.
    if (!peer->unread) return end(peer);
    if (!peer->draining) {
      ::shutdown(peer->fd, SHUT_WR);
      peer->draining = true;
    }
  }

  // settle arms a receive for a connection that wants bytes and has none armed, and frees the
  // state of an ended one once nothing in flight names it.
  void settle(Peer* peer) {
    if (peer->ended) {
      if (peer->inFlight == 0) delete peer;
      return;
    }
    const bool wantsBytes = peer->draining || (!peer->closeWhenSent && !peer->readingPaused);
    if (peer->receiving || !wantsBytes) return;
    io_uring_sqe* submission = nextSubmission(peer);
    if (peer->fresh || peer->bulk) {
      io_uring_prep_recv(submission, peer->fd, nullptr, kReceiveBufferSize, 0);
    } else {
      io_uring_prep_recv_multishot(submission, peer->fd, nullptr, 0, 0);
    }
    submission->flags |= IOSQE_BUFFER_SELECT;
    submission->buf_group = kReceiveBufferGroup;
    io_uring_sqe_set_data64(submission, entry(peer, kReceive));
    peer->receiving = true;
    ++peer->inFlight;
  }

  // end closes the connection. A submission still queued for its descriptor goes to the kernel
  // first: once closed, the number could go to a new connection before the submission runs.
  void end(Peer* peer) {
    if (peer->ended) return;
    peer->ended = true;
    if (peer->receiving) cancelReceive(peer);
    if (peer->queuedIn == submits_) submit();
    ::close(peer->fd);
    arrivals_->closed();
    peer->stream.reset();
  }

  void submitSend(Peer* peer) {
    io_uring_sqe* submission = nextSubmission(peer);
    // MSG_NOSIGNAL: a client that went away must not raise SIGPIPE in the whole process.
    io_uring_prep_send(submission, peer->fd, peer->outgoing.data() + peer->sentSoFar,
                       peer->outgoing.size() - peer->sentSoFar, MSG_NOSIGNAL);
    io_uring_sqe_set_data64(submission, entry(peer, kSend));
    ++peer->inFlight;
  }

  // cancelReceive calls off the connection's receive, which then completes for the last time.
  void cancelReceive(Peer* peer) {
    if (peer->callingOff) return;
    peer->callingOff = true;
    io_uring_sqe* submission = nextSubmission();
    io_uring_prep_cancel64(submission, entry(peer, kReceive), 0);
    io_uring_sqe_set_data64(submission, kUnanswered);
  }

  // armWakeUp reads the wake-up descriptor, whose completion ends the wait of a sleeping worker.
  void armWakeUp() {
    io_uring_sqe* submission = nextSubmission();
    io_uring_prep_read(submission, arrivals_->wake, &wakeUps_, sizeof wakeUps_, 0);
    io_uring_sqe_set_data64(submission, kWakeUp);
  }

  // nextSubmission returns a free submission entry; one that names the descriptor of a
  // connection is marked as queued for it.
  io_uring_sqe* nextSubmission(Peer* forDescriptor = nullptr) {
    io_uring_sqe* submission = io_uring_get_sqe(&uring_);
    while (submission == nullptr) {
      submit();
      submission = io_uring_get_sqe(&uring_);
    }
    if (forDescriptor != nullptr) forDescriptor->queuedIn = submits_;
    return submission;
  }

  void submit() {
    ++submits_;
    io_uring_submit(&uring_);
  }

  // The buffers of sent answers are kept for the next answers, a few of everyday size: a
  // connection between requests holds none.
  std::string takeBuffer() {
    if (sentBuffers_.empty()) return {};
    std::string buffer = std::move(sentBuffers_.back());
    sentBuffers_.pop_back();
    return buffer;
  }

  void keepBuffer(std::string buffer) {
    constexpr std::size_t kKeptBuffers = 64;
    constexpr std::size_t kKeptSize = 4096;
    if (sentBuffers_.size() == kKeptBuffers || buffer.capacity() > kKeptSize) return;
    buffer.clear();
    sentBuffers_.push_back(std::move(buffer));
  }

  const std::shared_ptr<NewConnections> arrivals_;
  io_uring uring_{};
  bool made_ = false;
  ReceiveBuffers buffers_;
  std::uint64_t wakeUps_ = 0;
  // How many times the queued submissions have gone to the kernel, the last time included.
  std::uint64_t submits_ = 0;
  std::vector<int> adopting_;
  // The bytes being served are a new connection's first, read by the worker itself.
  bool firstBytes_ = false;
  std::unique_ptr<char[]> input_ = std::make_unique_for_overwrite<char[]>(kReadSize);
  std::string output_;
  std::vector<std::string> sentBuffers_;
  AnswerScratch scratch_;
  DateClock clock_;
  // The stream lent to a connection between requests while its bytes are served; it becomes the
  // connection's own only when a request stays under way.
  std::unique_ptr<RequestStream> spare_;
};

}  // namespace

std::unique_ptr<WorkerLoop> MakeRingWorker(std::shared_ptr<NewConnections> arrivals,
                                           std::error_code& error) {
  auto worker = std::make_unique<RingWorker>(std::move(arrivals));
  if (const int failed = worker->make(); failed != 0) {
    error = std::error_code(-failed, std::system_category());
    return nullptr;
  }
  return worker;
}

}  // namespace appkit
