#pragma once

// A connection's deadline for one direction (reading, or writing): one timer, armed once per
// phase, whose expiry aborts the operation in flight through a cancellation signal, so a
// plain socket operation needs no timer of its own.
//
//   co_await sock.async_read_some(buf, deadline.Bind(kUseTuple)) inside a
//   Deadline::Pending scope: cancelled with operation_aborted once the deadline passes.
//
// Threading: used on the connection's loop or strand only. Lifetime: an expiry already
// queued when the owner goes away finds `alive` false and does nothing.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

namespace tarnwick::http {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  Deadline(const boost::asio::any_io_executor& ex, const std::shared_ptr<bool>& alive)
      : timer_(ex), alive_(alive) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Sets the deadline. A wait already pending that fires no later than the new deadline is
  // kept (it re-arms itself for the new one when it fires early): re-arming means
  // cancelling, whose completion has to travel through the scheduler, so per request only
  // a deadline that moves earlier costs that.
  void Arm(Clock::time_point deadline);

  // Binds `token` to the signal the expiry emits.
  template <typename Token>
  auto Bind(Token token) {
    return boost::asio::bind_cancellation_slot(cancel_.slot(), std::move(token));
  }

  // Marks an operation bound with Bind as in flight, for its scope: only then does the
  // expiry cancel.
  class Pending {
   public:
    explicit Pending(Deadline& d) : d_(d) { d_.pending_ = true; }
    ~Pending() { d_.pending_ = false; }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

   private:
    Deadline& d_;
  };

 private:
  void startWait();

  boost::asio::steady_timer timer_;
  const std::shared_ptr<bool>& alive_;
  Clock::time_point wanted_{};
  bool waiting_ = false, pending_ = false;
  boost::asio::cancellation_signal cancel_;
};

}  // namespace tarnwick::http
