#pragma once

// The HTTP/1.x server facility: listening, accepting, and handing each connection to a
// session (session.h) that serves its requests through the routes of a Router (router.h)
// and the handler contract (exchange.h). It knows nothing of the handlers registered on it.
//
// Threading: a connection lives on one event loop (Server::SetLoops: one io_context per
// thread) or on a strand of its own, from its accept to its close. It is served by a
// coroutine while a request is read and answered and while it waits warm for the next one;
// between requests beyond those it parks without a coroutine (idle.h), and the next byte
// starts a new coroutine for it on the same loop or strand. A handler runs on its
// connection's loop or strand; the Request and ResponseWriter it gets may only be used from
// that coroutine (they are not thread-safe) and only until the handler returns.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/exchange.h"
#include "http/router.h"

namespace tarnwick::tls {
class ServerContext;
}

namespace tarnwick::http {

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
  int warmIdleLimit = 64;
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

  // Accepts connections and hands each to a session of its own, until an accept fails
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
