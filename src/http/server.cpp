#include "http/server.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <span>
#include <variant>
#include <vector>

#include "http/chunked.h"
#include "http/path.h"
#include "http/request_head.h"
#include "http/response_head.h"
#include "log/log.h"
#include "tls/tls.h"

namespace tarnwick::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Bytes buffered by the writer before it has to commit to a framing.
constexpr std::size_t kResponseBufferLimit = 64 * 1024;
// Unread request body the server reads and drops to keep a connection; beyond it, it closes.
constexpr std::size_t kMaxDiscardBytes = 256 * 1024;
// A connection's read buffer to begin with; it doubles for a longer head.
constexpr std::size_t kInitialReadBuffer = 8 * 1024;
// Read buffers kept for reuse per thread (see TakeReadBuffer).
constexpr std::size_t kCachedReadBuffers = 64;
// After answering a request the server will not read further, it stops sending and keeps
// reading for this long, so the peer is not reset before it has read the answer.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

constexpr std::string_view kTimeoutError = "i/o timeout";
constexpr std::string_view kEofError = "unexpected EOF";
constexpr std::string_view kChunkError = "malformed chunked encoding";
constexpr std::string_view kReadError = "connection read failed";

void AppendNumber(std::string& out, std::uint64_t n, int base = 10) {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, n, base);
  out.append(digits, r.ptr);
}

// Idle keep-alive connections hold no read buffer, so a connection takes one for each
// request and gives it back after the answer. Straight through the allocator, that free of
// 8 KiB let malloc trim the heap and grow it again for the next request: a brk or madvise,
// a TLB shoot-down on every core and fresh zeroed pages, per request. Each loop runs on one
// thread, so a small per-thread cache of buffers needs no lock; its bound keeps what an idle
// server holds small.
thread_local std::vector<std::vector<char>> cachedReadBuffers;
thread_local int warmIdleConnections = 0;

std::vector<char> TakeReadBuffer() {
  if (cachedReadBuffers.empty()) return std::vector<char>(kInitialReadBuffer);
  std::vector<char> b = std::move(cachedReadBuffers.back());
  cachedReadBuffers.pop_back();
  return b;
}

void GiveReadBuffer(std::vector<char>& b) {
  if (b.size() == kInitialReadBuffer && cachedReadBuffers.size() < kCachedReadBuffers) {
    cachedReadBuffers.push_back(std::move(b));
  }
  std::vector<char>().swap(b);
}

}  // namespace

void ReleaseCachedReadBuffers() {
  std::vector<std::vector<char>>().swap(cachedReadBuffers);
}

namespace {

void SetCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Router

void Router::Handle(std::string path, Handler handler, RouteOptions options) {
  if (auto it = routes_.find(path); it != routes_.end()) {
    it->second.handler = std::move(handler);
    it->second.options = options;
    return;
  }
  const int number = static_cast<int>(routes_.size());
  routes_.emplace(std::move(path), Route{std::move(handler), options, number});
}

const Handler* Router::Find(std::string_view path) const {
  const Route* route = FindRoute(path);
  return route == nullptr ? nullptr : &route->handler;
}

const Router::Route* Router::FindRoute(std::string_view path) const {
  auto it = routes_.find(path);
  return it == routes_.end() ? nullptr : &it->second;
}

int Router::Number(std::string_view path) const {
  auto it = routes_.find(path);
  return it == routes_.end() ? -1 : it->second.number;
}

// ---------------------------------------------------------------------------------------
// Connection

struct Shared {
  Router router;
  ServerOptions options;
};

namespace {

// The peer of a connected socket as "a.b.c.d:port" or "[v6]:port"; an IPv4-mapped IPv6
// address (an IPv4 client of a dual-stack socket) is shown as the IPv4 address it carries.
std::string FormatPeer(const tcp::socket& sock) {
  error_code ec;
  tcp::endpoint ep = sock.remote_endpoint(ec);
  if (ec) return {};
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string out = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  out += ':';
  out += std::to_string(ep.port());
  return out;
}

}  // namespace

namespace detail {

// Serves one TCP connection: reads requests one after another, routes them, runs the
// handler and frames its answer. Lives on the connection's coroutine frame; every member
// runs on the connection's loop or strand.
class Connection {
 public:
  Connection(tcp::socket socket, std::shared_ptr<const Shared> shared, Clock::time_point accepted,
             std::string remote, std::unique_ptr<tls::Session> tls)
      : sock_(std::move(socket)),
        shared_(std::move(shared)),
        opts_(shared_->options),
        accepted_(accepted),
        read_(sock_.get_executor()),
        write_(sock_.get_executor()),
        bgDone_(sock_.get_executor()),
        remote_(std::move(remote)),
        request_(*this),
        chunks_(opts_.maxHeaderBytes),
        writer_(*this),
        tls_(std::move(tls)) {
    request_.remote_ = remote_;
  }
  ~Connection() {
    *alive_ = false;
    GiveReadBuffer(buf_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves requests until the connection closes (nullopt) or, kept alive with nothing to
  // read, it should park until the returned idle deadline (see Park()).
  asio::awaitable<std::optional<Clock::time_point>> Run();
  tcp::socket& Socket() { return sock_; }
  std::string& Remote() { return remote_; }
  std::unique_ptr<tls::Session>& Tls() { return tls_; }

  // Request / ResponseWriter entry points.
  std::optional<std::string_view> Header(std::string_view name) const;
  std::size_t HeaderCount(std::string_view name) const;
  void WatchPeer() {
    watchPeer_ = true;
    if (bodyDone_) startBackgroundRead();
  }
  asio::awaitable<std::expected<std::string_view, std::string>> ReadSome();
  void SetHeader(std::string_view name, std::string_view value);
  void WriteHeader(int status);
  asio::awaitable<bool> Write(std::string_view data);
  asio::awaitable<bool> Flush();
  asio::awaitable<bool> FlushEach(std::span<const std::string_view> pieces);

 private:
  enum class HeaderResult { kOk, kClosed, kBad, kTooLarge };
  enum class CloseMode { kKeep, kClose, kLinger, kAbort };

  struct OutField {
    std::uint32_t nameAt, nameLen, valueAt, valueLen;
    bool live;
  };

  std::size_t buffered() const { return wpos_ - rpos_; }
  void makeRoom();
  struct Deadline;
  void arm(Deadline& d, Clock::time_point deadline);
  void startWait(Deadline& d);
  asio::awaitable<error_code> fill(Clock::time_point deadline);
  asio::awaitable<error_code> fillTls();
  asio::awaitable<bool> handshake(Clock::time_point deadline);
  asio::awaitable<HeaderResult> readHeader(Clock::time_point deadline);
  void resetResponse();
  asio::awaitable<CloseMode> serveRequest();
  asio::awaitable<void> answerError(int status, std::string_view body = {});
  void answered(int status) {
    if (ServerObserver* o = opts_.observer) o->RequestAnswered(routeNumber_, status);
  }
  asio::awaitable<void> route();
  asio::awaitable<bool> send(std::span<const asio::const_buffer> buffers);
  asio::awaitable<bool> sendTls(std::span<const asio::const_buffer> buffers);
  void composeHeader(std::string_view firstBytes, bool final, std::size_t contentLength);
  asio::awaitable<bool> commit(std::string_view extra, bool final);
  asio::awaitable<void> finishResponse();
  asio::awaitable<bool> discardBody();
  void startBackgroundRead();
  void watchTls();
  asio::awaitable<void> stopBackgroundRead();
  asio::awaitable<void> close(CloseMode mode);
  const OutField* findOut(std::string_view name) const;
  std::string_view outName(const OutField& f) const {
    return {outArena_.data() + f.nameAt, f.nameLen};
  }
  std::string_view outValue(const OutField& f) const {
    return {outArena_.data() + f.valueAt, f.valueLen};
  }

  tcp::socket sock_;
  std::shared_ptr<const Shared> shared_;
  const ServerOptions& opts_;
  Clock::time_point accepted_;
  // The read (and idle) deadline and the write deadline. Each has one timer, armed once per
  // phase, whose expiry aborts the read or write in flight (`pending`) through `cancel`, so
  // a plain socket operation needs no timer of its own. alive_ tells an expiry already
  // queued on the strand that the connection is gone.
  struct Deadline {
    explicit Deadline(const tcp::socket::executor_type& ex) : timer(ex) {}
    asio::steady_timer timer;
    Clock::time_point wanted{};
    bool waiting = false, pending = false;
    asio::cancellation_signal cancel;
  };
  Deadline read_, write_;
  asio::steady_timer bgDone_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  // Bytes read from the socket; [rpos_, wpos_) not consumed yet. Kept across requests so
  // pipelined requests are never lost. Empty (no storage) while the connection waits for
  // a request with nothing buffered.
  std::vector<char> buf_;
  std::size_t rpos_ = 0, wpos_ = 0;

  // The current request. headerStore_ owns the bytes the views of reqHead_ and request_
  // point into.
  std::string headerStore_;
  RequestHead reqHead_;
  std::string pathStore_;  // the decoded path
  std::string remote_;     // the peer, "host:port", for the connection's life
  Request request_;
  Clock::time_point readDeadline_, writeDeadline_;
  bool wantsClose_ = false, isHead_ = false;
  std::uint64_t bodyRemaining_ = 0;  // with BodyFraming::kLength: bytes left
  ChunkedDecoder chunks_;
  bool bodyDone_ = true, bodyFailed_ = false, continueSent_ = false;

  // Concurrent one-byte read that notices a client going away while the handler runs, on
  // the routes that ask for it (watchPeer_).
  bool handlerRunning_ = false, watchPeer_ = false, bgActive_ = false, bgHasByte_ = false,
       peerGone_ = false;
  char bgByte_ = 0;
  asio::cancellation_signal bgCancel_;

  // The answer being built.
  ResponseWriter writer_;
  int status_ = 0;
  int routeNumber_ = -1;  // the router's number of the handler that runs, -1 for none
  std::string outArena_;
  std::vector<OutField> outFields_;
  std::vector<HeaderField> liveFields_;
  std::string out_;    // body bytes not sent yet
  std::string head_;   // status line and header fields of the answer
  std::string batch_;  // the framed pieces of a FlushEach
  bool headerSent_ = false, chunked_ = false, closeDelimited_ = false;
  bool broken_ = false, closeAfter_ = false;

  // With TLS, every byte in and out goes through the session, over sock_ (null on a plain
  // port, and until the handshake starts). tlsOut_ joins the pieces of one write, so they
  // go out as the fewest records. tlsRaw_: after close_notify, what the peer still sends is
  // drained unread.
  std::unique_ptr<tls::Session> tls_;
  std::string tlsOut_;
  bool tlsRaw_ = false;
};

// ---- reading ----

// Makes room for at least one more byte at wpos_.
void Connection::makeRoom() {
  if (rpos_ == wpos_) rpos_ = wpos_ = 0;
  if (buf_.empty()) {
    buf_ = TakeReadBuffer();
  } else if (wpos_ == buf_.size()) {
    if (rpos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + rpos_, wpos_ - rpos_);
      wpos_ -= rpos_;
      rpos_ = 0;
    } else {
      buf_.resize(buf_.size() * 2);
    }
  }
}

// Sets the deadline `d` watches. A wait already pending that fires no later than the new
// deadline is kept (it re-arms itself for the new one when it fires early): re-arming means
// cancelling, whose completion has to travel through the scheduler, so per request only a
// deadline that moves earlier costs that.
void Connection::arm(Deadline& d, Clock::time_point deadline) {
  if (d.wanted == deadline) return;
  d.wanted = deadline;
  if (d.waiting && deadline >= d.timer.expiry()) return;
  d.timer.expires_at(deadline);
  d.waiting = deadline != Clock::time_point::max();
  if (d.waiting) startWait(d);
}

void Connection::startWait(Deadline& d) {
  d.timer.async_wait([this, &d, alive = alive_](error_code ec) {
    // Aborted: a newer wait took its place. Also nothing to do once the connection is gone.
    if (ec || !*alive) return;
    d.waiting = false;
    if (d.wanted > Clock::now()) {
      // Fired for an earlier deadline than the one wanted now.
      d.timer.expires_at(d.wanted);
      d.waiting = d.wanted != Clock::time_point::max();
      if (d.waiting) startWait(d);
      return;
    }
    if (d.pending) d.cancel.emit(asio::cancellation_type::terminal);
  });
}

asio::awaitable<error_code> Connection::fill(Clock::time_point deadline) {
  if (Clock::now() >= deadline) co_return asio::error::timed_out;
  arm(read_, deadline);
  auto onRead = [this] { return asio::bind_cancellation_slot(read_.cancel.slot(), kUseTuple); };
  error_code ec;
  const bool tls = tls_ != nullptr && !tlsRaw_;
  if (buf_.empty() && buffered() == 0 && !(tls && tls_->HasPending())) {
    // Nothing buffered and no buffer: wait for the next bytes without holding one.
    read_.pending = true;
    std::tie(ec) = co_await sock_.async_wait(tcp::socket::wait_read, onRead());
    read_.pending = false;
    if (ec) co_return ec == asio::error::operation_aborted ? asio::error::timed_out : ec;
  }
  makeRoom();
  if (tls) co_return co_await fillTls();
  auto into = asio::buffer(buf_.data() + wpos_, buf_.size() - wpos_);
  std::size_t n = 0;
  read_.pending = true;
  std::tie(ec, n) = co_await sock_.async_read_some(into, onRead());
  read_.pending = false;
  if (ec == asio::error::operation_aborted) co_return asio::error::timed_out;
  wpos_ += n;
  if (!ec && n == 0) ec = asio::error::eof;
  co_return ec;
}

// fill()'s read through the TLS session, under the deadline fill() armed.
asio::awaitable<error_code> Connection::fillTls() {
  for (;;) {
    std::size_t n = 0;
    const tls::Step step = tls_->Read(buf_.data() + wpos_, buf_.size() - wpos_, n);
    if (step == tls::Step::kDone) {
      wpos_ += n;
      co_return error_code();
    }
    if (step == tls::Step::kClosed) co_return asio::error::eof;
    if (step == tls::Step::kFailed) co_return asio::error::connection_aborted;
    read_.pending = true;
    auto [ec] = co_await sock_.async_wait(
        step == tls::Step::kRead ? tcp::socket::wait_read : tcp::socket::wait_write,
        asio::bind_cancellation_slot(read_.cancel.slot(), kUseTuple));
    read_.pending = false;
    if (ec) co_return ec == asio::error::operation_aborted ? asio::error::timed_out : ec;
  }
}

// The TLS handshake of a new connection, within the first request's read deadline. A client
// that speaks plain HTTP to the port is told so; one that sends neither is closed.
asio::awaitable<bool> Connection::handshake(Clock::time_point deadline) {
  arm(read_, deadline);
  auto wait = [this](tcp::socket::wait_type type) -> asio::awaitable<bool> {
    read_.pending = true;
    auto [ec] = co_await sock_.async_wait(
        type, asio::bind_cancellation_slot(read_.cancel.slot(), kUseTuple));
    read_.pending = false;
    co_return !ec;
  };
  if (!co_await wait(tcp::socket::wait_read)) co_return false;
  // A TLS record starts with its type (22, a handshake); a request line with a method name.
  unsigned char first = 0;
  if (::recv(sock_.native_handle(), &first, 1, MSG_PEEK) != 1) co_return false;
  if (first >= 'A' && first <= 'Z') {
    co_await answerError(400, "400 Bad Request: this port speaks TLS (use https://)\n");
    answered(status_);
    co_await close(CloseMode::kLinger);
    co_return false;
  }
  tls_ = shared_->options.tls->NewSession(sock_.native_handle());
  if (tls_ == nullptr) co_return false;
  for (;;) {
    const tls::Step step = tls_->Handshake();
    if (step == tls::Step::kDone) co_return true;
    if ((step != tls::Step::kRead && step != tls::Step::kWrite) ||
        !co_await wait(step == tls::Step::kRead ? tcp::socket::wait_read
                                                : tcp::socket::wait_write)) {
      // Nothing to close politely: the session never started.
      tls_.reset();
      co_return false;
    }
  }
}

asio::awaitable<Connection::HeaderResult> Connection::readHeader(Clock::time_point deadline) {
  HeadScanner scanner(opts_.maxHeaderBytes);
  for (;;) {
    HeadEnd end = scanner.Scan(std::string_view(buf_.data() + rpos_, buffered()));
    if (end.status == HeadEnd::kTooLarge) co_return HeaderResult::kTooLarge;
    if (end.status == HeadEnd::kDone) {
      headerStore_.assign(buf_.data() + rpos_, end.length);
      rpos_ += end.length;
      if (ParseRequestHead(headerStore_, reqHead_) != Refusal::kNone) co_return HeaderResult::kBad;
      request_.method_ = reqHead_.method;
      request_.target_ = reqHead_.target;
      request_.version_ = reqHead_.version;
      wantsClose_ = reqHead_.wantsClose;
      isHead_ = reqHead_.isHead;
      bodyRemaining_ = reqHead_.contentLength;
      if (reqHead_.framing == BodyFraming::kChunked) chunks_.Reset();
      bodyDone_ = reqHead_.framing == BodyFraming::kNone;
      co_return HeaderResult::kOk;
    }
    error_code ec = co_await fill(deadline);
    if (ec) co_return HeaderResult::kClosed;
  }
}

std::optional<std::string_view> Connection::Header(std::string_view name) const {
  for (const HeaderField& f : reqHead_.fields) {
    if (EqualFold(f.name, name)) return f.value;
  }
  return std::nullopt;
}

std::size_t Connection::HeaderCount(std::string_view name) const {
  std::size_t n = 0;
  for (const HeaderField& f : reqHead_.fields) n += EqualFold(f.name, name) ? 1 : 0;
  return n;
}

asio::awaitable<std::expected<std::string_view, std::string>> Connection::ReadSome() {
  if (bodyFailed_) co_return std::unexpected(std::string(kReadError));
  if (bodyDone_) co_return std::string_view();

  if (reqHead_.expectContinue && !continueSent_ && !headerSent_ && !broken_) {
    continueSent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    std::array<asio::const_buffer, 1> b{asio::buffer(kContinue)};
    co_await send(b);
  }

  auto fail = [this](std::string_view why) {
    bodyFailed_ = true;
    closeAfter_ = true;
    return std::unexpected(std::string(why));
  };
  auto more = [this]() -> asio::awaitable<std::optional<std::string_view>> {
    error_code ec = co_await fill(readDeadline_);
    if (!ec) co_return std::nullopt;
    if (ec == asio::error::timed_out) co_return kTimeoutError;
    co_return kEofError;
  };
  auto finished = [this]() {
    bodyDone_ = true;
    startBackgroundRead();
    return std::string_view();
  };

  for (;;) {
    if (reqHead_.framing == BodyFraming::kLength) {
      if (bodyRemaining_ == 0) co_return finished();
      if (buffered() == 0) {
        if (auto err = co_await more()) co_return fail(*err);
        continue;
      }
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffered(), bodyRemaining_));
      std::string_view data(buf_.data() + rpos_, n);
      rpos_ += n;
      bodyRemaining_ -= n;
      if (bodyRemaining_ == 0) {
        bodyDone_ = true;
        startBackgroundRead();
      }
      co_return data;
    }

    ChunkStep step = chunks_.Feed(std::string_view(buf_.data() + rpos_, buffered()));
    rpos_ += step.consumed;
    switch (step.status) {
      case ChunkStep::kData:
        co_return step.data;
      case ChunkStep::kDone:
        co_return finished();
      case ChunkStep::kMalformed:
        co_return fail(kChunkError);
      case ChunkStep::kNeedMore:
        if (auto err = co_await more()) co_return fail(*err);
        continue;
    }
  }
}

// Reads and drops what the handler left of the body, within the read deadline and up to
// kMaxDiscardBytes. False when the connection cannot be reused.
asio::awaitable<bool> Connection::discardBody() {
  if (bodyDone_) co_return true;
  if (bodyFailed_ || (reqHead_.expectContinue && !continueSent_)) co_return false;
  std::size_t dropped = 0;
  while (!bodyDone_) {
    auto r = co_await ReadSome();
    if (!r) co_return false;
    dropped += r->size();
    if (dropped > kMaxDiscardBytes) co_return false;
  }
  co_return true;
}

void Connection::startBackgroundRead() {
  if (!handlerRunning_ || !watchPeer_ || bgActive_ || bgHasByte_ || peerGone_) return;
  if (tls_ != nullptr) {
    // A byte the session already holds is the next request's: no need to watch.
    std::size_t n = 0;
    if (tls_->HasPending() && tls_->Read(&bgByte_, 1, n) == tls::Step::kDone && n == 1) {
      bgHasByte_ = true;
      return;
    }
    bgActive_ = true;
    watchTls();
    return;
  }
  bgActive_ = true;
  sock_.async_read_some(
      asio::buffer(&bgByte_, 1),
      asio::bind_cancellation_slot(bgCancel_.slot(), [this](error_code ec, std::size_t n) {
        bgActive_ = false;
        if (n == 1) {
          bgHasByte_ = true;
        } else if (ec != asio::error::operation_aborted) {
          peerGone_ = true;
          request_.context_.Cancel();
        }
        bgDone_.cancel();
      }));
}

// startBackgroundRead over TLS: a readiness wait, then a one-byte read through the session
// (which may find only a record that carries no data, such as a ticket or key update, and
// waits again). The peer's close_notify or a closed connection means it went away.
void Connection::watchTls() {
  sock_.async_wait(tcp::socket::wait_read,
                   asio::bind_cancellation_slot(bgCancel_.slot(), [this](error_code ec) {
                     tls::Step step = tls::Step::kFailed;
                     std::size_t n = 0;
                     if (!ec) step = tls_->Read(&bgByte_, 1, n);
                     if (step == tls::Step::kRead || step == tls::Step::kWrite) {
                       watchTls();
                       return;
                     }
                     bgActive_ = false;
                     if (step == tls::Step::kDone && n == 1) {
                       bgHasByte_ = true;
                     } else if (ec != asio::error::operation_aborted) {
                       peerGone_ = true;
                       request_.context_.Cancel();
                     }
                     bgDone_.cancel();
                   }));
}

asio::awaitable<void> Connection::stopBackgroundRead() {
  if (bgActive_) {
    bgCancel_.emit(asio::cancellation_type::terminal);
    bgDone_.expires_at(Clock::time_point::max());
    // Woken by the read's completion (which cancels the wait), never by the expiry.
    while (bgActive_) co_await bgDone_.async_wait(kUseTuple);
  }
  if (bgHasByte_) {
    // The byte came after everything already buffered.
    makeRoom();
    buf_[wpos_++] = bgByte_;
    bgHasByte_ = false;
  }
}

// ---- writing ----

asio::awaitable<bool> Connection::send(std::span<const asio::const_buffer> buffers) {
  if (broken_) co_return false;
  if (tls_ != nullptr) co_return co_await sendTls(buffers);
  if (Clock::now() < writeDeadline_) {
    // Most writes fit in the socket's send buffer. A direct non-blocking send (the socket
    // is in non-blocking mode) then finishes the write without the trip through the
    // scheduler, and the wake-up of the other thread, that an asynchronous write costs
    // even when the kernel takes every byte at once. Only what is left waits, under the
    // write deadline.
    std::array<asio::const_buffer, 8> rest;
    std::size_t count = 0;
    bool direct = buffers.size() <= rest.size();
    for (std::size_t i = 0; direct && i < buffers.size(); ++i) {
      if (buffers[i].size() > 0) rest[count++] = buffers[i];
    }
    if (direct) {
      if (count == 0) co_return true;
      error_code ec;
      std::size_t n = sock_.write_some(std::span<const asio::const_buffer>(rest.data(), count), ec);
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
        broken_ = true;
        request_.context_.Cancel();
        co_return false;
      }
      std::size_t first = 0;
      while (first < count && n >= rest[first].size()) n -= rest[first++].size();
      if (first == count) co_return true;
      rest[first] += n;
      buffers = std::span<const asio::const_buffer>(rest.data() + first, count - first);
    }
    arm(write_, writeDeadline_);
    write_.pending = true;
    auto [ec, n] = co_await asio::async_write(
        sock_, buffers, asio::bind_cancellation_slot(write_.cancel.slot(), kUseTuple));
    write_.pending = false;
    if (!ec) co_return true;
  }
  broken_ = true;
  request_.context_.Cancel();
  co_return false;
}

asio::awaitable<bool> Connection::sendTls(std::span<const asio::const_buffer> buffers) {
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
  while (Clock::now() < writeDeadline_) {
    const tls::Step step = tls_->Write(data.data(), data.size());
    if (step == tls::Step::kDone) {
      ok = true;
      break;
    }
    if (step != tls::Step::kRead && step != tls::Step::kWrite) break;
    arm(write_, writeDeadline_);
    write_.pending = true;
    auto [ec] = co_await sock_.async_wait(
        step == tls::Step::kWrite ? tcp::socket::wait_write : tcp::socket::wait_read,
        asio::bind_cancellation_slot(write_.cancel.slot(), kUseTuple));
    write_.pending = false;
    if (ec) break;
  }
  // A long answer's joined pieces are not kept for the next one.
  if (tlsOut_.capacity() > kInitialReadBuffer) std::string().swap(tlsOut_);
  if (ok) co_return true;
  broken_ = true;
  request_.context_.Cancel();
  co_return false;
}

const Connection::OutField* Connection::findOut(std::string_view name) const {
  for (const OutField& f : outFields_) {
    if (f.live && EqualFold(outName(f), name)) return &f;
  }
  return nullptr;
}

void Connection::SetHeader(std::string_view name, std::string_view value) {
  if (headerSent_) return;
  for (OutField& f : outFields_) {
    if (f.live && EqualFold(outName(f), name)) f.live = false;
  }
  OutField f{};
  f.nameAt = static_cast<std::uint32_t>(outArena_.size());
  AppendCanonicalName(outArena_, name);
  f.nameLen = static_cast<std::uint32_t>(outArena_.size() - f.nameAt);
  f.valueAt = static_cast<std::uint32_t>(outArena_.size());
  // A line end inside a value would let a handler's input forge header fields.
  for (char c : value) outArena_.push_back(c == '\r' || c == '\n' ? ' ' : c);
  f.valueLen = static_cast<std::uint32_t>(value.size());
  f.live = true;
  outFields_.push_back(f);
}

void Connection::WriteHeader(int status) {
  if (status_ != 0 || headerSent_) {
    std::string msg = "http: superfluous WriteHeader call (status ";
    AppendNumber(msg, static_cast<std::uint64_t>(std::max(status, 0)));
    msg += " ignored)";
    log::Print(msg);
    return;
  }
  if (status < 100 || status > 999) {
    std::string msg = "http: invalid WriteHeader status ";
    msg += std::to_string(status);
    log::Print(msg);
    return;
  }
  status_ = status;
}

// Builds head_ for the current status and fields. `firstBytes` are the first body bytes
// (for sniffing), `final` says whether the whole body is known (then it has
// `contentLength` bytes).
void Connection::composeHeader(std::string_view firstBytes, bool final, std::size_t contentLength) {
  if (status_ == 0) status_ = 200;
  liveFields_.clear();
  for (const OutField& f : outFields_) {
    if (f.live) liveFields_.push_back({outName(f), outValue(f)});
  }
  ResponseHeadSpec spec;
  spec.status = status_;
  spec.requestVersion = request_.version_;
  spec.isHead = isHead_;
  spec.closeAfter = closeAfter_ || wantsClose_;
  spec.http10KeepAlive = reqHead_.http10KeepAlive;
  spec.bodyComplete = final;
  spec.contentLength = contentLength;
  spec.firstBytes = firstBytes;
  spec.date = HttpDateNow();
  head_.clear();
  ResponseFraming framing = ComposeResponseHead(spec, liveFields_, head_);
  chunked_ = framing.chunked;
  closeDelimited_ = framing.closeDelimited;
  closeAfter_ = framing.closeAfter;
}

// Sends the header if still due, then out_ followed by `extra` (framed as one chunk when
// chunked), then the last chunk when `final`. One scatter-gather write.
asio::awaitable<bool> Connection::commit(std::string_view extra, bool final) {
  if (broken_) co_return false;
  std::array<asio::const_buffer, 6> bufs;
  std::size_t count = 0;
  if (!headerSent_) {
    std::string_view first = out_;
    char sniffBuf[512];
    if (first.size() < sizeof sniffBuf && !extra.empty()) {
      std::size_t take = std::min(sizeof sniffBuf - first.size(), extra.size());
      std::memcpy(sniffBuf, first.data(), first.size());
      std::memcpy(sniffBuf + first.size(), extra.data(), take);
      first = std::string_view(sniffBuf, first.size() + take);
    }
    composeHeader(first, final, out_.size() + extra.size());
    headerSent_ = true;
    bufs[count++] = asio::buffer(head_);
  }
  const std::size_t bodySize = out_.size() + extra.size();
  const bool sendBody = !isHead_ && BodyAllowedForStatus(status_);
  char sizeLine[24];
  if (sendBody && bodySize > 0) {
    if (chunked_) {
      auto r = std::to_chars(sizeLine, sizeLine + 16, bodySize, 16);
      r.ptr[0] = '\r';
      r.ptr[1] = '\n';
      bufs[count++] = asio::buffer(sizeLine, r.ptr + 2 - sizeLine);
    }
    if (!out_.empty()) bufs[count++] = asio::buffer(out_);
    if (!extra.empty()) bufs[count++] = asio::buffer(extra);
    if (chunked_) bufs[count++] = asio::buffer("\r\n", 2);
  }
  if (final && chunked_) bufs[count++] = asio::buffer("0\r\n\r\n", 5);
  bool ok =
      count == 0 ? true : co_await send(std::span<const asio::const_buffer>(bufs.data(), count));
  out_.clear();
  co_return ok;
}

asio::awaitable<bool> Connection::Write(std::string_view data) {
  if (broken_) co_return false;
  if (status_ == 0) status_ = 200;
  if (headerSent_ && (isHead_ || !BodyAllowedForStatus(status_))) co_return true;
  if (out_.size() + data.size() <= kResponseBufferLimit) {
    out_.append(data);
    co_return true;
  }
  co_return co_await commit(data, false);
}

asio::awaitable<bool> Connection::Flush() {
  if (broken_) co_return false;
  co_return co_await commit({}, false);
}

// Frames the pieces as commit() would one after the other, into one buffer (lines are short:
// copying them costs less than a system call each), and sends that with the header if due.
asio::awaitable<bool> Connection::FlushEach(std::span<const std::string_view> pieces) {
  if (broken_) co_return false;
  if (pieces.empty()) co_return true;
  if (status_ == 0) status_ = 200;
  if (headerSent_ && (isHead_ || !BodyAllowedForStatus(status_))) co_return true;
  std::array<asio::const_buffer, 2> bufs;
  std::size_t count = 0;
  if (!headerSent_) {
    char sniffBuf[512];
    std::string_view first = out_;
    if (first.size() < sizeof sniffBuf && !pieces[0].empty()) {
      std::size_t take = std::min(sizeof sniffBuf - first.size(), pieces[0].size());
      std::memcpy(sniffBuf, first.data(), first.size());
      std::memcpy(sniffBuf + first.size(), pieces[0].data(), take);
      first = std::string_view(sniffBuf, first.size() + take);
    }
    composeHeader(first, false, 0);
    headerSent_ = true;
    bufs[count++] = asio::buffer(head_);
  }
  batch_.clear();
  if (!isHead_ && BodyAllowedForStatus(status_)) {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const std::size_t size = pieces[i].size() + (i == 0 ? out_.size() : 0);
      if (size == 0) continue;
      if (chunked_) {
        char sizeLine[24];
        auto r = std::to_chars(sizeLine, sizeLine + 16, size, 16);
        batch_.append(sizeLine, r.ptr);
        batch_ += "\r\n";
      }
      if (i == 0) batch_ += out_;
      batch_ += pieces[i];
      if (chunked_) batch_ += "\r\n";
    }
  }
  out_.clear();
  if (!batch_.empty()) bufs[count++] = asio::buffer(batch_);
  bool ok =
      count == 0 ? true : co_await send(std::span<const asio::const_buffer>(bufs.data(), count));
  if (batch_.capacity() > 4 * kResponseBufferLimit) std::string().swap(batch_);
  co_return ok;
}

void Connection::resetResponse() {
  status_ = 0;
  outArena_.clear();
  outFields_.clear();
  out_.clear();
  headerSent_ = chunked_ = closeDelimited_ = broken_ = closeAfter_ = false;
  continueSent_ = bodyFailed_ = false;
  if (out_.capacity() > 4 * kResponseBufferLimit) out_.shrink_to_fit();
}

asio::awaitable<void> Connection::finishResponse() {
  if (broken_) co_return;
  co_await commit({}, true);
}

// ---- the server's own answers ----

asio::awaitable<void> Connection::answerError(int status, std::string_view body) {
  resetResponse();
  routeNumber_ = -1;
  wantsClose_ = true;
  isHead_ = false;
  request_.version_ = 11;
  writeDeadline_ = Clock::now() + opts_.writeTimeout;
  SetHeader("Content-Type", "text/plain; charset=utf-8");
  WriteHeader(status);
  if (body.empty()) {
    body = status == 431 ? "431 Request Header Fields Too Large" : "400 Bad Request";
  }
  co_await Write(body);
  co_await finishResponse();
}

asio::awaitable<void> Connection::route() {
  const Router& router = shared_->router;
  std::string_view target = request_.target_;
  std::size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  request_.query_ = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  const bool connect = request_.method_ == "CONNECT";

  std::string_view path;
  bool originForm = false;
  if (rawPath.starts_with('/')) {
    originForm = true;
  } else if (target == "*") {
    rawPath = "*";
  } else if (connect) {
    rawPath = {};
  } else if (auto scheme = rawPath.find("://"); scheme != std::string_view::npos && scheme > 0) {
    // Absolute form: the path starts after the authority.
    std::string_view rest = rawPath.substr(scheme + 3);
    std::size_t slash = rest.find('/');
    rawPath = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    originForm = true;
  } else {
    co_await answerError(400);
    co_return;
  }
  pathStore_.clear();
  if (!UnescapePath(rawPath, pathStore_)) {
    co_await answerError(400);
    co_return;
  }
  path = pathStore_;
  request_.path_ = path;

  if (originForm && !connect) {
    std::string clean = CleanPath(path);
    if (clean != path) {
      std::string location = EscapePath(clean);
      if (!request_.query_.empty()) {
        location += '?';
        location += request_.query_;
      }
      SetHeader("Location", location);
      if (request_.method_ == "GET" || request_.method_ == "HEAD") {
        SetHeader("Content-Type", "text/html; charset=utf-8");
      }
      WriteHeader(301);
      if (request_.method_ == "GET") {
        std::string body = "<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n";
        co_await Write(body);
      }
      co_return;
    }
  }

  const Router::Route* found = router.FindRoute(path);
  routeNumber_ = found == nullptr ? -1 : found->number;
  if (found == nullptr) {
    SetHeader("Content-Type", "text/plain; charset=utf-8");
    SetHeader("X-Content-Type-Options", "nosniff");
    WriteHeader(404);
    co_await Write("404 page not found\n");
    co_return;
  }
  watchPeer_ = found->options.watchPeer;
  if (bodyDone_) startBackgroundRead();
  co_await found->handler(writer_, request_);
}

// ---- the connection loop ----

asio::awaitable<Connection::CloseMode> Connection::serveRequest() {
  resetResponse();
  request_.context_ = cancel::Context::Background().WithCancel();
  request_.path_ = request_.query_ = {};
  if (tls_ != nullptr) {
    request_.caller_ = tls_->PeerName();
  } else {
    request_.caller_.clear();
  }
  routeNumber_ = -1;

  bool failed = false;
  handlerRunning_ = true;
  watchPeer_ = false;
  try {
    co_await route();
  } catch (const std::exception& e) {
    failed = true;
    log::Print(std::string("http: handler failed: ") + e.what());
  } catch (...) {
    failed = true;
    log::Print("http: handler failed: unknown exception");
  }
  handlerRunning_ = false;
  request_.context_.Cancel();
  co_await stopBackgroundRead();

  if (failed) {
    answered(headerSent_ ? status_ : 500);
    co_return CloseMode::kAbort;
  }
  co_await finishResponse();
  answered(status_);
  if (broken_) co_return CloseMode::kAbort;
  if (peerGone_) co_return CloseMode::kClose;
  if (closeAfter_) co_return bodyDone_ ? CloseMode::kClose : CloseMode::kLinger;
  if (!co_await discardBody()) co_return CloseMode::kLinger;
  co_return CloseMode::kKeep;
}

asio::awaitable<void> Connection::close(CloseMode mode) {
  error_code ignored;
  if (tls_ != nullptr && !tlsRaw_) {
    if (mode != CloseMode::kAbort) tls_->Shutdown();
    tlsRaw_ = true;
  }
  if (mode == CloseMode::kLinger) {
    // Stop sending, then drain what the client still sends for a short while, so that
    // closing with unread input does not reset the connection before the client has read
    // the answer.
    sock_.shutdown(tcp::socket::shutdown_send, ignored);
    const auto until = Clock::now() + kLingerTime;
    while (!co_await fill(until)) rpos_ = wpos_;
  } else if (mode == CloseMode::kClose) {
    sock_.shutdown(tcp::socket::shutdown_send, ignored);
  }
  sock_.close(ignored);
}

asio::awaitable<std::optional<Clock::time_point>> Connection::Run() {
  bool first = true;
  if (shared_->options.tls != nullptr && tls_ == nullptr &&
      !co_await handshake(accepted_ + opts_.readTimeout)) {
    co_await close(CloseMode::kAbort);
    co_return std::nullopt;
  }
  for (;;) {
    Clock::time_point start = accepted_;
    if (!first) {
      if (buffered() == 0) {
        // The last request's context holds nothing while the connection waits.
        request_.context_ = cancel::Context::Background();
        const Clock::time_point idleEnd = Clock::now() + opts_.idleTimeout;
        // Idle connections can be many, and each waiting coroutine holds its frames and a
        // read buffer: only the first few per thread wait like that, ready for a busy
        // client's next request, and only for a while; the others park, which keeps little
        // more than the socket.
        if (warmIdleConnections >= opts_.warmIdleConnections) co_return idleEnd;
        ++warmIdleConnections;
        struct Leave {
          ~Leave() { --warmIdleConnections; }
        } leave;
        // Let the loop go round once first. A read is always tried on the socket before the
        // loop waits for readiness, and right after an answer it would nearly always find
        // nothing yet: a system call for nothing. By the time the loop comes back, a busy
        // client's next request has usually arrived, and the read takes it at once.
        co_await asio::post(sock_.get_executor(), asio::use_awaitable);
        error_code ec = co_await fill(std::min(idleEnd, Clock::now() + opts_.warmIdleTime));
        if (ec == asio::error::timed_out && Clock::now() < idleEnd) co_return idleEnd;
        if (ec) {
          co_await close(CloseMode::kClose);
          co_return std::nullopt;
        }
      }
      start = Clock::now();
    }
    first = false;
    readDeadline_ = start + opts_.readTimeout;
    HeaderResult header = co_await readHeader(readDeadline_);
    if (header == HeaderResult::kClosed) {
      co_await close(CloseMode::kClose);
      co_return std::nullopt;
    }
    if (header != HeaderResult::kOk) {
      co_await answerError(header == HeaderResult::kTooLarge ? 431 : 400);
      answered(status_);
      co_await close(CloseMode::kLinger);
      co_return std::nullopt;
    }
    writeDeadline_ = Clock::now() + opts_.writeTimeout;
    CloseMode mode = co_await serveRequest();
    if (mode != CloseMode::kKeep) {
      co_await close(mode);
      co_return std::nullopt;
    }
  }
}

}  // namespace detail

}  // namespace tarnwick::http

namespace tarnwick::http {

// ---------------------------------------------------------------------------------------
// Request and ResponseWriter forward to their connection.

std::optional<std::string_view> Request::Header(std::string_view name) const {
  return conn_.Header(name);
}

std::size_t Request::HeaderCount(std::string_view name) const { return conn_.HeaderCount(name); }

void Request::WatchPeer() { conn_.WatchPeer(); }

asio::awaitable<std::expected<std::string_view, std::string>> Request::ReadSome() {
  return conn_.ReadSome();
}

void ResponseWriter::SetHeader(std::string_view name, std::string_view value) {
  conn_.SetHeader(name, value);
}

void ResponseWriter::WriteHeader(int status) { conn_.WriteHeader(status); }

asio::awaitable<bool> ResponseWriter::Write(std::string_view data) { return conn_.Write(data); }

asio::awaitable<bool> ResponseWriter::Flush() { return conn_.Flush(); }

asio::awaitable<bool> ResponseWriter::FlushEach(std::span<const std::string_view> pieces) {
  return conn_.FlushEach(pieces);
}

// ---------------------------------------------------------------------------------------
// Server

namespace {

void Park(tcp::socket socket, std::shared_ptr<const Shared> shared, std::string remote,
          std::unique_ptr<tls::Session> tls, Clock::time_point idleEnd);

// Serves a connection from its first request, or from the next one after it was parked.
asio::awaitable<void> ServeConnection(tcp::socket socket, std::shared_ptr<const Shared> shared,
                                      Clock::time_point since, std::string remote,
                                      std::unique_ptr<tls::Session> tls) {
  try {
    detail::Connection conn(std::move(socket), shared, since, std::move(remote), std::move(tls));
    if (std::optional<Clock::time_point> parkUntil = co_await conn.Run()) {
      Park(std::move(conn.Socket()), std::move(shared), std::move(conn.Remote()),
           std::move(conn.Tls()), *parkUntil);
      co_return;
    }
  } catch (const std::exception& e) {
    log::Print(std::string("http: connection failed: ") + e.what());
  }
  if (ServerObserver* observer = shared->options.observer) observer->ConnectionClosed();
}

// A keep-alive connection parked between requests: its descriptor, a timer for the idle
// deadline and a place in its loop's ParkedSet, with no coroutine, frames or buffers (a TLS
// session keeps no record buffers while idle either). The socket is taken out of the
// io_context's reactor while parked: the reactor keeps the per-descriptor state it allocated
// for reuse and never frees it, so 10,000 parked sockets would leave 10,000 of those behind
// for good, scattered through the heap where no trim can give their pages back. What wakes
// first (a byte, the deadline) takes the connection out of the set; the other finds it gone.
struct Parked {
  Parked(int f, tcp protocol, asio::any_io_executor e, std::shared_ptr<const Shared> sh,
         std::string r, std::unique_ptr<tls::Session> t)
      : fd(f),
        protocol(protocol),
        ex(e),
        timer(e),
        shared(std::move(sh)),
        remote(std::move(r)),
        tls(std::move(t)) {}
  ~Parked() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
  tcp protocol;
  asio::any_io_executor ex;  // the connection's loop or strand
  asio::steady_timer timer;
  std::shared_ptr<const Shared> shared;
  std::string remote;
  std::unique_ptr<tls::Session> tls;
  // While in its ParkedSet: the set's hold on it and its neighbours there.
  std::shared_ptr<Parked> inSet;
  Parked* prev = nullptr;
  Parked* next = nullptr;
};

void CloseParked(Parked& p) {
  if (p.tls != nullptr) p.tls->Shutdown();
  ::shutdown(p.fd, SHUT_WR);
  ::close(std::exchange(p.fd, -1));
  if (ServerObserver* observer = p.shared->options.observer) observer->ConnectionClosed();
}

void Wake(std::shared_ptr<Parked> p);

// The parked connections of one io_context, watched through an epoll instance of their own
// that is the only descriptor the reactor sees for them.
class ParkedSet final : public asio::execution_context::service {
 public:
  using key_type = ParkedSet;
  static asio::execution_context::id id;

  explicit ParkedSet(asio::execution_context& context)
      : service(context),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)),
        watch_(static_cast<asio::io_context&>(context)) {
    // The server runs on io_contexts only (see Server), so the context is one.
    if (epoll_ >= 0) {
      error_code ec;
      watch_.assign(epoll_, ec);
      if (ec) {
        ::close(epoll_);
        epoll_ = -1;
      }
    }
  }

  // Takes `p` in, until a byte arrives or Remove takes it out. False when it cannot be
  // watched (the caller then closes it).
  bool Add(const std::shared_ptr<Parked>& p) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = p.get();
    std::lock_guard<std::mutex> lock(mu_);
    if (epoll_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, p->fd, &ev) != 0) return false;
    p->inSet = p;
    p->next = head_;
    if (head_ != nullptr) head_->prev = p.get();
    head_ = p.get();
    if (!waiting_) arm();
    return true;
  }

  // Takes `p` out; false when it was no longer in (it woke, or the set shut down).
  bool Remove(Parked& p) {
    std::lock_guard<std::mutex> lock(mu_);
    return takeLocked(&p) != nullptr;
  }

 private:
  void shutdown() override {
    std::lock_guard<std::mutex> lock(mu_);
    while (head_ != nullptr) takeLocked(head_);
  }

  // `p` must be alive: it is, while it is in the set (only takeLocked lets go of it, and an
  // event for it comes only while it is registered, which ends here too).
  std::shared_ptr<Parked> takeLocked(Parked* p) {
    if (p->inSet == nullptr) return nullptr;
    if (p->prev != nullptr) p->prev->next = p->next;
    if (p->next != nullptr) p->next->prev = p->prev;
    if (head_ == p) head_ = p->next;
    p->prev = p->next = nullptr;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, p->fd, nullptr);
    return std::move(p->inSet);
  }

  void arm() {
    waiting_ = true;
    watch_.async_wait(asio::posix::stream_descriptor::wait_read, [this](error_code ec) {
      if (ec) return;  // the io_context is going away
      std::vector<std::shared_ptr<Parked>> woken;
      {
        std::lock_guard<std::mutex> lock(mu_);
        waiting_ = false;
        std::array<epoll_event, 64> events;
        const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 0);
        for (int i = 0; i < n; ++i) {
          if (auto p = takeLocked(static_cast<Parked*>(events[i].data.ptr))) {
            woken.push_back(std::move(p));
          }
        }
        if (head_ != nullptr) arm();
      }
      for (auto& p : woken) Wake(std::move(p));
    });
  }

  int epoll_;  // owned by watch_
  asio::posix::stream_descriptor watch_;
  std::mutex mu_;  // the set is shared by the strands of a multi-threaded io_context
  Parked* head_ = nullptr;  // the parked connections, newest first
  bool waiting_ = false;
};

asio::execution_context::id ParkedSet::id;

ParkedSet& ParkedSetOf(const asio::any_io_executor& ex) {
  return asio::use_service<ParkedSet>(ex.context());
}

// A byte (or the end) arrived: the connection goes back into the reactor and is served again.
void Wake(std::shared_ptr<Parked> p) {
  const asio::any_io_executor ex = p->ex;
  asio::dispatch(ex, [p = std::move(p)] {
    p->timer.cancel();
    error_code ec;
    tcp::socket socket(p->ex);
    socket.assign(p->protocol, p->fd, ec);
    if (ec) {
      CloseParked(*p);
      return;
    }
    p->fd = -1;  // the socket owns it now
    error_code ignored;
    socket.non_blocking(true, ignored);
    asio::co_spawn(p->ex,
                   ServeConnection(std::move(socket), std::move(p->shared), Clock::now(),
                                   std::move(p->remote), std::move(p->tls)),
                   asio::detached);
  });
}

void Park(tcp::socket socket, std::shared_ptr<const Shared> shared, std::string remote,
          std::unique_ptr<tls::Session> tls, Clock::time_point idleEnd) {
  asio::any_io_executor ex = socket.get_executor();
  error_code ec;
  const tcp protocol = socket.local_endpoint(ec).protocol();
  if (ec) {
    // The peer is gone already.
    socket.close(ec);
    if (ServerObserver* observer = shared->options.observer) observer->ConnectionClosed();
    return;
  }
  const int fd = socket.release(ec);
  auto p = std::make_shared<Parked>(ec ? -1 : fd, protocol, ex, std::move(shared),
                                    std::move(remote), std::move(tls));
  ParkedSet& set = ParkedSetOf(ex);
  if (p->fd < 0 || !set.Add(p)) {
    if (p->fd < 0) {
      if (ServerObserver* observer = p->shared->options.observer) observer->ConnectionClosed();
    } else {
      CloseParked(*p);
    }
    return;
  }
  p->timer.expires_at(idleEnd);
  // Runs on the connection's executor (its loop or strand).
  p->timer.async_wait([p, &set](error_code ec) {
    if (ec || !set.Remove(*p)) return;
    CloseParked(*p);
  });
}

// A strand over the io_context's own executor type is small enough for any_io_executor to
// hold without allocating, which matters since executors are copied for every operation.
asio::any_io_executor ConnectionStrand(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) {
    return asio::make_strand(*io);
  }
  return asio::make_strand(executor);
}

bool IsTemporaryAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

}  // namespace

struct Server::Impl {
  Impl(asio::any_io_executor ex, std::shared_ptr<const Shared> s)
      : executor(ex), shared(std::move(s)), acceptor(ex), backoffTimer(ex) {}
  asio::any_io_executor executor;
  std::shared_ptr<const Shared> shared;
  tcp::acceptor acceptor;
  asio::steady_timer backoffTimer;
  std::string address;
  std::vector<asio::any_io_executor> loops;
  std::size_t nextLoop = 0;
};

Server::Server(asio::any_io_executor executor, Router router, ServerOptions options)
    : impl_(std::make_shared<Impl>(
          executor, std::make_shared<const Shared>(Shared{std::move(router), options}))) {
  // Made now rather than at the first park, so what the server holds (one epoll descriptor
  // a loop) is there from the start.
  ParkedSetOf(executor);
}

Server::~Server() = default;

std::expected<void, std::string> Server::Listen(std::string_view addr) {
  const std::string prefix = "listen tcp " + std::string(addr) + ": ";
  auto fail = [&](std::string_view why) { return std::unexpected(prefix + std::string(why)); };
  const std::string addressPrefix = "address " + std::string(addr) + ": ";

  // Split "host:port" the way the address was given: an IPv6 host needs brackets.
  std::string_view host, port;
  if (addr.starts_with('[')) {
    std::size_t end = addr.find(']');
    if (end == std::string_view::npos) return fail(addressPrefix + "missing ']' in address");
    if (end + 1 == addr.size()) return fail(addressPrefix + "missing port in address");
    if (addr[end + 1] != ':') {
      return fail(addressPrefix + (addr.find(':', end + 1) != std::string_view::npos
                                       ? "too many colons in address"
                                       : "missing port in address"));
    }
    host = addr.substr(1, end - 1);
    port = addr.substr(end + 2);
    if (host.find_first_of("[]") != std::string_view::npos) {
      return fail(addressPrefix + "unexpected '[' in address");
    }
  } else {
    std::size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return fail(addressPrefix + "missing port in address");
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return fail(addressPrefix + "too many colons in address");
    }
    if (host.find_first_of("[]") != std::string_view::npos) {
      return fail(addressPrefix + "unexpected '[' in address");
    }
  }
  unsigned portNumber = 0;
  {
    auto r = std::from_chars(port.data(), port.data() + port.size(), portNumber);
    if (port.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() ||
        portNumber > 65535) {
      return fail("lookup tcp/" + std::string(port) + ": unknown port");
    }
  }

  tcp::endpoint endpoint;
  bool dualStack = false;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(portNumber));
    dualStack = true;
  } else {
    error_code ec;
    asio::ip::address ip = asio::ip::make_address(std::string(host), ec);
    if (!ec) {
      endpoint = tcp::endpoint(ip, static_cast<unsigned short>(portNumber));
    } else {
      tcp::resolver resolver(impl_->executor);
      auto results = resolver.resolve(std::string(host), std::string(port),
                                      tcp::resolver::numeric_service, ec);
      if (ec || results.empty()) {
        return fail("lookup " + std::string(host) + ": no such host");
      }
      endpoint = results.begin()->endpoint();
      for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) {
          endpoint = r.endpoint();
          break;
        }
      }
    }
  }

  tcp::acceptor& acceptor = impl_->acceptor;
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec && dualStack) {
    // No IPv6 on this machine: every IPv4 address then.
    endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(portNumber));
    dualStack = false;
    ec.clear();
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket: " + ec.message());
  SetCloseOnExec(acceptor.native_handle());
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    return fail("bind: " + ec.message());
  }
  impl_->address = std::string(addr);
  return {};
}

void Server::SetLoops(std::vector<asio::any_io_executor> loops) {
  for (const asio::any_io_executor& loop : loops) ParkedSetOf(loop);
  impl_->loops = std::move(loops);
}

std::uint16_t Server::Port() const {
  error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

asio::awaitable<std::string> Server::Serve() {
  std::shared_ptr<Impl> impl = impl_;
  const ServerOptions& opts = impl->shared->options;
  Clock::duration backoff{0};
  for (;;) {
    // Round-robin rather than SO_REUSEPORT with an acceptor per loop: a port shared that way
    // could also be bound by a second copy of the service, which would silently take half
    // of the connections.
    asio::any_io_executor home = impl->loops.empty()
                                     ? ConnectionStrand(impl->executor)
                                     : impl->loops[impl->nextLoop++ % impl->loops.size()];
    auto [ec, socket] = co_await impl->acceptor.async_accept(home, kUseTuple);
    if (ec) {
      if (!IsTemporaryAcceptError(ec)) {
        co_return "accept tcp " + impl->address + ": " + ec.message();
      }
      backoff = backoff == Clock::duration{0} ? opts.acceptBackoffMin
                                              : std::min(backoff * 2, opts.acceptBackoffMax);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(backoff).count();
      log::Print("http: Accept error: " + ec.message() + "; retrying in " + std::to_string(ms) +
                 "ms");
      impl->backoffTimer.expires_after(backoff);
      co_await impl->backoffTimer.async_wait(kUseTuple);
      continue;
    }
    backoff = Clock::duration{0};
    SetCloseOnExec(socket.native_handle());
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Writes are tried directly first (see Connection::send); asynchronous operations work
    // the same in this mode.
    socket.non_blocking(true, ignored);
    if (ServerObserver* observer = opts.observer) observer->ConnectionOpened();
    std::string remote = FormatPeer(socket);
    asio::co_spawn(
        home,
        ServeConnection(std::move(socket), impl->shared, Clock::now(), std::move(remote), nullptr),
        asio::detached);
  }
}

}  // namespace tarnwick::http
