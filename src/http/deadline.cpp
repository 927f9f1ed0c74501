#include "http/deadline.h"

namespace tarnwick::http {

void Deadline::Arm(Clock::time_point deadline) {
  if (wanted_ == deadline) return;
  wanted_ = deadline;
  if (waiting_ && deadline >= timer_.expiry()) return;
  timer_.expires_at(deadline);
  waiting_ = deadline != Clock::time_point::max();
  if (waiting_) startWait();
}

void Deadline::startWait() {
  timer_.async_wait([this, alive = alive_](boost::system::error_code ec) {
    // Aborted: a newer wait took its place. Also nothing to do once the owner is gone.
    if (ec || !*alive) return;
    waiting_ = false;
    if (wanted_ > Clock::now()) {
      // Fired for an earlier deadline than the one wanted now.
      timer_.expires_at(wanted_);
      waiting_ = wanted_ != Clock::time_point::max();
      if (waiting_) startWait();
      return;
    }
    if (pending_) cancel_.emit(boost::asio::cancellation_type::terminal);
  });
}

}  // namespace tarnwick::http
