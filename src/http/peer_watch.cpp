#include "http/peer_watch.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick::http {

namespace asio = boost::asio;
using boost::system::error_code;

void PeerWatch::StartIfWanted() {
  if (!running_ || !wanted_ || active_ || hasByte_ || gone_) return;
  if (const auto& tls = stream_.Tls(); tls != nullptr) {
    // A byte the session already holds is the next request's: no need to watch.
    std::size_t n = 0;
    if (tls->HasPending() && tls->Read(&byte_, 1, n) == tls::Step::kDone && n == 1) {
      hasByte_ = true;
      return;
    }
    active_ = true;
    watchTls();
    return;
  }
  active_ = true;
  stream_.Sock().async_read_some(
      asio::buffer(&byte_, 1),
      asio::bind_cancellation_slot(stop_.slot(), [this](error_code ec, std::size_t n) {
        finish(n == 1, ec == asio::error::operation_aborted);
      }));
}

// Over TLS: a readiness wait, then a one-byte read through the session (which may find only
// a record that carries no data, such as a ticket or key update, and waits again). The
// peer's close_notify or a closed connection means it went away.
void PeerWatch::watchTls() {
  stream_.Sock().async_wait(
      Stream::Socket::wait_read, asio::bind_cancellation_slot(stop_.slot(), [this](error_code ec) {
        tls::Step step = tls::Step::kFailed;
        std::size_t n = 0;
        if (!ec) step = stream_.Tls()->Read(&byte_, 1, n);
        if (step == tls::Step::kRead || step == tls::Step::kWrite) {
          watchTls();
          return;
        }
        finish(step == tls::Step::kDone && n == 1, ec == asio::error::operation_aborted);
      }));
}

void PeerWatch::finish(bool gotByte, bool aborted) {
  active_ = false;
  if (gotByte) {
    hasByte_ = true;
  } else if (!aborted) {
    gone_ = true;
    cancel_.Cancel();
  }
  done_.cancel();
}

asio::awaitable<void> PeerWatch::HandlerEnded() {
  running_ = false;
  if (active_) {
    stop_.emit(asio::cancellation_type::terminal);
    done_.expires_at(std::chrono::steady_clock::time_point::max());
    // Woken by the read's completion (which cancels the wait), never by the expiry.
    while (active_) co_await done_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (hasByte_) {
    // The byte came after everything already buffered.
    stream_.In().Append(byte_);
    hasByte_ = false;
  }
}

}  // namespace tarnwick::http
