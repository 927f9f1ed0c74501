/*
 * Serves one connection in a loop: handshake if needed, read a header, run the matching handler,
 * complete the answer, then keep, park or close. SpawnSession starts Serve, which owns a Session
 * and hands the connection to Park when Run returns a deadline. Within a request, readHead fills
 * head_ and starts body_, route picks the handler, and the handler calls back through the Exchange
 * overrides. Body bytes come in through ReadSome; answer bytes go out through sendEncoded, which
 * is the only user of the encoder's segments. The two deadlines, the request's context and the
 * encoder are shared by these steps and renewed for each request.
 */
#include "http/session.h"

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>
#include <optional>
#include <span>

#include "http/body_reader.h"
#include "http/exchange.h"
#include "http/idle.h"
#include "http/path.h"
#include "http/peer_watch.h"
#include "http/request_head.h"
#include "http/response_encoder.h"
#include "http/stream.h"
#include "http/target.h"
#include "log/log.h"

namespace tarnwick::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Unread request body the server reads and drops to keep a connection; beyond it, it closes.
constexpr std::size_t kMaxDiscardBytes = 256 * 1024;

// Error texts ReadSome hands to handlers: the first when the read deadline passed, the second for
// any other failed fill, the third for each call after a failure.
constexpr std::string_view kTimeoutError = "i/o timeout";
constexpr std::string_view kEofError = "unexpected EOF";
constexpr std::string_view kReadError = "connection read failed";
// Spelled as a named span: g++ 12 mishandles a braced list passed to a coroutine inside
// co_await.
constexpr std::span<const std::string_view> kNoPieces;

constexpr std::string_view kPlainHttpOnTls =
    "400 Bad Request: this port speaks TLS (use https://)\n";

class Session final : public Exchange {
 public:
  // Initialisation follows the declaration order of the members: connection_ must come first,
  // because opts_ refers into its config and stream_ takes over its TLS session.
  Session(tcp::socket socket, Connection connection, Clock::time_point since)
      : connection_(std::move(connection)),
        opts_(connection_.config->options),
        since_(since),
        stream_(std::move(socket), std::move(connection_.tls)),
        watch_(stream_, context()),
        body_(opts_.maxHeaderBytes) {
    facts().remote = connection_.remote;
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Serves requests until the connection closes (nullopt) or, kept alive with nothing to
  // read, it should park until the returned idle deadline.
  asio::awaitable<std::optional<Clock::time_point>> Run();

  // What the connection keeps when it parks.
  tcp::socket& Socket() { return stream_.Sock(); }
  // Puts the TLS session back beside the rest before giving it all away, so a later session on
  // this connection finds it and skips the handshake. The open count moves along, so destroying
  // this session reports no close. Call it once, after Run has returned a deadline.
  Connection TakeConnection() {
    connection_.tls = std::move(stream_.Tls());
    return std::move(connection_);
  }

  // Exchange
  void WatchPeer() override {
    // The wish is recorded at once, but watching starts only when the body has been read to its
    // end, since bytes arriving before that belong to ReadSome. With body still to come, ReadSome
    // starts the watch later.
    watch_.Want();
    if (body_.Done()) watch_.StartIfWanted();
  }
  asio::awaitable<std::expected<std::string_view, std::string>> ReadSome() override;
  void SetHeader(std::string_view name, std::string_view value) override {
    encoder_.SetHeader(name, value);
  }
  void WriteHeader(int status) override;
  asio::awaitable<bool> Write(std::string_view data) override;
  asio::awaitable<bool> Flush() override;
  asio::awaitable<bool> FlushEach(std::span<const std::string_view> pieces) override;

 private:
  // kClosed covers every failed fill, a passed read deadline included, and such a connection gets
  // no answer. kBad and kTooLarge are answered with 400 and 431.
  enum class HeadRead { kOk, kClosed, kBad, kTooLarge };
  asio::awaitable<bool> handshake();
  asio::awaitable<HeadRead> readHead();
  asio::awaitable<CloseMode> serveRequest();
  asio::awaitable<void> route();
  asio::awaitable<void> answerError(int status, std::string_view body = {});
  asio::awaitable<void> answerRedirect(const std::string& location);
  asio::awaitable<void> answerNotFound();
  asio::awaitable<bool> discardBody();
  asio::awaitable<bool> sendEncoded(std::span<const std::string_view> pieces, bool final);
  void startAnswer(const AnswerTo& to);
  void answered(int status) {
    if (ServerObserver* o = opts_.observer) o->RequestAnswered(routeNumber_, status);
  }

  // Declared ahead of the members built from it; opts_ stays valid only while some holder keeps
  // the config alive.
  Connection connection_;
  const ServerOptions& opts_;
  Clock::time_point since_;  // the accept, or the wake-up after parking
  Stream stream_;
  PeerWatch watch_;
  // The current request: head_'s views point into headStore_, the path into pathStore_.
  std::string headStore_, pathStore_;
  RequestHead head_;
  BodyReader body_;
  // readDeadline_ spans header and body of one request; writeDeadline_ is set anew once the header
  // has arrived.
  Clock::time_point readDeadline_, writeDeadline_;
  // Both are reset by startAnswer. bodyFailed_ makes a body error stick for the rest of the
  // request.
  bool continueSent_ = false, bodyFailed_ = false;
  // The answer being built, and the router's number of the handler that runs (-1: none).
  ResponseEncoder encoder_;
  int routeNumber_ = -1;
};

// ---- the loop: read, handle, write, keep alive ----

asio::awaitable<std::optional<Clock::time_point>> Session::Run() {
  // A connection back from parking brings its TLS session with it, so only a new one shakes hands
  // here.
  if (opts_.tls != nullptr && stream_.Tls() == nullptr && !co_await handshake()) {
    co_return std::nullopt;
  }
  Clock::time_point start = since_;
  for (;;) {
    // For the first request `start` is since_, so time spent in the handshake counts against this
    // deadline too.
    readDeadline_ = start + opts_.readTimeout;
    const HeadRead head = co_await readHead();
    if (head == HeadRead::kClosed) {
      co_await stream_.Close(CloseMode::kClose);
      co_return std::nullopt;
    }
    // The header could not be understood, so the start of a next request is unknown and the
    // connection cannot be kept.
    if (head != HeadRead::kOk) {
      co_await answerError(head == HeadRead::kTooLarge ? 431 : 400);
      answered(encoder_.Status());
      co_await stream_.Close(CloseMode::kLinger);
      co_return std::nullopt;
    }
    writeDeadline_ = Clock::now() + opts_.writeTimeout;
    const CloseMode mode = co_await serveRequest();
    if (mode != CloseMode::kKeep) {
      co_await stream_.Close(mode);
      co_return std::nullopt;
    }
    // Keep alive. A request already buffered (pipelined) is served at once; otherwise the
    // connection waits warm if its thread has room for one more, and only for a while, or
    // parks: idle connections can be many, and each waiting session holds its frames and a
    // read buffer.
    if (stream_.In().Buffered() == 0) {
      // The last request's context holds nothing while the connection waits.
      context() = cancel::Context::Background();
      // With the defaults, idleEnd is 60 s away and warmEnd 2 s away: a silent client times out
      // warm after 2 s and parks with about 58 s left. With an idleTimeout of 1 s both ends
      // coincide, and the timeout closes the connection instead.
      const Clock::time_point idleEnd = Clock::now() + opts_.idleTimeout;
      std::optional<WarmWait> warm = WarmWait::Take(opts_.warmIdleLimit);
      // No warm place is free, so it parks at once with the whole idle time ahead.
      if (!warm) co_return idleEnd;
      const Clock::time_point warmEnd = std::min(idleEnd, Clock::now() + opts_.warmIdleTime);
      const error_code ec = co_await stream_.Fill(warmEnd, Stream::Turn::kYieldFirst);
      if (ec == asio::error::timed_out && Clock::now() < idleEnd) co_return idleEnd;
      if (ec) {
        co_await stream_.Close(CloseMode::kClose);
        co_return std::nullopt;
      }
    }
    // Reached with bytes already in the buffer, so the next read deadline runs from their arrival,
    // not from the end of the last answer.
    start = Clock::now();
  }
}

// The TLS handshake of a new connection, within the first request's read deadline. A client
// that speaks plain HTTP to the port is told so; one that sends neither is closed. False
// when the connection has been closed.
asio::awaitable<bool> Session::handshake() {
  const Stream::Handshake done = co_await stream_.Shake(*opts_.tls, since_ + opts_.readTimeout);
  if (done == Stream::Handshake::kDone) co_return true;
  if (done == Stream::Handshake::kPlainHttp) {
    co_await answerError(400, kPlainHttpOnTls);
    answered(encoder_.Status());
    co_await stream_.Close(CloseMode::kLinger);
  } else {
    // No answer is sent and the observer hears of no request, only of the close.
    co_await stream_.Close(CloseMode::kAbort);
  }
  co_return false;
}

asio::awaitable<Session::HeadRead> Session::readHead() {
  HeadScanner scanner(opts_.maxHeaderBytes);
  ReadBuffer& in = stream_.In();
  for (;;) {
    // Nothing is consumed until the end of the header is found, so each pass hands the scanner all
    // unread bytes from the start of the header.
    const HeadEnd end = scanner.Scan(in.Unread());
    if (end.status == HeadEnd::kTooLarge) co_return HeadRead::kTooLarge;
    if (end.status == HeadEnd::kDone) {
      // Copied out before the bytes are consumed: head_'s views must outlast the read buffer's
      // content, which body reads replace while the handler still uses them.
      headStore_.assign(in.Unread().substr(0, end.length));
      in.Consume(end.length);
      if (ParseRequestHead(headStore_, head_) != HeadRefusal::kNone) co_return HeadRead::kBad;
      RequestFacts& request = facts();
      request.method = head_.method;
      request.target = head_.target;
      request.version = head_.version;
      request.fields = head_.fields;
      // Must follow each parsed header, as it tells body_ how this request's body is framed; Done
      // and Next depend on it.
      body_.Start(head_.framing, head_.contentLength);
      co_return HeadRead::kOk;
    }
    // A true error code means failure; otherwise more bytes have arrived and the scan goes on.
    if (co_await stream_.Fill(readDeadline_)) co_return HeadRead::kClosed;
  }
}

asio::awaitable<CloseMode> Session::serveRequest() {
  startAnswer({head_.version, head_.isHead, head_.wantsClose, head_.http10KeepAlive});
  // Each request gets a context of its own, so cancelling it here or after a failed write cannot
  // touch the next request.
  context() = cancel::Context::Background().WithCancel();
  facts().path = facts().query = {};
  if (stream_.Tls() != nullptr) {
    caller() = stream_.Tls()->PeerName();
  } else {
    caller().clear();
  }
  // Stays -1 unless route finds a handler, so the server's own answers are not counted for the
  // previous request's route.
  routeNumber_ = -1;

  bool failed = false;
  watch_.HandlerStarts(false);
  // The catch blocks only note the failure, because co_await is not allowed inside a handler of
  // exceptions; the cleanup that has to wait comes after them.
  try {
    co_await route();
  } catch (const std::exception& e) {
    failed = true;
    log::Print(std::string("http: handler failed: ") + e.what());
  } catch (...) {
    failed = true;
    log::Print("http: handler failed: unknown exception");
  }
  // Cancelled on success as well as on failure, so work still tied to this request ends before the
  // watch is wound up.
  context().Cancel();
  co_await watch_.HandlerEnded();

  if (failed) {
    // A status that was set but not yet encoded never reached the client, so it counts as 500. The
    // answer is cut off rather than completed, so that a partial one does not look whole.
    answered(encoder_.HeadEncoded() ? encoder_.Status() : 500);
    co_return CloseMode::kAbort;
  }
  // Completes the answer, sending whatever Write left in the encoder's buffer.
  co_await sendEncoded(kNoPieces, true);
  answered(encoder_.Status());
  if (stream_.Broken()) co_return CloseMode::kAbort;
  if (watch_.PeerGone()) co_return CloseMode::kClose;
  // The order of these checks matters: a broken stream or a departed peer rules out reading on,
  // and the leftover body is dropped only if the connection could be kept. If the answer closes it
  // anyway, unread body selects kLinger.
  if (encoder_.ClosesAfter()) co_return body_.Done() ? CloseMode::kClose : CloseMode::kLinger;
  if (!co_await discardBody()) co_return CloseMode::kLinger;
  co_return CloseMode::kKeep;
}

asio::awaitable<void> Session::route() {
  TargetResolution target = ResolveTarget(head_.method, head_.target, pathStore_);
  facts().query = target.query;
  if (target.kind == TargetResolution::kBad) {
    co_await answerError(400);
    co_return;
  }
  facts().path = target.path;
  if (target.kind == TargetResolution::kRedirect) {
    co_await answerRedirect(target.location);
    co_return;
  }
  const Router::Route* found = connection_.config->router.FindRoute(target.path);
  if (found == nullptr) {
    co_await answerNotFound();
    co_return;
  }
  // Set before the handler runs, so a handler that throws is still reported under its route.
  routeNumber_ = found->number;
  if (found->options.watchPeer) WatchPeer();
  co_await found->handler(Writer(), Req());
}

// ---- the server's own answers ----

void Session::startAnswer(const AnswerTo& to) {
  encoder_.Start(to);
  stream_.ForgetBroken();
  continueSent_ = bodyFailed_ = false;
}

asio::awaitable<void> Session::answerError(int status, std::string_view body) {
  // Fixed values stand in for head_'s, which may be unparsed or left from an earlier request; the
  // third one makes the connection close after the answer.
  startAnswer({11, false, true, head_.http10KeepAlive});
  routeNumber_ = -1;
  facts().version = 11;
  // Needed because a refused header or a plain HTTP client gets here before Run has set a write
  // deadline for this request.
  writeDeadline_ = Clock::now() + opts_.writeTimeout;
  SetHeader("Content-Type", "text/plain; charset=utf-8");
  WriteHeader(status);
  if (body.empty()) {
    body = status == 431 ? "431 Request Header Fields Too Large" : "400 Bad Request";
  }
  co_await Write(body);
  co_await sendEncoded(kNoPieces, true);
}

asio::awaitable<void> Session::answerRedirect(const std::string& location) {
  SetHeader("Location", location);
  const std::string_view method = head_.method;
  if (method == "GET" || method == "HEAD") SetHeader("Content-Type", "text/html; charset=utf-8");
  WriteHeader(301);
  // Other methods get the header alone. The location is escaped because it comes from the request
  // and goes into markup.
  if (method == "GET") {
    co_await Write("<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n");
  }
}

asio::awaitable<void> Session::answerNotFound() {
  SetHeader("Content-Type", "text/plain; charset=utf-8");
  SetHeader("X-Content-Type-Options", "nosniff");
  WriteHeader(404);
  co_await Write("404 page not found\n");
}

// ---- the body ----

asio::awaitable<std::expected<std::string_view, std::string>> Session::ReadSome() {
  // An empty view means the end of the body, also on repeated calls; an error means the rest
  // cannot be read.
  if (bodyFailed_) co_return std::unexpected(std::string(kReadError));
  if (body_.Done()) co_return std::string_view();
  // The interim answer goes out once, when the handler first asks for the body, and not after the
  // real header has been encoded, where it would land inside the answer.
  if (head_.expectContinue && !continueSent_ && !encoder_.HeadEncoded() && !stream_.Broken()) {
    continueSent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    const std::array<asio::const_buffer, 1> b{asio::buffer(kContinue)};
    if (!co_await stream_.Send(b, writeDeadline_)) context().Cancel();
  }
  // After a failure the end of this body cannot be located, so the connection must not carry
  // another request.
  auto fail = [this](std::string_view why) {
    bodyFailed_ = true;
    encoder_.CloseAfter();
    return std::unexpected(std::string(why));
  };
  ReadBuffer& in = stream_.In();
  for (;;) {
    const BodyStep step = body_.Next(in.Unread());
    in.Consume(step.consumed);
    switch (step.status) {
      case BodyStep::kData:
        // The last piece may already complete the body. The next call then returns early without
        // reaching kDone, so the watch has to start here.
        if (body_.Done()) watch_.StartIfWanted();
        co_return step.data;
      case BodyStep::kDone:
        watch_.StartIfWanted();
        co_return std::string_view();
      case BodyStep::kRefused:
        co_return fail(step.why);
      case BodyStep::kNeedMore:
        break;
    }
    if (const error_code ec = co_await stream_.Fill(readDeadline_)) {
      co_return fail(ec == asio::error::timed_out ? kTimeoutError : kEofError);
    }
  }
}

// Reads and drops what the handler left of the body, within the read deadline and up to
// kMaxDiscardBytes. False when the connection cannot be reused.
asio::awaitable<bool> Session::discardBody() {
  if (body_.Done()) co_return true;
  // A client never told to continue may or may not send its body, so what the next bytes are
  // cannot be known.
  if (bodyFailed_ || (head_.expectContinue && !continueSent_)) co_return false;
  std::size_t dropped = 0;
  while (!body_.Done()) {
    auto r = co_await ReadSome();
    if (!r) co_return false;
    dropped += r->size();
    // Checked after each piece is added: exactly 262144 dropped bytes still keep the connection,
    // 262145 close it.
    if (dropped > kMaxDiscardBytes) co_return false;
  }
  co_return true;
}

// ---- the answer ----

void Session::WriteHeader(int status) {
  // Only records the status; the header leaves with the first data sent. A repeated or
  // out-of-range call is logged and changes nothing.
  switch (encoder_.SetStatus(status)) {
    case ResponseEncoder::StatusChange::kSet:
      return;
    case ResponseEncoder::StatusChange::kAlreadySet:
      log::Print("http: superfluous WriteHeader call (status " +
                 std::to_string(std::max(status, 0)) + " ignored)");
      return;
    case ResponseEncoder::StatusChange::kOutOfRange:
      log::Print("http: invalid WriteHeader status " + std::to_string(status));
      return;
  }
}

asio::awaitable<bool> Session::Write(std::string_view data) {
  if (stream_.Broken()) co_return false;
  // True here means accepted, not sent: the data was dropped for an answer without a body, or
  // buffered for a later send. A write error may thus surface only in a later call.
  if (encoder_.DropsBody() || encoder_.Buffer(data)) co_return true;
  const std::span<const std::string_view> piece(&data, 1);
  co_return co_await sendEncoded(piece, false);
}

asio::awaitable<bool> Session::Flush() { co_return co_await sendEncoded(kNoPieces, false); }

asio::awaitable<bool> Session::FlushEach(std::span<const std::string_view> pieces) {
  if (stream_.Broken()) co_return false;
  // An empty list returns without flushing what is buffered, unlike Flush.
  if (pieces.empty() || encoder_.DropsBody()) co_return true;
  co_return co_await sendEncoded(pieces, false);
}

// Sends what the encoder frames for `pieces` (see ResponseEncoder::Encode) in one write.
asio::awaitable<bool> Session::sendEncoded(std::span<const std::string_view> pieces, bool final) {
  if (stream_.Broken()) co_return false;
  const std::span<const std::string_view> segments = encoder_.Encode(pieces, final);
  // The loop below fills one entry per segment, so Encode may return at most 8.
  std::array<asio::const_buffer, 8> buffers;
  for (std::size_t i = 0; i < segments.size(); ++i) buffers[i] = asio::buffer(segments[i]);
  bool ok = true;
  if (!segments.empty()) {
    const std::span<const asio::const_buffer> out(buffers.data(), segments.size());
    ok = co_await stream_.Send(out, writeDeadline_);
    // A failed write ends the request's work at once.
    if (!ok) context().Cancel();
  }
  // Comes after the send has finished, since the segments are views whose bytes must stay in place
  // until then; it also runs when there was nothing to send or the send failed.
  encoder_.Sent();
  co_return ok;
}

// Socket and connection are taken by value so that they live on the coroutine's frame. An
// exception destroys the session while unwinding, which reports the close; it is logged here
// because the detached spawn would drop it silently.
asio::awaitable<void> Serve(tcp::socket socket, Connection connection, Clock::time_point since) {
  try {
    Session session(std::move(socket), std::move(connection), since);
    if (std::optional<Clock::time_point> parkUntil = co_await session.Run()) {
      Park(std::move(session.Socket()), session.TakeConnection(), *parkUntil);
    }
  } catch (const std::exception& e) {
    log::Print(std::string("http: connection failed: ") + e.what());
  }
}

}  // namespace

void SpawnSession(tcp::socket socket, Connection connection, Clock::time_point since) {
  // Fetched in a statement of its own: within the call below, the socket could be moved from
  // before its executor was read.
  const auto ex = socket.get_executor();
  asio::co_spawn(ex, Serve(std::move(socket), std::move(connection), since), asio::detached);
}

}  // namespace tarnwick::http
