#include "http/stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace tarnwick::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// After answering a request the server will not read further, it stops sending and keeps
// reading for this long, so the peer is not reset before it has read the answer.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

// TLS write buffers beyond this are not kept for the next answer.
constexpr std::size_t kKeptTlsOut = 8 * 1024;

// Most writes fit in the socket's send buffer. A direct non-blocking send (the socket is in
// non-blocking mode) then finishes the write without the trip through the scheduler, and
// the wake-up of the other thread, that an asynchronous write costs even when the kernel
// takes every byte at once. Returns what is left to send (in `rest` when only part went),
// or nullopt when the socket failed.
std::optional<std::span<const asio::const_buffer>> WriteNow(
    Stream::Socket& sock, std::span<const asio::const_buffer> buffers,
    std::array<asio::const_buffer, 8>& rest) {
  if (buffers.size() > rest.size()) return buffers;
  std::size_t count = 0;
  for (const asio::const_buffer& b : buffers) {
    if (b.size() > 0) rest[count++] = b;
  }
  if (count == 0) return std::span<const asio::const_buffer>();
  error_code ec;
  std::size_t n = sock.write_some(std::span<const asio::const_buffer>(rest.data(), count), ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return std::nullopt;
  std::size_t first = 0;
  while (first < count && n >= rest[first].size()) n -= rest[first++].size();
  if (first == count) return std::span<const asio::const_buffer>();
  rest[first] += n;
  return std::span<const asio::const_buffer>(rest.data() + first, count - first);
}

}  // namespace

Stream::Stream(Socket socket, std::unique_ptr<tls::Session> tls)
    : sock_(std::move(socket)),
      ring_(Ring::Of(sock_.get_executor())),
      fd_(sock_.native_handle()),
      read_(sock_.get_executor(), alive_),
      write_(sock_.get_executor(), alive_),
      tls_(std::move(tls)) {}

Stream::~Stream() {
  *alive_ = false;
  if (!inReactor_ && fd_ >= 0) ::close(fd_);
}

Stream::Socket& Stream::Sock() {
  keepInReactor_ = true;
  if (!inReactor_ && fd_ >= 0) {
    int domain = AF_INET;
    socklen_t size = sizeof domain;
    ::getsockopt(fd_, SOL_SOCKET, SO_DOMAIN, &domain, &size);
    error_code ec;
    sock_.assign(domain == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd_, ec);
    // Failing, the socket stays closed to the reactor and its operations fail; the ring's
    // still work, and the descriptor stays the stream's to close.
    if (!ec) inReactor_ = true;
  }
  return sock_;
}

void Stream::detach() {
  if (!inReactor_ || keepInReactor_) return;
  error_code ec;
  sock_.release(ec);
  if (!ec) inReactor_ = false;
}

void Stream::shutdownSend() {
  if (inReactor_) {
    error_code ignored;
    sock_.shutdown(Socket::shutdown_send, ignored);
  } else if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_WR);
  }
}

asio::awaitable<error_code> Stream::Fill(Clock::time_point deadline, Turn turn) {
  const bool tls = tls_ != nullptr && !tlsRaw_;
  const bool ring = ring_ != nullptr && tls_ == nullptr;
  // A ring's receive goes in with the rest of the turn's work anyway.
  if (turn == Turn::kYieldFirst && !ring) {
    co_await asio::post(sock_.get_executor(), asio::use_awaitable);
  }
  if (Clock::now() >= deadline) co_return asio::error::timed_out;
  read_.Arm(deadline);
  if (ring) co_return co_await fillRing();
  error_code ec;
  if (!in_.HasStorage() && !(tls && tls_->HasPending())) {
    // Nothing buffered and no buffer: wait for the next bytes without holding one.
    Deadline::Pending pending(read_);
    std::tie(ec) = co_await sock_.async_wait(Socket::wait_read, read_.Bind(kUseTuple));
    if (ec) co_return ec == asio::error::operation_aborted ? asio::error::timed_out : ec;
  }
  std::span<char> room = in_.Room();
  if (tls) co_return co_await fillTls();
  std::size_t n = 0;
  {
    Deadline::Pending pending(read_);
    std::tie(ec, n) = co_await sock_.async_read_some(asio::buffer(room.data(), room.size()),
                                                     read_.Bind(kUseTuple));
  }
  if (ec == asio::error::operation_aborted) co_return asio::error::timed_out;
  in_.Filled(n);
  if (!ec && n == 0) ec = asio::error::eof;
  co_return ec;
}

// Fill()'s read through the ring, under the deadline Fill() armed.
asio::awaitable<error_code> Stream::fillRing() {
  detach();
  const int fd = fd_;
  error_code ec;
  if (!in_.HasStorage()) {
    // Nothing buffered and no buffer: wait for the next bytes without holding one.
    Deadline::Pending pending(read_);
    std::tie(ec, std::ignore) = co_await ring_->AsyncWaitReadable(fd, read_.Bind(kUseTuple));
    if (ec) co_return ec == asio::error::operation_aborted ? asio::error::timed_out : ec;
  }
  std::span<char> room = in_.Room();
  std::size_t n = 0;
  {
    Deadline::Pending pending(read_);
    std::tie(ec, n) = co_await ring_->AsyncReceive(fd, room, read_.Bind(kUseTuple));
  }
  if (ec == asio::error::operation_aborted) co_return asio::error::timed_out;
  in_.Filled(n);
  if (!ec && n == 0) ec = asio::error::eof;
  co_return ec;
}

// Fill()'s read through the TLS session, under the deadline Fill() armed.
asio::awaitable<error_code> Stream::fillTls() {
  for (;;) {
    std::size_t n = 0;
    std::span<char> room = in_.Room();
    const tls::Step step = tls_->Read(room.data(), room.size(), n);
    if (step == tls::Step::kDone) {
      in_.Filled(n);
      co_return error_code();
    }
    if (step == tls::Step::kClosed) co_return asio::error::eof;
    if (step == tls::Step::kFailed) co_return asio::error::connection_aborted;
    Deadline::Pending pending(read_);
    auto [ec] = co_await sock_.async_wait(
        step == tls::Step::kRead ? Socket::wait_read : Socket::wait_write, read_.Bind(kUseTuple));
    if (ec) co_return ec == asio::error::operation_aborted ? asio::error::timed_out : ec;
  }
}

asio::awaitable<bool> Stream::waitFor(Socket::wait_type type, Deadline& deadline) {
  Deadline::Pending pending(deadline);
  auto [ec] = co_await sock_.async_wait(type, deadline.Bind(kUseTuple));
  co_return !ec;
}

asio::awaitable<Stream::Handshake> Stream::Shake(const tls::ServerContext& context,
                                                 Clock::time_point deadline) {
  read_.Arm(deadline);
  if (!co_await waitFor(Socket::wait_read, read_)) co_return Handshake::kFailed;
  // A TLS record starts with its type (22, a handshake); a request line with a method name.
  unsigned char first = 0;
  if (::recv(sock_.native_handle(), &first, 1, MSG_PEEK) != 1) co_return Handshake::kFailed;
  if (first >= 'A' && first <= 'Z') co_return Handshake::kPlainHttp;
  tls_ = context.NewSession(sock_.native_handle());
  if (tls_ == nullptr) co_return Handshake::kFailed;
  for (;;) {
    const tls::Step step = tls_->Handshake();
    if (step == tls::Step::kDone) co_return Handshake::kDone;
    if ((step != tls::Step::kRead && step != tls::Step::kWrite) ||
        !co_await waitFor(step == tls::Step::kRead ? Socket::wait_read : Socket::wait_write,
                          read_)) {
      // Nothing to close politely: the session never started.
      tls_.reset();
      co_return Handshake::kFailed;
    }
  }
}

asio::awaitable<bool> Stream::Send(std::span<const asio::const_buffer> buffers,
                                   Clock::time_point deadline) {
  if (broken_) co_return false;
  if (tls_ != nullptr) co_return co_await sendTls(buffers, deadline);
  if (ring_ != nullptr && Clock::now() < deadline) {
    write_.Arm(deadline);
    if (co_await sendRing(buffers)) co_return true;
  } else if (Clock::now() < deadline) {
    std::array<asio::const_buffer, 8> rest;
    std::optional<std::span<const asio::const_buffer>> left = WriteNow(sock_, buffers, rest);
    if (left && left->empty()) co_return true;
    if (left) {
      // Only what is left waits, under the write deadline.
      write_.Arm(deadline);
      Deadline::Pending pending(write_);
      auto [ec, n] = co_await asio::async_write(sock_, *left, write_.Bind(kUseTuple));
      if (!ec) co_return true;
    }
  }
  broken_ = true;
  co_return false;
}

// Send()'s write through the ring, under the deadline Send() armed: all of `buffers`, in as
// many sends as the socket takes them.
asio::awaitable<bool> Stream::sendRing(std::span<const asio::const_buffer> buffers) {
  detach();
  std::array<iovec, 8> few;
  std::vector<iovec> many;
  iovec* iov = few.data();
  if (buffers.size() > few.size()) {
    many.resize(buffers.size());
    iov = many.data();
  }
  std::size_t count = 0;
  for (const asio::const_buffer& b : buffers) {
    if (b.size() > 0) iov[count++] = iovec{const_cast<void*>(b.data()), b.size()};
  }
  msghdr message{};
  message.msg_iov = iov;
  while (count > 0) {
    message.msg_iovlen = count;
    error_code ec;
    std::size_t n = 0;
    {
      Deadline::Pending pending(write_);
      std::tie(ec, n) = co_await ring_->AsyncSend(fd_, &message,
                                                  write_.Bind(kUseTuple));
    }
    if (ec || n == 0) co_return false;
    // Only part went: what is left goes next.
    while (count > 0 && n >= iov->iov_len) {
      n -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + n;
      iov->iov_len -= n;
    }
    message.msg_iov = iov;
  }
  co_return true;
}

asio::awaitable<bool> Stream::sendTls(std::span<const asio::const_buffer> buffers,
                                      Clock::time_point deadline) {
  std::string_view data;
  if (buffers.size() == 1) {
    data = std::string_view(static_cast<const char*>(buffers[0].data()), buffers[0].size());
  } else {
    tlsOut_.clear();
    for (const asio::const_buffer& b : buffers) {
      tlsOut_.append(static_cast<const char*>(b.data()), b.size());
    }
    data = tlsOut_;
  }
  bool ok = false;
  while (Clock::now() < deadline) {
    const tls::Step step = tls_->Write(data.data(), data.size());
    if (step == tls::Step::kDone) {
      ok = true;
      break;
    }
    if (step != tls::Step::kRead && step != tls::Step::kWrite) break;
    write_.Arm(deadline);
    if (!co_await waitFor(step == tls::Step::kWrite ? Socket::wait_write : Socket::wait_read,
                          write_)) {
      break;
    }
  }
  // A long answer's joined pieces are not kept for the next one.
  if (tlsOut_.capacity() > kKeptTlsOut) std::string().swap(tlsOut_);
  if (!ok) broken_ = true;
  co_return ok;
}

asio::awaitable<void> Stream::Close(CloseMode mode) {
  error_code ignored;
  if (tls_ != nullptr && !tlsRaw_) {
    if (mode != CloseMode::kAbort) tls_->Shutdown();
    tlsRaw_ = true;
  }
  if (mode == CloseMode::kLinger) {
    // Closing with unread input would reset the connection before the client has read the
    // answer: stop sending, and drain what the client still sends for a short while.
    shutdownSend();
    const auto until = Clock::now() + kLingerTime;
    while (!co_await Fill(until)) in_.ConsumeAll();
  } else if (mode == CloseMode::kClose) {
    shutdownSend();
  }
  if (inReactor_) {
    sock_.close(ignored);
  } else if (fd_ >= 0) {
    ::close(std::exchange(fd_, -1));
  }
}

}  // namespace tarnwick::http
