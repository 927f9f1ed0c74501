#pragma once

// A loop's io_uring: the sockets' reads, writes and readiness waits of the plain-HTTP
// connections on that loop go through it, so one system call submits the work of every
// connection that became ready in a turn of the loop (and collects what finished) where the
// reactor would make one receive and one send per request.
//
// The ring sits beside the io_context's reactor, which still runs everything else (timers,
// the acceptor, child processes, TLS, parked connections): the reactor watches the ring's
// descriptor, which turns readable when completions wait. Work queued during a turn is
// submitted by one handler posted behind it.
//
// A loop gets a ring only when Install succeeds; where io_uring cannot be set up (an old
// kernel, kernel.io_uring_disabled, a seccomp filter) the loop runs on the reactor alone and
// the caller says why.
//
// Threading: a ring serves an io_context run by one thread; every call is made on it. An
// operation's handler is called on that thread, from the ring's own handler. Lifetime: the
// ring lives as long as its io_context; at shutdown it cancels what is in flight, waits for
// the kernel to let go of every buffer, and destroys the handlers without calling them.
// Cancellation: an operation bound to a cancellation slot (see Deadline) is cancelled in the
// kernel when the slot is emitted, and completes with operation_aborted.

#include <sys/socket.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

struct io_uring;
struct io_uring_sqe;

namespace tarnwick::http {

class Ring final : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;
  using Signature = void(boost::system::error_code, std::size_t);
  using Handler = boost::asio::any_completion_handler<Signature>;

  explicit Ring(boost::asio::execution_context& context);
  ~Ring() override;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // Gives `loop` (run by one thread) a ring. Empty on success; otherwise why it cannot, and
  // the loop keeps running on its reactor alone.
  static std::string Install(boost::asio::io_context& loop);
  // The ring of the loop behind `executor`, or null when it has none.
  static Ring* Of(const boost::asio::any_io_executor& executor);

  // Receives into `into` from socket `fd`: (error, bytes), 0 bytes at the end of the stream.
  template <typename Token>
  auto AsyncReceive(int fd, std::span<char> into, Token&& token) {
    return initiate(Work{Work::kReceive, fd, into.data(), into.size(), nullptr},
                    std::forward<Token>(token));
  }
  // Sends what `message` names (its iovecs must stay valid until completion): (error, bytes
  // sent), which may be fewer than asked.
  template <typename Token>
  auto AsyncSend(int fd, const msghdr* message, Token&& token) {
    return initiate(Work{Work::kSend, fd, nullptr, 0, message}, std::forward<Token>(token));
  }
  // Waits until `fd` is readable (or at its end, or failed): (error, 0).
  template <typename Token>
  auto AsyncWaitReadable(int fd, Token&& token) {
    return initiate(Work{Work::kWaitReadable, fd, nullptr, 0, nullptr},
                    std::forward<Token>(token));
  }

  // Operations in flight (for tests).
  std::size_t InFlight() const { return inFlight_; }

 private:
  struct Work {
    enum Kind { kReceive, kSend, kWaitReadable } kind;
    int fd;
    char* data;
    std::size_t size;
    const msghdr* message;
  };
  struct Op;
  struct CancelOp;

  template <typename Token>
  auto initiate(Work work, Token&& token) {
    return boost::asio::async_initiate<Token, Signature>(
        [this](auto handler, Work w) {
          boost::asio::cancellation_slot slot =
              boost::asio::get_associated_cancellation_slot(handler);
          start(w, Handler(std::move(handler)), slot);
        },
        token, work);
  }

  std::string setUp();
  void start(const Work& work, Handler handler, boost::asio::cancellation_slot slot);
  void cancel(Op* op);
  ::io_uring_sqe* nextEntry();
  void queued();
  void flush();
  void settle();
  void reap();
  void finished(Op* op);
  void complete(Op* op, int result);
  void shutdown() override;

  std::unique_ptr<::io_uring> ring_;
  bool ready_ = false;
  boost::asio::io_context& loop_;
  boost::asio::posix::stream_descriptor watch_;
  bool flushPosted_ = false, watching_ = false;
  unsigned watchNumber_ = 0;  // the wait that counts (see settle)
  std::size_t inFlight_ = 0;
  Op* first_ = nullptr;  // the operations in flight, for shutdown
  Op* spare_ = nullptr;  // finished operations kept for reuse
  int spares_ = 0;
};

}  // namespace tarnwick::http
