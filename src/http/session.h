#pragma once

// One connection served: read a request, handle it, write the answer, keep alive; the
// server's own answers (400, 431, redirects, 404) included. A Session is the Exchange its
// handlers' Request and ResponseWriter work over.
//
// A client's connection is served by a chain of sessions: when it idles beyond the warm
// few, its session ends and the connection parks (idle.h); the next byte starts a new
// session on it. What outlives one session is a Connection.
//
// Threading: a session runs on its connection's loop or strand only, as one coroutine with
// the handler it calls; nothing in it is thread-safe. Lifetime: it lives on the frame of
// that coroutine (SpawnSession), from the accept or the wake-up to the close or the park.

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "http/router.h"
#include "http/server.h"
#include "tls/tls.h"

namespace tarnwick::http {

// The routes and options a server was made with; shared by its sessions and parked
// connections, read-only.
struct ServerConfig {
  Router router;
  ServerOptions options;
};

// A connection counted open with the server's observer. It reports the close, once, when
// Close is called or the last holder lets go: the only place a connection's close is told.
class OpenCount {
 public:
  OpenCount() = default;
  // Counts a new connection open.
  static OpenCount Open(ServerObserver* observer) {
    if (observer != nullptr) observer->ConnectionOpened();
    OpenCount c;
    c.observer_ = observer;
    return c;
  }
  OpenCount(OpenCount&& other) noexcept : observer_(std::exchange(other.observer_, nullptr)) {}
  OpenCount& operator=(OpenCount&& other) noexcept {
    if (this != &other) {
      Close();
      observer_ = std::exchange(other.observer_, nullptr);
    }
    return *this;
  }
  ~OpenCount() { Close(); }
  void Close() {
    if (ServerObserver* o = std::exchange(observer_, nullptr)) o->ConnectionClosed();
  }

 private:
  ServerObserver* observer_ = nullptr;
};

// What a connection keeps beyond its socket from the accept to the close, whether served or
// parked.
struct Connection {
  std::shared_ptr<const ServerConfig> config;
  std::string remote;                 // the peer, "host:port"
  std::unique_ptr<tls::Session> tls;  // null on a plain port and before the handshake
  OpenCount open;
};

// Serves `socket` on a coroutine of its own on the socket's executor, from its first request
// (`since` is the accept) or from the next one after it was parked (`since` is the wake-up).
void SpawnSession(boost::asio::ip::tcp::socket socket, Connection connection,
                  std::chrono::steady_clock::time_point since);

}  // namespace tarnwick::http
