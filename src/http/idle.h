#pragma once

// Keep-alive connections between requests. The first few per loop thread wait warm (their
// session and its buffers in place, cheapest for a busy client); the rest park, keeping
// little more than the socket: out of the io_context's reactor, in an epoll set of their
// loop's own, with a timer for the idle deadline. A byte wakes a parked connection into a
// new session; the deadline closes it.
//
// Threading: WarmWait counts per thread (each loop is one thread). Park and the wake-up run
// on the connection's loop or strand; a loop's parked set is shared by the strands of a
// multi-threaded io_context and locks for that. Lifetime: a parked connection is owned by its
// loop's parked set and its timer until one of them takes it out; the set lets go of every
// parked connection when its io_context shuts down.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>

#include "http/session.h"

namespace tarnwick::http {

// A place among the warm idle connections of the calling thread, held for its scope.
class WarmWait {
 public:
  // A place, or nullopt when `limit` connections of this thread wait warm already.
  static std::optional<WarmWait> Take(int limit);
  WarmWait(WarmWait&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  WarmWait& operator=(WarmWait&&) = delete;
  ~WarmWait();

 private:
  WarmWait() = default;
  bool held_ = true;
};

// Parks `socket` until a byte arrives (it is then served again by SpawnSession) or until
// `idleEnd` (it is then closed). A connection that cannot be parked is closed.
void Park(boost::asio::ip::tcp::socket socket, Connection connection,
          std::chrono::steady_clock::time_point idleEnd);

// Sets up parking on the io_context of `executor` now, so what the server holds (one epoll
// descriptor a loop) is there from the start rather than from the first park.
void PrepareParking(const boost::asio::any_io_executor& executor);

}  // namespace tarnwick::http
