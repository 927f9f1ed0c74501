#pragma once

// The watch for a client going away while its handler runs: a one-byte read (or, with TLS,
// a readiness wait and a one-byte read through the session) that cancels the request's
// context when the connection ends. A byte that arrives instead is the next request's and
// is handed back to the read buffer when the watch stops.
//
// Threading: one connection's, on its loop or strand; not thread-safe. Lifetime: must be
// stopped (co_await Stop) before the Stream it watches goes away.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "cancel/context.h"
#include "http/stream.h"

namespace tarnwick::http {

class PeerWatch {
 public:
  // `cancel` is the request context the watch cancels; it must outlive the watch.
  PeerWatch(Stream& stream, const cancel::Context& cancel)
      : stream_(stream), cancel_(cancel), done_(stream.Executor()) {}
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;

  // A handler starts; `wanted` says whether its route watches from the start.
  void HandlerStarts(bool wanted) {
    running_ = true;
    wanted_ = wanted;
  }
  // The handler (or its route) wants the watch; it starts once StartIfWanted is called.
  void Want() { wanted_ = true; }
  // Starts the watch if the handler runs, wants it and nothing has ended it yet. Call once
  // the request's body has been read to its end.
  void StartIfWanted();
  // The handler returned: stops the watch and puts back a byte it read.
  boost::asio::awaitable<void> HandlerEnded();
  // Whether the client went away while a handler ran.
  bool PeerGone() const { return gone_; }

 private:
  void watchTls();
  void finish(bool gotByte, bool aborted);

  Stream& stream_;
  const cancel::Context& cancel_;
  bool running_ = false, wanted_ = false, active_ = false, hasByte_ = false, gone_ = false;
  char byte_ = 0;
  boost::asio::cancellation_signal stop_;
  boost::asio::steady_timer done_;
};

}  // namespace tarnwick::http
