#pragma once

// The HTTP/1.x server facility: a router of exact paths, a server that serves plain TCP
// connections on an Asio io_context, and the handler contract (Request, ResponseWriter).
// It knows nothing of the handlers registered on it.
//
// Threading: every connection is served by one coroutine, either on an event loop of its own
// for its whole life (Server::SetLoops: one io_context per thread) or on a strand of its own.
// A handler runs on its connection's loop or strand; the Request and ResponseWriter it gets
// may only be used
// from that coroutine (they are not thread-safe) and only until the handler returns.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cancel/context.h"

namespace tarnwick::tls {
class ServerContext;
}

namespace tarnwick::http {

namespace detail {
class Connection;
}

// One HTTP request as the handler sees it. Owned by the server; valid until the handler
// returns. All views point into server-owned buffers and stay valid until then as well,
// except the view returned by ReadSome, which is valid until the next ReadSome call.
class Request {
 public:
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // The method token exactly as sent ("GET", "post", ...); compare case-sensitively.
  std::string_view Method() const { return method_; }
  // The request target exactly as sent ("/api/run?x=1").
  std::string_view Target() const { return target_; }
  // The path of the target, percent-decoded ("/api/run"); "*" for "OPTIONS *", empty for
  // an authority-form target (CONNECT).
  std::string_view Path() const { return path_; }
  // The raw query after the first "?", without the "?"; empty when there is none.
  std::string_view Query() const { return query_; }
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  int Version() const { return version_; }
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
  std::string_view Remote() const { return remote_; }

  // The name of the authenticated caller, as set by the access check in front of the
  // handler; empty when none was set (no access control configured, or a route without it).
  // Reset for every request to the name in the connection's verified TLS client certificate
  // (see tls::Session::PeerName), empty without one.
  std::string_view Caller() const { return caller_; }
  // Records the authenticated caller's name for the handlers and log lines that follow.
  void SetCaller(std::string name) { caller_ = std::move(name); }

 private:
  friend class detail::Connection;
  explicit Request(detail::Connection& conn) : conn_(conn) {}

  detail::Connection& conn_;
  std::string_view method_, target_, path_, query_, remote_;
  std::string caller_;
  int version_ = 11;
  cancel::Context context_ = cancel::Context::Background();
};

// The answer to one request as the handler builds it. Owned by the server.
//
// Framing is the writer's: bytes are buffered until Flush or the handler's end. When the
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
  friend class detail::Connection;
  explicit ResponseWriter(detail::Connection& conn) : conn_(conn) {}
  detail::Connection& conn_;
};

// A handler answers one request. It runs on its connection's coroutine; an exception
// escaping it ends only that request: the server logs a line and closes the connection
// without completing the answer.
using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;

// How the server serves the requests of one route.
struct RouteOptions {
  // Whether the server watches for the client going away while the handler runs (and
  // cancels the request's context when it does). The watch costs a read attempt and a
  // readiness registration per request, so a route whose handler only computes a small
  // answer turns it off; a route with long work (running a command, a session) keeps it,
  // or turns it off and has its handler start the watch once the long work begins
  // (Request::WatchPeer), so its quick answers and refusals pay nothing for it.
  bool watchPeer = true;
};

// Routes requests by exact path (case-sensitive, no subtrees, the query takes no part).
// Filled before the server starts, read-only afterwards (read from any thread then).
class Router {
 public:
  struct Route {
    Handler handler;
    RouteOptions options;
    int number = -1;  // see Handle
  };

  // Registers `handler` for `path`; a second registration of the same path replaces it.
  // Paths are numbered 0, 1, 2... in the order they were first registered.
  void Handle(std::string path, Handler handler, RouteOptions options = {});
  // The handler for `path`, or nullptr.
  const Handler* Find(std::string_view path) const;
  // The route for `path`, or nullptr.
  const Route* FindRoute(std::string_view path) const;
  // The number of `path` (see Handle), or -1 when it has no handler.
  int Number(std::string_view path) const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Route, Hash, std::equal_to<>> routes_;
};

// Told of every connection and every answered request, on the connection's strand (so
// from any thread at once): an implementation must be thread-safe, cheap and must not
// throw. It must outlive the server.
class ServerObserver {
 public:
  virtual ~ServerObserver() = default;
  // A connection was accepted / is closed.
  virtual void ConnectionOpened() = 0;
  virtual void ConnectionClosed() = 0;
  // An answer was completed (or given up on) with `status`. `route` is the router's number
  // of the path whose handler ran (Router::Number), or -1 when the server answered itself
  // (malformed request, redirect to the clean path, unknown path). A handler that threw
  // before its header went out counts as 500.
  virtual void RequestAnswered(int route, int status) = 0;
};

struct ServerOptions {
  // From the accept (first request) or the first byte (later requests) until the request
  // line, header and body have all arrived.
  std::chrono::steady_clock::duration readTimeout = std::chrono::seconds(10);
  // From the end of the request header until the whole answer has been written.
  std::chrono::steady_clock::duration writeTimeout = std::chrono::seconds(130);
  // Between the end of an answer and the first byte of the next request.
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(60);
  // Largest request line plus header, line ends included.
  std::size_t maxHeaderBytes = (1u << 20) + 4096;
  // First pause after a temporary accept failure; doubles up to acceptBackoffMax.
  std::chrono::steady_clock::duration acceptBackoffMin = std::chrono::milliseconds(5);
  std::chrono::steady_clock::duration acceptBackoffMax = std::chrono::seconds(1);
  // Keep-alive connections per loop thread that wait for their next request with their
  // state in place (cheapest when they are busy); idle connections beyond these, and those
  // idle for longer than warmIdleTime, park: they keep little more than the socket until a
  // byte arrives.
  int warmIdleConnections = 64;
  std::chrono::steady_clock::duration warmIdleTime = std::chrono::seconds(2);
  // Told of connections and answers when set; not owned.
  ServerObserver* observer = nullptr;
  // When set, the port speaks TLS only: each connection's handshake, under the read
  // deadline of its first request, comes before anything else. A plain HTTP request gets a
  // short 400 saying so, anything else that is not a handshake is closed.
  std::shared_ptr<const tls::ServerContext> tls;
};

// The server. Construct, Listen, then run Serve on the executor's io_context (which may be
// run by several threads).
//
// Requests it answers itself, closing the connection afterwards: 400 "400 Bad Request" for
// anything not cleanly HTTP/1.0 or HTTP/1.1 (bad method token or version, a CR or control
// byte inside a line, obs-fold, a missing or repeated Host on HTTP/1.1, Content-Length
// together with Transfer-Encoding, more than one or a non-numeric Content-Length, a
// Transfer-Encoding other than "chunked", any Transfer-Encoding on HTTP/1.0, a bad "%"
// escape), and 431 "431 Request Header Fields Too Large". Bare LF line ends are accepted
// like CRLF in the header and in chunk-size lines (as many servers do); chunk data must end
// in CRLF. A malformed chunked body is not answered by the server: the handler's ReadSome
// fails and the connection is closed after the answer. Paths not in clean form get a 301 to
// the clean path (with the query), unknown paths 404 "404 page not found\n". The Server must be
// destroyed before its io_context; connections in progress are not waited for (they end when the
// io_context is stopped or destroyed).
class Server {
 public:
  Server(boost::asio::any_io_executor executor, Router router, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on `addr`, in "host:port" form exactly as given: an empty host means
  // every local address (IPv4 and IPv6), an IPv6 host needs square brackets ("[::1]:8084"),
  // port 0 picks a free port. Fails with the error text (bad address form, a host that is
  // not a numeric address of this machine or does not resolve, port in use...). Call once,
  // before Serve, from the thread that owns the Server.
  std::expected<void, std::string> Listen(std::string_view addr);

  // The bound port after a successful Listen.
  std::uint16_t Port() const;

  // Spreads the connections over `loops`: the acceptor hands each socket it accepts to the
  // next loop in turn, and the connection stays on that loop to its end. Each loop should
  // be the executor of an io_context run by one thread, so that a connection needs no
  // strand and its events wake no other thread. A handler's blocking step then holds up
  // every connection of its loop, so such steps must stay short (about a millisecond);
  // longer work belongs in a child process or another thread. Without loops (the default)
  // connections run on strands of the executor the Server was made with, which any number
  // of threads may run. Call before Serve; the loops must outlive the Server, and the
  // acceptor's io_context must be destroyed before the other loops' (an accept still pending
  // at its destruction holds a socket made for another loop).
  void SetLoops(std::vector<boost::asio::any_io_executor> loops);

  // Accepts connections and serves each on a coroutine of its own, until an accept fails
  // for a reason other than a temporary shortage (those are logged and retried after a
  // growing pause). Completes with the error text of that failure. Spawn once.
  boost::asio::awaitable<std::string> Serve();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Frees the read buffers the calling thread keeps for reuse. Connections give theirs back
// after each answer and the next request takes one again; a burst of connections leaves a
// few dozen kept on each loop, which an idle service need not hold. Call it on each loop's
// thread once a burst is over.
void ReleaseCachedReadBuffers();

}  // namespace tarnwick::http
