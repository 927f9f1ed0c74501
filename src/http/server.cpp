#include "http/server.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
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
#include <span>
#include <variant>
#include <vector>

#include "http/path.h"
#include "http/sniff.h"
#include "log/log.h"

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
// Longest chunk-size line and trailer line of a chunked body.
constexpr std::size_t kMaxChunkLine = 4096;
constexpr std::size_t kInitialReadBuffer = 8 * 1024;
// After answering a request the server will not read further, it stops sending and keeps
// reading for this long, so the peer is not reset before it has read the answer.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

constexpr std::string_view kTimeoutError = "i/o timeout";
constexpr std::string_view kEofError = "unexpected EOF";
constexpr std::string_view kChunkError = "malformed chunked encoding";
constexpr std::string_view kReadError = "connection read failed";

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x |= 0x20;
    if (y >= 'A' && y <= 'Z') y |= 0x20;
    if (x != y) return false;
  }
  return true;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether the comma-separated list `value` holds `token` (letter case ignored).
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    if (equalFold(trimSpace(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The form header names take in answers: first letter and every letter after "-" upper
// case, the rest lower case; names with other bytes than token bytes stay as given.
void appendCanonicalName(std::string& out, std::string_view name) {
  if (!isToken(name)) {
    out.append(name);
    return;
  }
  bool upper = true;
  for (char c : name) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c);
    upper = c == '-';
  }
}

std::string_view statusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

bool bodyAllowedForStatus(int code) {
  return !(code >= 100 && code < 200) && code != 204 && code != 304;
}

void appendNumber(std::string& out, std::uint64_t n, int base = 10) {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, n, base);
  out.append(digits, r.ptr);
}

// "Sun, 06 Nov 1994 08:49:37 GMT" for now.
void appendHttpDate(std::string& out) {
  static constexpr char kDays[] = "SunMonTueWedThuFriSat";
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  auto two = [&](char* at, int v) {
    at[0] = static_cast<char>('0' + v / 10);
    at[1] = static_cast<char>('0' + v % 10);
  };
  std::memcpy(buf, kDays + 3 * tm.tm_wday, 3);
  buf[3] = ',';
  buf[4] = ' ';
  two(buf + 5, tm.tm_mday);
  buf[7] = ' ';
  std::memcpy(buf + 8, kMonths + 3 * tm.tm_mon, 3);
  buf[11] = ' ';
  int year = tm.tm_year + 1900;
  two(buf + 12, year / 100);
  two(buf + 14, year % 100);
  buf[16] = ' ';
  two(buf + 17, tm.tm_hour);
  buf[19] = ':';
  two(buf + 20, tm.tm_min);
  buf[22] = ':';
  two(buf + 23, tm.tm_sec);
  std::memcpy(buf + 25, " GMT", 4);
  out.append(buf, 29);
}

void setCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Router

void Router::Handle(std::string path, Handler handler) {
  routes_.insert_or_assign(std::move(path), std::move(handler));
}

const Handler* Router::Find(std::string_view path) const {
  auto it = routes_.find(path);
  return it == routes_.end() ? nullptr : &it->second;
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
std::string formatPeer(const tcp::socket& sock) {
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
// runs on the connection's strand.
class Connection {
 public:
  Connection(tcp::socket socket, std::shared_ptr<const Shared> shared, Clock::time_point accepted)
      : sock_(std::move(socket)),
        shared_(std::move(shared)),
        opts_(shared_->options),
        accepted_(accepted),
        read_(sock_.get_executor()),
        write_(sock_.get_executor()),
        bgDone_(sock_.get_executor()),
        request_(*this),
        writer_(*this) {
    remote_ = formatPeer(sock_);
    request_.remote_ = remote_;
  }
  ~Connection() { *alive_ = false; }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  asio::awaitable<void> Run();

  // Request / ResponseWriter entry points.
  std::optional<std::string_view> header(std::string_view name) const;
  asio::awaitable<std::expected<std::string_view, std::string>> readSome();
  void setHeader(std::string_view name, std::string_view value);
  void writeHeader(int status);
  asio::awaitable<bool> write(std::string_view data);
  asio::awaitable<bool> flush();

 private:
  enum class HeaderResult { kOk, kClosed, kBad, kTooLarge };
  enum class BodyKind { kNone, kLength, kChunked };
  enum class ChunkState { kSize, kData, kDataEnd, kTrailer, kDone };
  enum class CloseMode { kKeep, kClose, kLinger, kAbort };

  struct Field {
    std::string_view name, value;
  };
  struct OutField {
    std::uint32_t nameAt, nameLen, valueAt, valueLen;
    bool live;
  };

  std::size_t buffered() const { return wpos_ - rpos_; }
  void makeRoom();
  void releaseIdleMemory();
  struct Deadline;
  void arm(Deadline& d, Clock::time_point deadline);
  void startWait(Deadline& d);
  asio::awaitable<error_code> fill(Clock::time_point deadline);
  asio::awaitable<HeaderResult> readHeader(Clock::time_point deadline);
  HeaderResult parseHeader(std::string_view block);
  void resetResponse();
  asio::awaitable<CloseMode> serveRequest();
  asio::awaitable<void> answerError(int status);
  asio::awaitable<void> route();
  asio::awaitable<bool> send(std::span<const asio::const_buffer> buffers);
  void composeHeader(std::string_view firstBytes, bool final, std::size_t contentLength);
  asio::awaitable<bool> commit(std::string_view extra, bool final);
  asio::awaitable<void> finishResponse();
  asio::awaitable<bool> discardBody();
  void startBackgroundRead();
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

  // The current request. headerStore_ owns the bytes the views of fields_ and request_
  // point into.
  std::string headerStore_;
  std::vector<Field> fields_;
  std::string pathStore_;  // the decoded path
  std::string remote_;     // the peer, "host:port", for the connection's life
  Request request_;
  Clock::time_point readDeadline_, writeDeadline_;
  bool wantsClose_ = false, http10KeepAlive_ = false, expectContinue_ = false, isHead_ = false;
  BodyKind bodyKind_ = BodyKind::kNone;
  std::uint64_t bodyRemaining_ = 0;  // kLength: bytes left; kChunked: bytes left in chunk
  ChunkState chunkState_ = ChunkState::kSize;
  std::size_t trailerBytes_ = 0;
  bool bodyDone_ = true, bodyFailed_ = false, continueSent_ = false;

  // Concurrent one-byte read that notices a client going away while the handler runs.
  bool handlerRunning_ = false, bgActive_ = false, bgHasByte_ = false, peerGone_ = false;
  char bgByte_ = 0;
  asio::cancellation_signal bgCancel_;

  // The answer being built.
  ResponseWriter writer_;
  int status_ = 0;
  std::string outArena_;
  std::vector<OutField> outFields_;
  std::vector<std::uint32_t> order_;
  std::string out_;   // body bytes not sent yet
  std::string head_;  // status line and header fields of the answer
  bool headerSent_ = false, chunked_ = false, closeDelimited_ = false;
  bool broken_ = false, closeAfter_ = false;
};

// ---- reading ----

// Makes room for at least one more byte at wpos_.
void Connection::makeRoom() {
  if (rpos_ == wpos_) rpos_ = wpos_ = 0;
  if (buf_.empty()) {
    buf_.resize(kInitialReadBuffer);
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

// Gives back what a waiting keep-alive connection does not need: the read buffer and the
// storage of the last request and answer. Only with nothing buffered and no request open.
void Connection::releaseIdleMemory() {
  auto release = [](auto& x) { std::remove_reference_t<decltype(x)>().swap(x); };
  rpos_ = wpos_ = 0;
  release(buf_);
  request_.method_ = request_.target_ = request_.path_ = request_.query_ = {};
  request_.context_ = cancel::Context::Background();
  release(request_.caller_);
  release(headerStore_);
  release(fields_);
  release(pathStore_);
  release(outArena_);
  release(outFields_);
  release(order_);
  release(out_);
  release(head_);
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
  if (buf_.empty() && buffered() == 0) {
    // Nothing buffered and no buffer: wait for the next bytes without holding one.
    read_.pending = true;
    std::tie(ec) = co_await sock_.async_wait(tcp::socket::wait_read, onRead());
    read_.pending = false;
    if (ec) co_return ec == asio::error::operation_aborted ? asio::error::timed_out : ec;
  }
  makeRoom();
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

asio::awaitable<Connection::HeaderResult> Connection::readHeader(Clock::time_point deadline) {
  // Offsets are kept relative to rpos_ since fill() may move the bytes.
  std::size_t scanned = 0, lineStart = 0;
  for (;;) {
    const char* base = buf_.data() + rpos_;
    while (scanned < buffered()) {
      const void* nl = std::memchr(base + scanned, '\n', buffered() - scanned);
      if (nl == nullptr) {
        scanned = buffered();
        break;
      }
      std::size_t lineEnd = static_cast<const char*>(nl) - base;
      std::size_t len = lineEnd - lineStart;
      if (len > 0 && base[lineEnd - 1] == '\r') --len;
      scanned = lineEnd + 1;
      if (len == 0 && lineStart > 0) {
        if (scanned > opts_.maxHeaderBytes) co_return HeaderResult::kTooLarge;
        headerStore_.assign(base, scanned);
        rpos_ += scanned;
        co_return parseHeader(headerStore_);
      }
      lineStart = scanned;
    }
    if (buffered() > opts_.maxHeaderBytes) co_return HeaderResult::kTooLarge;
    error_code ec = co_await fill(deadline);
    if (ec) co_return HeaderResult::kClosed;
  }
}

// Parses the request line and header fields of `block` (which ends with the empty line)
// into the request. Bare LF line ends are accepted like CRLF; a CR anywhere else, other
// control bytes in values, obs-fold, framing that could be read two ways and anything
// not HTTP/1.0 or HTTP/1.1 are refused.
Connection::HeaderResult Connection::parseHeader(std::string_view block) {
  fields_.clear();
  std::size_t pos = 0;
  auto nextLine = [&]() {
    std::size_t nl = block.find('\n', pos);
    std::string_view line = block.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };

  std::string_view line = nextLine();
  if (line.find('\r') != std::string_view::npos) return HeaderResult::kBad;
  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return HeaderResult::kBad;
  std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return HeaderResult::kBad;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method) || target.empty()) return HeaderResult::kBad;
  for (unsigned char c : target) {
    if (c < 0x21 || c == 0x7f) return HeaderResult::kBad;
  }
  if (version == "HTTP/1.1") {
    request_.version_ = 11;
  } else if (version == "HTTP/1.0") {
    request_.version_ = 10;
  } else {
    return HeaderResult::kBad;
  }
  request_.method_ = method;
  request_.target_ = target;

  int hosts = 0, contentLengths = 0, transferEncodings = 0;
  std::string_view contentLength, transferEncoding;
  bool connClose = false, connKeepAlive = false;
  expectContinue_ = false;
  for (;;) {
    line = nextLine();
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') return HeaderResult::kBad;  // obs-fold
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return HeaderResult::kBad;
    std::string_view name = line.substr(0, colon);
    if (!isToken(name)) return HeaderResult::kBad;
    std::string_view value = trimSpace(line.substr(colon + 1));
    for (unsigned char c : value) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) return HeaderResult::kBad;
    }
    fields_.push_back({name, value});
    if (equalFold(name, "Host")) {
      ++hosts;
    } else if (equalFold(name, "Content-Length")) {
      ++contentLengths;
      contentLength = value;
    } else if (equalFold(name, "Transfer-Encoding")) {
      ++transferEncodings;
      transferEncoding = value;
    } else if (equalFold(name, "Connection")) {
      connClose = connClose || hasToken(value, "close");
      connKeepAlive = connKeepAlive || hasToken(value, "keep-alive");
    } else if (equalFold(name, "Expect")) {
      expectContinue_ = equalFold(value, "100-continue");
    }
  }

  if (hosts > 1 || (hosts == 0 && request_.version_ == 11 && method != "CONNECT")) {
    return HeaderResult::kBad;
  }

  // Framing. Anything a proxy in front could read differently is refused.
  bodyKind_ = BodyKind::kNone;
  bodyRemaining_ = 0;
  if (transferEncodings > 0) {
    if (transferEncodings > 1 || contentLengths > 0 || request_.version_ == 10 ||
        !equalFold(transferEncoding, "chunked")) {
      return HeaderResult::kBad;
    }
    bodyKind_ = BodyKind::kChunked;
    chunkState_ = ChunkState::kSize;
    trailerBytes_ = 0;
  } else if (contentLengths > 0) {
    if (contentLengths > 1 || contentLength.empty() || contentLength.size() > 18) {
      return HeaderResult::kBad;
    }
    std::uint64_t n = 0;
    for (char c : contentLength) {
      if (c < '0' || c > '9') return HeaderResult::kBad;
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n > 0) {
      bodyKind_ = BodyKind::kLength;
      bodyRemaining_ = n;
    }
  }
  bodyDone_ = bodyKind_ == BodyKind::kNone;
  if (bodyDone_) expectContinue_ = false;
  if (request_.version_ == 10) expectContinue_ = false;

  wantsClose_ = request_.version_ == 11 ? connClose : !connKeepAlive;
  http10KeepAlive_ = request_.version_ == 10 && connKeepAlive && !connClose;
  isHead_ = method == "HEAD";
  return HeaderResult::kOk;
}

std::optional<std::string_view> Connection::header(std::string_view name) const {
  for (const Field& f : fields_) {
    if (equalFold(f.name, name)) return f.value;
  }
  return std::nullopt;
}

asio::awaitable<std::expected<std::string_view, std::string>> Connection::readSome() {
  if (bodyFailed_) co_return std::unexpected(std::string(kReadError));
  if (bodyDone_) co_return std::string_view();

  if (expectContinue_ && !continueSent_ && !headerSent_ && !broken_) {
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
    if (bodyKind_ == BodyKind::kLength) {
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

    // Chunked.
    const char* base = buf_.data() + rpos_;
    switch (chunkState_) {
      case ChunkState::kSize:
      case ChunkState::kTrailer: {
        const void* nl = std::memchr(base, '\n', buffered());
        if (nl == nullptr) {
          if (buffered() > kMaxChunkLine) co_return fail(kChunkError);
          if (auto err = co_await more()) co_return fail(*err);
          continue;
        }
        std::size_t lineLen = static_cast<const char*>(nl) - base;
        std::string_view line(base, lineLen);
        rpos_ += lineLen + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find('\r') != std::string_view::npos || lineLen > kMaxChunkLine) {
          co_return fail(kChunkError);
        }
        if (chunkState_ == ChunkState::kTrailer) {
          trailerBytes_ += lineLen + 1;
          if (trailerBytes_ > opts_.maxHeaderBytes) co_return fail(kChunkError);
          if (line.empty()) {
            chunkState_ = ChunkState::kDone;
            co_return finished();
          }
          continue;
        }
        // chunk-size [ ";" extensions ]; extensions are ignored.
        std::string_view size = trimSpace(line.substr(0, line.find(';')));
        if (size.empty() || size.size() > 15) co_return fail(kChunkError);
        std::uint64_t n = 0;
        auto r = std::from_chars(size.data(), size.data() + size.size(), n, 16);
        if (r.ec != std::errc() || r.ptr != size.data() + size.size()) co_return fail(kChunkError);
        bodyRemaining_ = n;
        chunkState_ = n == 0 ? ChunkState::kTrailer : ChunkState::kData;
        continue;
      }
      case ChunkState::kData: {
        if (buffered() == 0) {
          if (auto err = co_await more()) co_return fail(*err);
          continue;
        }
        std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffered(), bodyRemaining_));
        std::string_view data(base, n);
        rpos_ += n;
        bodyRemaining_ -= n;
        if (bodyRemaining_ == 0) chunkState_ = ChunkState::kDataEnd;
        co_return data;
      }
      case ChunkState::kDataEnd: {
        if (buffered() < 2) {
          if (auto err = co_await more()) co_return fail(*err);
          continue;
        }
        if (base[0] != '\r' || base[1] != '\n') co_return fail(kChunkError);
        rpos_ += 2;
        chunkState_ = ChunkState::kSize;
        continue;
      }
      case ChunkState::kDone:
        co_return finished();
    }
  }
}

// Reads and drops what the handler left of the body, within the read deadline and up to
// kMaxDiscardBytes. False when the connection cannot be reused.
asio::awaitable<bool> Connection::discardBody() {
  if (bodyDone_) co_return true;
  if (bodyFailed_ || (expectContinue_ && !continueSent_)) co_return false;
  std::size_t dropped = 0;
  while (!bodyDone_) {
    auto r = co_await readSome();
    if (!r) co_return false;
    dropped += r->size();
    if (dropped > kMaxDiscardBytes) co_return false;
  }
  co_return true;
}

void Connection::startBackgroundRead() {
  if (!handlerRunning_ || bgActive_ || bgHasByte_ || peerGone_) return;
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

const Connection::OutField* Connection::findOut(std::string_view name) const {
  for (const OutField& f : outFields_) {
    if (f.live && equalFold(outName(f), name)) return &f;
  }
  return nullptr;
}

void Connection::setHeader(std::string_view name, std::string_view value) {
  if (headerSent_) return;
  for (OutField& f : outFields_) {
    if (f.live && equalFold(outName(f), name)) f.live = false;
  }
  OutField f{};
  f.nameAt = static_cast<std::uint32_t>(outArena_.size());
  appendCanonicalName(outArena_, name);
  f.nameLen = static_cast<std::uint32_t>(outArena_.size() - f.nameAt);
  f.valueAt = static_cast<std::uint32_t>(outArena_.size());
  // A line end inside a value would let a handler's input forge header fields.
  for (char c : value) outArena_.push_back(c == '\r' || c == '\n' ? ' ' : c);
  f.valueLen = static_cast<std::uint32_t>(value.size());
  f.live = true;
  outFields_.push_back(f);
}

void Connection::writeHeader(int status) {
  if (status_ != 0 || headerSent_) {
    std::string msg = "http: superfluous WriteHeader call (status ";
    appendNumber(msg, static_cast<std::uint64_t>(std::max(status, 0)));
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
  const bool bodyAllowed = bodyAllowedForStatus(status_);

  if (const OutField* c = findOut("Connection"); c != nullptr && hasToken(outValue(*c), "close")) {
    closeAfter_ = true;
  }
  if (wantsClose_) closeAfter_ = true;

  bool sendLength = false;
  chunked_ = false;
  closeDelimited_ = false;
  if (isHead_ || !bodyAllowed) {
    // HEAD gets the length a GET would get when the whole body is known.
    sendLength = isHead_ && bodyAllowed && final && contentLength > 0;
  } else if (final) {
    sendLength = true;
  } else if (request_.version_ == 11) {
    chunked_ = true;
  } else {
    closeDelimited_ = true;
    closeAfter_ = true;
  }
  // An HTTP/1.0 connection stays open only when the client asked and the end of the body
  // is known without closing.
  const bool keepAlive10 =
      http10KeepAlive_ && !closeAfter_ && (sendLength || isHead_ || !bodyAllowed);
  if (request_.version_ == 10 && !keepAlive10) closeAfter_ = true;

  head_.clear();
  head_ += "HTTP/1.1 ";
  appendNumber(head_, static_cast<std::uint64_t>(status_));
  head_ += ' ';
  if (std::string_view text = statusText(status_); !text.empty()) {
    head_ += text;
  } else {
    head_ += "status code ";
    appendNumber(head_, static_cast<std::uint64_t>(status_));
  }
  head_ += "\r\n";

  order_.clear();
  for (std::uint32_t i = 0; i < outFields_.size(); ++i) {
    const OutField& f = outFields_[i];
    if (!f.live) continue;
    std::string_view name = outName(f);
    // Framing and connection management belong to the server.
    if (equalFold(name, "Content-Length") || equalFold(name, "Transfer-Encoding") ||
        equalFold(name, "Connection")) {
      continue;
    }
    order_.push_back(i);
  }
  std::sort(order_.begin(), order_.end(), [this](std::uint32_t a, std::uint32_t b) {
    return outName(outFields_[a]) < outName(outFields_[b]);
  });
  for (std::uint32_t i : order_) {
    head_ += outName(outFields_[i]);
    head_ += ": ";
    head_ += outValue(outFields_[i]);
    head_ += "\r\n";
  }
  if (findOut("Date") == nullptr) {
    head_ += "Date: ";
    appendHttpDate(head_);
    head_ += "\r\n";
  }
  if (sendLength) {
    head_ += "Content-Length: ";
    appendNumber(head_, contentLength);
    head_ += "\r\n";
  }
  if (bodyAllowed && !firstBytes.empty() && findOut("Content-Type") == nullptr) {
    head_ += "Content-Type: ";
    head_ += DetectContentType(firstBytes);
    head_ += "\r\n";
  }
  if (closeAfter_ && request_.version_ == 11) {
    head_ += "Connection: close\r\n";
  } else if (keepAlive10) {
    head_ += "Connection: keep-alive\r\n";
  }
  if (chunked_) head_ += "Transfer-Encoding: chunked\r\n";
  head_ += "\r\n";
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
  const bool sendBody = !isHead_ && bodyAllowedForStatus(status_);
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

asio::awaitable<bool> Connection::write(std::string_view data) {
  if (broken_) co_return false;
  if (status_ == 0) status_ = 200;
  if (headerSent_ && (isHead_ || !bodyAllowedForStatus(status_))) co_return true;
  if (out_.size() + data.size() <= kResponseBufferLimit) {
    out_.append(data);
    co_return true;
  }
  co_return co_await commit(data, false);
}

asio::awaitable<bool> Connection::flush() {
  if (broken_) co_return false;
  co_return co_await commit({}, false);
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

asio::awaitable<void> Connection::answerError(int status) {
  resetResponse();
  wantsClose_ = true;
  isHead_ = false;
  request_.version_ = 11;
  writeDeadline_ = Clock::now() + opts_.writeTimeout;
  setHeader("Content-Type", "text/plain; charset=utf-8");
  writeHeader(status);
  std::string_view body = status == 431 ? "431 Request Header Fields Too Large" : "400 Bad Request";
  co_await write(body);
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
      setHeader("Location", location);
      if (request_.method_ == "GET" || request_.method_ == "HEAD") {
        setHeader("Content-Type", "text/html; charset=utf-8");
      }
      writeHeader(301);
      if (request_.method_ == "GET") {
        std::string body = "<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n";
        co_await write(body);
      }
      co_return;
    }
  }

  const Handler* handler = router.Find(path);
  if (handler == nullptr) {
    setHeader("Content-Type", "text/plain; charset=utf-8");
    setHeader("X-Content-Type-Options", "nosniff");
    writeHeader(404);
    co_await write("404 page not found\n");
    co_return;
  }
  co_await (*handler)(writer_, request_);
}

// ---- the connection loop ----

asio::awaitable<Connection::CloseMode> Connection::serveRequest() {
  resetResponse();
  request_.context_ = cancel::Context::Background().WithCancel();
  request_.path_ = request_.query_ = {};
  request_.caller_.clear();

  bool failed = false;
  handlerRunning_ = true;
  if (bodyDone_) startBackgroundRead();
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

  if (failed) co_return CloseMode::kAbort;
  co_await finishResponse();
  if (broken_) co_return CloseMode::kAbort;
  if (peerGone_) co_return CloseMode::kClose;
  if (closeAfter_) co_return bodyDone_ ? CloseMode::kClose : CloseMode::kLinger;
  if (!co_await discardBody()) co_return CloseMode::kLinger;
  co_return CloseMode::kKeep;
}

asio::awaitable<void> Connection::close(CloseMode mode) {
  error_code ignored;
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

asio::awaitable<void> Connection::Run() {
  bool first = true;
  for (;;) {
    Clock::time_point start = accepted_;
    if (!first) {
      if (buffered() == 0) {
        // Idle connections can be many: hold no buffers while waiting (fill allocates the
        // read buffer again once bytes arrive).
        releaseIdleMemory();
        error_code ec = co_await fill(Clock::now() + opts_.idleTimeout);
        if (ec) {
          co_await close(CloseMode::kClose);
          co_return;
        }
      }
      start = Clock::now();
    }
    first = false;
    readDeadline_ = start + opts_.readTimeout;
    HeaderResult header = co_await readHeader(readDeadline_);
    if (header == HeaderResult::kClosed) {
      co_await close(CloseMode::kClose);
      co_return;
    }
    if (header != HeaderResult::kOk) {
      co_await answerError(header == HeaderResult::kTooLarge ? 431 : 400);
      co_await close(CloseMode::kLinger);
      co_return;
    }
    writeDeadline_ = Clock::now() + opts_.writeTimeout;
    CloseMode mode = co_await serveRequest();
    if (mode != CloseMode::kKeep) {
      co_await close(mode);
      co_return;
    }
  }
}

}  // namespace detail

}  // namespace tarnwick::http

namespace tarnwick::http {

// ---------------------------------------------------------------------------------------
// Request and ResponseWriter forward to their connection.

std::optional<std::string_view> Request::Header(std::string_view name) const {
  return conn_.header(name);
}

asio::awaitable<std::expected<std::string_view, std::string>> Request::ReadSome() {
  return conn_.readSome();
}

void ResponseWriter::SetHeader(std::string_view name, std::string_view value) {
  conn_.setHeader(name, value);
}

void ResponseWriter::WriteHeader(int status) { conn_.writeHeader(status); }

asio::awaitable<bool> ResponseWriter::Write(std::string_view data) { return conn_.write(data); }

asio::awaitable<bool> ResponseWriter::Flush() { return conn_.flush(); }

// ---------------------------------------------------------------------------------------
// Server

namespace {

asio::awaitable<void> serveConnection(tcp::socket socket, std::shared_ptr<const Shared> shared,
                                      Clock::time_point accepted) {
  try {
    detail::Connection conn(std::move(socket), std::move(shared), accepted);
    co_await conn.Run();
  } catch (const std::exception& e) {
    log::Print(std::string("http: connection failed: ") + e.what());
  }
}

// A strand over the io_context's own executor type is small enough for any_io_executor to
// hold without allocating, which matters since executors are copied for every operation.
asio::any_io_executor connectionStrand(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) {
    return asio::make_strand(*io);
  }
  return asio::make_strand(executor);
}

bool isTemporaryAcceptError(const error_code& ec) {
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
};

Server::Server(asio::any_io_executor executor, Router router, ServerOptions options)
    : impl_(std::make_shared<Impl>(
          executor, std::make_shared<const Shared>(Shared{std::move(router), options}))) {}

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
  setCloseOnExec(acceptor.native_handle());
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
    auto strand = connectionStrand(impl->executor);
    auto [ec, socket] = co_await impl->acceptor.async_accept(strand, kUseTuple);
    if (ec) {
      if (!isTemporaryAcceptError(ec)) {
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
    setCloseOnExec(socket.native_handle());
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Writes are tried directly first (see Connection::send); asynchronous operations work
    // the same in this mode.
    socket.non_blocking(true, ignored);
    asio::co_spawn(strand, serveConnection(std::move(socket), impl->shared, Clock::now()),
                   asio::detached);
  }
}

}  // namespace tarnwick::http
