#pragma once

// A connection's bytes in and out: the socket, the TLS session over it when the port speaks
// TLS, the read buffer and the read and write deadlines. This is where TLS plugs in; above
// it the session sees the same reads and writes either way. A plain connection on a loop
// with a ring (ring.h) reads and writes through the ring, otherwise through the reactor.
//
// Threading: one connection's, on its loop or strand; not thread-safe. Lifetime: owns the
// socket and the TLS session until they are taken (Socket(), Tls()) to park the connection.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "http/deadline.h"
#include "http/read_buffer.h"
#include "http/ring.h"
#include "tls/tls.h"

namespace tarnwick::http {

// How a connection ends.
enum class CloseMode {
  kKeep,    // not at all: the next request may follow
  kClose,   // stop sending, then close
  kLinger,  // stop sending, drain what the client still sends for a while, then close
  kAbort,   // close at once (no TLS close_notify either)
};

class Stream {
 public:
  using Clock = std::chrono::steady_clock;
  using Socket = boost::asio::ip::tcp::socket;

  Stream(Socket socket, std::unique_ptr<tls::Session> tls);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  ReadBuffer& In() { return in_; }
  // The socket, in the reactor: a caller may start the reactor's operations on it from now
  // on, so the stream leaves it there for good.
  Socket& Sock();
  Socket::executor_type Executor() { return sock_.get_executor(); }
  std::unique_ptr<tls::Session>& Tls() { return tls_; }

  enum class Turn {
    kNow,
    // Lets the event loop go round once first. A read is always tried on the socket before
    // the loop waits for readiness, and right after an answer it would nearly always find
    // nothing yet: a system call for nothing. By the time the loop comes back, a busy
    // client's next request has usually arrived, and the read takes it at once.
    kYieldFirst,
  };
  // Reads more bytes into In() before `deadline`: no error, timed_out, eof or the socket's
  // error. With nothing buffered it waits for readiness before taking a buffer.
  boost::asio::awaitable<boost::system::error_code> Fill(Clock::time_point deadline,
                                                         Turn turn = Turn::kNow);

  enum class Handshake { kDone, kPlainHttp, kFailed };
  // The TLS handshake of a new connection before `deadline`. kPlainHttp: the client sent
  // what looks like a plain request line (it is then to be told so, and closed).
  boost::asio::awaitable<Handshake> Shake(const tls::ServerContext& context,
                                          Clock::time_point deadline);

  // Writes all of `buffers` before `deadline`. False when it cannot (then and from then on
  // Broken()).
  boost::asio::awaitable<bool> Send(std::span<const boost::asio::const_buffer> buffers,
                                    Clock::time_point deadline);
  bool Broken() const { return broken_; }
  // A new answer: whether the last one broke the stream no longer matters to it.
  void ForgetBroken() { broken_ = false; }

  // Ends the connection as `mode` says (kKeep is not a mode to end with).
  boost::asio::awaitable<void> Close(CloseMode mode);

 private:
  boost::asio::awaitable<boost::system::error_code> fillTls();
  boost::asio::awaitable<bool> sendTls(std::span<const boost::asio::const_buffer> buffers,
                                       Clock::time_point deadline);
  boost::asio::awaitable<bool> waitFor(Socket::wait_type type, Deadline& deadline);
  // Out of the reactor while only the ring reads and writes it: the reactor would otherwise
  // be told of every byte that arrives, and wake for nothing.
  void detach();
  void shutdownSend();
  boost::asio::awaitable<boost::system::error_code> fillRing();
  boost::asio::awaitable<bool> sendRing(std::span<const boost::asio::const_buffer> buffers);

  Socket sock_;
  Ring* ring_;  // null: the reactor alone
  int fd_;      // sock_'s descriptor, also while it is out of the reactor (owned then)
  bool inReactor_ = true, keepInReactor_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Deadline read_, write_;
  ReadBuffer in_;
  bool broken_ = false;
  // With TLS, every byte in and out goes through the session, over sock_ (null on a plain
  // port, and until the handshake starts). tlsOut_ joins the pieces of one write, so they
  // go out as the fewest records. tlsRaw_: after close_notify, what the peer still sends is
  // drained unread.
  std::unique_ptr<tls::Session> tls_;
  std::string tlsOut_;
  bool tlsRaw_ = false;
};

}  // namespace tarnwick::http
