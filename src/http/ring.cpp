#include "http/ring.h"

#include <liburing.h>
#include <poll.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace tarnwick::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Submission entries: the work of this many connections goes in before a submission is
// forced in the middle of a turn. Both rings are mapped memory the idle service holds (64
// bytes a submission entry, 16 a completion entry), so they are kept small.
constexpr unsigned kEntries = 128;
// Completion entries: more than finish in one turn in practice; beyond them the kernel keeps
// completions aside (no loss) until they are reaped.
constexpr unsigned kCompletions = 1024;
// Finished operations kept for reuse (each is a few dozen bytes).
constexpr int kSpareOps = 64;
// At shutdown, how long to wait for the kernel to give back the buffers of cancelled work.
constexpr auto kShutdownWait = std::chrono::seconds(5);

std::string ErrorText(int negativeErrno) {
  return std::strerror(-negativeErrno);
}

// ThreadSanitizer learns that bytes passed from one thread to another through a socket from
// its send and recv interceptors; a ring's transfers happen in the kernel, out of its sight,
// and the peer's reads after our sends (and ours after its sends) would look like races. In
// its builds only, a zero-length send before a send and a zero-length receive after a
// receive tell it.
#if defined(__SANITIZE_THREAD__)
void SanitizerSends(int fd) { ::send(fd, nullptr, 0, MSG_NOSIGNAL | MSG_DONTWAIT); }
void SanitizerReceived(int fd) { ::recv(fd, nullptr, 0, MSG_DONTWAIT); }
#else
void SanitizerSends(int) {}
void SanitizerReceived(int) {}
#endif

}  // namespace

asio::execution_context::id Ring::id;

struct Ring::Op {
  Handler handler;
  asio::cancellation_slot slot;
  Work::Kind kind = Work::kReceive;
  int fd = -1;
  Op* prev = nullptr;
  Op* next = nullptr;
};

// Installed in an operation's cancellation slot while it is in flight.
struct Ring::CancelOp {
  CancelOp(Ring* r, Op* o) : ring(r), op(o) {}
  void operator()(asio::cancellation_type) const { ring->cancel(op); }
  Ring* ring;
  Op* op;
};

Ring::Ring(asio::execution_context& context)
    : service(context),
      ring_(std::make_unique<::io_uring>()),
      loop_(static_cast<asio::io_context&>(context)),
      watch_(loop_) {}

Ring::~Ring() {
  shutdown();
  while (spare_ != nullptr) delete std::exchange(spare_, spare_->next);
}

std::string Ring::Install(asio::io_context& loop) {
  return asio::use_service<Ring>(loop).setUp();
}

Ring* Ring::Of(const asio::any_io_executor& executor) {
  asio::execution_context& context = executor.context();
  if (!asio::has_service<Ring>(context)) return nullptr;
  Ring& ring = asio::use_service<Ring>(context);
  return ring.ready_ ? &ring : nullptr;
}

std::string Ring::setUp() {
  if (ready_) return {};
  io_uring_params params{};
  // Completions of other cores' work wait for this thread's next system call instead of
  // interrupting it (a sleeping thread is still woken).
  params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_CLAMP | IORING_SETUP_COOP_TASKRUN |
                 IORING_SETUP_TASKRUN_FLAG;
  params.cq_entries = kCompletions;
  int r = io_uring_queue_init_params(kEntries, ring_.get(), &params);
  if (r == -EINVAL) {
    // A kernel before 5.19 knows neither of the task-run flags.
    params = io_uring_params{};
    params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_CLAMP;
    params.cq_entries = kCompletions;
    r = io_uring_queue_init_params(kEntries, ring_.get(), &params);
  }
  if (r < 0) return "io_uring_setup: " + ErrorText(r);
  auto fail = [this](std::string why) {
    io_uring_queue_exit(ring_.get());
    return why;
  };
  // Without fast poll a receive on an idle socket would block a kernel worker thread;
  // without no-drop, completions beyond the ring's room would be lost. Fast poll came with
  // Linux 5.7, after every operation used here (receive, sendmsg, poll, cancel: 5.6), so
  // the kernel needs no probe for them.
  if ((params.features & IORING_FEAT_FAST_POLL) == 0 || (params.features & IORING_FEAT_NODROP) == 0) {
    return fail("the kernel's io_uring lacks fast poll or no-drop completions");
  }
  error_code ec;
  watch_.assign(ring_->ring_fd, ec);
  if (ec) return fail("watching the ring: " + ec.message());
  ready_ = true;
  return {};
}

::io_uring_sqe* Ring::nextEntry() {
  io_uring_sqe* sqe = io_uring_get_sqe(ring_.get());
  if (sqe == nullptr) {
    // Full within one turn: what is queued goes in now.
    io_uring_submit(ring_.get());
    sqe = io_uring_get_sqe(ring_.get());
    if (sqe == nullptr) throw std::runtime_error("io_uring: no submission entry free");
  }
  return sqe;
}

void Ring::start(const Work& work, Handler handler, asio::cancellation_slot slot) {
  io_uring_sqe* sqe = nextEntry();
  Op* op = nullptr;
  if (spare_ != nullptr) {
    op = std::exchange(spare_, spare_->next);
    --spares_;
  } else {
    op = new Op;
  }
  // Boost 1.81's move assignment of any_completion_handler recurses (it wraps the handler
  // in itself); the op's handler is empty here, so a swap does the move.
  op->handler.swap(handler);
  op->slot = slot;
  op->kind = work.kind;
  op->fd = work.fd;
  op->prev = nullptr;
  op->next = first_;
  if (first_ != nullptr) first_->prev = op;
  first_ = op;
  ++inFlight_;
  switch (work.kind) {
    case Work::kReceive:
      io_uring_prep_recv(sqe, work.fd, work.data, work.size, 0);
      break;
    case Work::kSend:
      SanitizerSends(work.fd);
      // A peer gone must not raise SIGPIPE: it is an error like any other here.
      io_uring_prep_sendmsg(sqe, work.fd, work.message, MSG_NOSIGNAL);
      break;
    case Work::kWaitReadable:
      io_uring_prep_poll_add(sqe, work.fd, POLLIN);
      break;
  }
  io_uring_sqe_set_data(sqe, op);
  if (slot.is_connected()) slot.emplace<CancelOp>(this, op);
  queued();
}

void Ring::cancel(Op* op) {
  io_uring_sqe* sqe = nextEntry();
  io_uring_prep_cancel(sqe, op, 0);
  // The cancel's own completion tells nothing the operation's will not.
  io_uring_sqe_set_data(sqe, nullptr);
  queued();
}

void Ring::queued() {
  if (flushPosted_) return;
  flushPosted_ = true;
  // Runs after the handlers ready now: everything they queue goes in with one submission.
  asio::post(loop_, [this] { flush(); });
}

void Ring::flush() {
  flushPosted_ = false;
  if (!ready_) return;
  if (io_uring_sq_ready(ring_.get()) > 0) io_uring_submit(ring_.get());
  settle();
}

// Hands out what has completed and, while work is in flight, keeps the reactor watching the
// ring. The reactor reports the ring's descriptor edge-triggered, and an edge that comes while
// no wait is pending is lost; so the wait is always pending while work is in flight, and the
// ring is looked at again after arming it.
//
// With nothing in flight the wait is cancelled: an idle ring holds no work, so it keeps no
// io_context from running out of it.
void Ring::settle() {
  for (;;) {
    reap();
    if (inFlight_ > 0 && !watching_) {
      watching_ = true;
      watch_.async_wait(asio::posix::stream_descriptor::wait_read,
                        [this, armed = ++watchNumber_](error_code ec) {
                          // A cancelled wait's completion may come after a newer wait began.
                          if (armed != watchNumber_) return;
                          watching_ = false;
                          if (!ec && ready_) settle();
                        });
    } else if (inFlight_ == 0 && watching_) {
      watching_ = false;
      ++watchNumber_;
      error_code ignored;
      watch_.cancel(ignored);
    }
    if (io_uring_cq_ready(ring_.get()) == 0) return;
  }
}

void Ring::reap() {
  io_uring_cqe* cqe = nullptr;
  // peek also fetches completions the kernel holds back (beyond the ring's room, or waiting
  // for this thread to run them).
  while (io_uring_peek_cqe(ring_.get(), &cqe) == 0) {
    Op* op = static_cast<Op*>(io_uring_cqe_get_data(cqe));
    const int result = cqe->res;
    io_uring_cqe_seen(ring_.get(), cqe);
    if (op != nullptr) complete(op, result);
  }
}

// Takes `op` off the in-flight list and out of its cancellation slot: its completion came.
void Ring::finished(Op* op) {
  if (op->prev != nullptr) op->prev->next = op->next;
  if (op->next != nullptr) op->next->prev = op->prev;
  if (first_ == op) first_ = op->next;
  --inFlight_;
  if (op->slot.is_connected()) op->slot.clear();
}

void Ring::complete(Op* op, int result) {
  finished(op);
  Handler handler = std::move(op->handler);
  const Work::Kind kind = op->kind;
  if (kind != Work::kSend && result >= 0) SanitizerReceived(op->fd);
  op->slot = asio::cancellation_slot();
  if (spares_ < kSpareOps) {
    op->next = spare_;
    spare_ = op;
    ++spares_;
  } else {
    delete op;
  }
  error_code ec;
  std::size_t n = 0;
  if (result == -ECANCELED) {
    ec = asio::error::operation_aborted;
  } else if (result < 0) {
    ec = error_code(-result, boost::system::system_category());
  } else if (kind != Work::kWaitReadable) {
    n = static_cast<std::size_t>(result);
  }
  std::move(handler)(ec, n);
}

void Ring::shutdown() {
  if (!ready_) return;
  ready_ = false;
  ::io_uring* ring = ring_.get();
  // Cancel everything in flight and wait for each completion: until it comes, the kernel may
  // still write into the buffer its owner is about to free.
  for (Op* op = first_; op != nullptr; op = op->next) {
    io_uring_sqe* sqe = io_uring_get_sqe(ring);
    if (sqe == nullptr) {
      io_uring_submit(ring);
      sqe = io_uring_get_sqe(ring);
    }
    if (sqe == nullptr) break;
    io_uring_prep_cancel(sqe, op, 0);
    io_uring_sqe_set_data(sqe, nullptr);
  }
  io_uring_submit(ring);
  const auto until = std::chrono::steady_clock::now() + kShutdownWait;
  while (inFlight_ > 0 && std::chrono::steady_clock::now() < until) {
    io_uring_cqe* cqe = nullptr;
    __kernel_timespec wait{.tv_sec = 0, .tv_nsec = 100'000'000};
    if (io_uring_wait_cqe_timeout(ring, &cqe, &wait) != 0) continue;
    Op* op = static_cast<Op*>(io_uring_cqe_get_data(cqe));
    io_uring_cqe_seen(ring, cqe);
    if (op == nullptr) continue;
    finished(op);
    // Not called: the loop is going away. Destroying the handler ends its coroutine.
    delete op;
  }
  // Whatever the kernel never gave back stays allocated: freeing it could let the kernel
  // write into memory in use again.
  first_ = nullptr;
  watch_.release();
  io_uring_queue_exit(ring);
}

}  // namespace tarnwick::http
