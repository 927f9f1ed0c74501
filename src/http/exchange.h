#pragma once

// The handler contract: a Request and a ResponseWriter, both working over an Exchange, the
// small interface through which one request's body comes in and its answer goes out. The
// server's session implements Exchange over a connection; a test implements it in memory, so
// a handler can be called directly, without a socket.
//
// Threading: an Exchange, its Request and its ResponseWriter belong to the coroutine that
// runs the handler (the connection's loop or strand in the server); they are not
// thread-safe. Lifetime: the Exchange owns both and outlives the handler call; the handler
// may use them only until it returns.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cancel/context.h"
#include "http/request_head.h"

namespace tarnwick::http {

class Exchange;

// What the exchange knows of a request before its handler runs. Every view points into
// storage the exchange owns and stays valid until the handler returns.
struct RequestFacts {
  std::string_view method;  // exactly as sent ("GET", "post", ...)
  std::string_view target;  // exactly as sent ("/api/run?x=1")
  std::string_view path;    // percent-decoded; "*" for "OPTIONS *", empty for CONNECT
  std::string_view query;   // after the first "?", without it
  std::string_view remote;  // the peer, "127.0.0.1:50312" or "[::1]:50312"; may be empty
  int version = 11;         // 10 or 11
  std::span<const HeaderField> fields;  // in the order received
};

// One HTTP request as the handler sees it. Owned by its Exchange; valid until the handler
// returns. All views point into exchange-owned buffers and stay valid until then as well,
// except the view returned by ReadSome, which is valid until the next ReadSome call.
class Request {
 public:
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // The method token exactly as sent ("GET", "post", ...); compare case-sensitively.
  std::string_view Method() const { return facts_.method; }
  // The request target exactly as sent ("/api/run?x=1").
  std::string_view Target() const { return facts_.target; }
  // The path of the target, percent-decoded ("/api/run"); "*" for "OPTIONS *", empty for
  // an authority-form target (CONNECT).
  std::string_view Path() const { return facts_.path; }
  // The raw query after the first "?", without the "?"; empty when there is none.
  std::string_view Query() const { return facts_.query; }
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  int Version() const { return facts_.version; }
  // The value of the first header field named `name` (compared without regard to letter
  // case), or nullopt when the request has none.
  std::optional<std::string_view> Header(std::string_view name) const;
  // How many header fields named `name` (letter case ignored) the request carries.
  std::size_t HeaderCount(std::string_view name) const;

  // The request's cancellation context. The server cancels it when the handler returns,
  // when a write to the client fails (or passes the write deadline), and, on a route that
  // watches the peer (RouteOptions), when the client closes the connection after the
  // request has been read to its end. Derive children from it for work that must stop with
  // the request.
  cancel::Context Context() const { return context_; }
  // Starts the watch for the client going away (see RouteOptions::watchPeer) from now on,
  // or from the end of the body if it is still being read. Does nothing if it runs already.
  void WatchPeer();

  // Reads the next bytes of the request body (chunked bodies arrive decoded). An empty
  // view means the body has ended (also for a request without a body). Fails with a fixed
  // text when the body does not arrive within the request's read deadline, when the
  // client closes the connection or sends a malformed chunk. A request carrying
  // "Expect: 100-continue" gets "HTTP/1.1 100 Continue" when the handler first calls this,
  // never when it does not. The view is valid until the next call.
  boost::asio::awaitable<std::expected<std::string_view, std::string>> ReadSome();

  // The peer of the connection: "127.0.0.1:50312" for IPv4 (also for an IPv4 client of a
  // socket listening on every address, which sees it as an IPv4-mapped IPv6 address),
  // "[::1]:50312" for IPv6; empty when the socket could not tell (peer already gone).
  std::string_view Remote() const { return facts_.remote; }

  // The name of the authenticated caller, as set by the access check in front of the
  // handler; empty when none was set (no access control configured, or a route without it).
  // Reset for every request to the name in the connection's verified TLS client certificate
  // (see tls::Session::PeerName), empty without one.
  std::string_view Caller() const { return caller_; }
  // Records the authenticated caller's name for the handlers and log lines that follow.
  void SetCaller(std::string name) { caller_ = std::move(name); }

 private:
  friend class Exchange;
  explicit Request(Exchange& exchange) : exchange_(exchange) {}

  Exchange& exchange_;
  RequestFacts facts_;
  std::string caller_;
  cancel::Context context_ = cancel::Context::Background();
};

// The answer to one request as the handler builds it. Owned by its Exchange.
//
// Framing is the server's: bytes are buffered until Flush or the handler's end. When the
// handler returns without having flushed and the body fits the buffer (64 KiB), the answer
// carries Content-Length (an empty 200 gets "Content-Length: 0" and no Content-Type). After
// a Flush, or once the buffer overflows, an HTTP/1.1 body is chunked (one chunk per flush,
// each sent with one scatter-gather write; the last chunk follows the handler's return);
// an HTTP/1.0 body is then delimited by closing the connection. HEAD gets the headers a
// GET would get and never a body (Content-Length only when a non-empty body was buffered).
// Without a Content-Type set by the handler, a non-empty body gets one sniffed from its
// first bytes (see sniff.h). Every answer carries Date. Bytes written under a status that
// allows no body (1xx, 204, 304) are dropped.
//
// Header fields go out with canonical names ("content-type" -> "Content-Type"), the
// handler's sorted by name, then Date, Content-Length, Content-Type, Connection,
// Transfer-Encoding. Content-Length, Transfer-Encoding and Connection set by a handler are
// not sent (framing is the server's); a handler's "Connection: close" closes the connection
// after the answer. A CR or LF inside a value is sent as a space.
class ResponseWriter {
 public:
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // Sets a header field, replacing earlier values of the same name (letter case ignored).
  // Has no effect once the header has been sent.
  void SetHeader(std::string_view name, std::string_view value);

  // Sets the status code. Counts only when called before the header went out and before
  // any earlier call; a later call changes nothing and the server logs a warning line.
  void WriteHeader(int status);

  // Appends body bytes (the status becomes 200 if none was set). Returns false once the
  // connection is broken or the write deadline has passed; the request's context is then
  // cancelled and the connection is closed after the handler returns.
  boost::asio::awaitable<bool> Write(std::string_view data);

  // Sends the header (if not yet sent) and everything buffered, at once. Same result as
  // Write.
  boost::asio::awaitable<bool> Flush();

  // Write then Flush for each of `pieces` in turn, in one system call: the bytes on the wire
  // are those the calls one by one would send (with a chunked body, each piece is its own
  // chunk, the first joined by what Write had buffered), but the kernel gets them at once.
  // For output that is already waiting, such as several lines of a running command. Same
  // result as Write.
  boost::asio::awaitable<bool> FlushEach(std::span<const std::string_view> pieces);

 private:
  friend class Exchange;
  explicit ResponseWriter(Exchange& exchange) : exchange_(exchange) {}
  Exchange& exchange_;
};

// One request and its answer, as a handler's Request and ResponseWriter reach them. The
// session implements it over a connection; tests implement it in memory
// (tests/support/recording_exchange.h). Each call below is what the Request or
// ResponseWriter method of the same name promises.
class Exchange {
 public:
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  Request& Req() { return request_; }
  ResponseWriter& Writer() { return writer_; }

  virtual void WatchPeer() = 0;
  virtual boost::asio::awaitable<std::expected<std::string_view, std::string>> ReadSome() = 0;
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  virtual void WriteHeader(int status) = 0;
  virtual boost::asio::awaitable<bool> Write(std::string_view data) = 0;
  virtual boost::asio::awaitable<bool> Flush() = 0;
  virtual boost::asio::awaitable<bool> FlushEach(std::span<const std::string_view> pieces) = 0;

 protected:
  Exchange() : request_(*this), writer_(*this) {}
  ~Exchange() = default;

  // For the implementation: what the request says, its caller and its context.
  RequestFacts& facts() { return request_.facts_; }
  std::string& caller() { return request_.caller_; }
  cancel::Context& context() { return request_.context_; }

 private:
  Request request_;
  ResponseWriter writer_;
};

// A handler answers one request. It runs on its connection's coroutine; an exception
// escaping it ends only that request: the server logs a line and closes the connection
// without completing the answer.
using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;

inline void Request::WatchPeer() { exchange_.WatchPeer(); }
inline boost::asio::awaitable<std::expected<std::string_view, std::string>> Request::ReadSome() {
  return exchange_.ReadSome();
}
inline void ResponseWriter::SetHeader(std::string_view name, std::string_view value) {
  exchange_.SetHeader(name, value);
}
inline void ResponseWriter::WriteHeader(int status) { exchange_.WriteHeader(status); }
inline boost::asio::awaitable<bool> ResponseWriter::Write(std::string_view data) {
  return exchange_.Write(data);
}
inline boost::asio::awaitable<bool> ResponseWriter::Flush() { return exchange_.Flush(); }
inline boost::asio::awaitable<bool> ResponseWriter::FlushEach(
    std::span<const std::string_view> pieces) {
  return exchange_.FlushEach(pieces);
}

}  // namespace tarnwick::http
