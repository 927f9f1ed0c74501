#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <deque>
#include <optional>
#include <stdexcept>
#include <utility>

namespace tarnwick::sync {

// A first-in-first-out queue of fixed capacity with a close operation, for coroutines
// running on one Asio executor.
//
// - Put waits while the queue is full; Take waits while it is empty and open.
// - After Close, Take and TryTake still return the remaining items, then report the
//   close (nullopt). Put and TryPut after Close discard the item.
// - TryTake and TryPut never wait.
//
// Threading: every member, the constructor and the destructor must run on the queue's
// executor, and that executor must not run two handlers at once (a strand, or an
// io_context run by one thread). Two parties usually share a queue through a
// std::shared_ptr; it must be destroyed before its execution context.
//
// Waking: a waiting Take or Put is never resumed inside Put, Close or TryTake; it is woken
// through the executor and then checks the queue again. A waiting Take or Put that is
// cancelled (per-operation cancellation of its coroutine) throws
// boost::system::system_error(operation_aborted) and leaves the queue untouched; so
// does destroying the coroutine while it waits.
//
// Asio's experimental::channel (1.81) drops buffered items on close and stops buffering
// after one cancelled receive, which is why this exists.
template <class T>
class BoundedQueue {
 public:
  // Throws std::invalid_argument when capacity is 0.
  BoundedQueue(boost::asio::any_io_executor executor, std::size_t capacity)
      : capacity_(capacity), wake_(std::move(executor)) {
    if (capacity_ == 0) throw std::invalid_argument("queue capacity must be at least 1");
    wake_.expires_at(boost::asio::steady_timer::time_point::max());
  }

  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  boost::asio::any_io_executor get_executor() { return wake_.get_executor(); }

  // Appends item, waiting while the queue is full.
  boost::asio::awaitable<void> Put(T item) {
    while (!closed_ && items_.size() >= capacity_) co_await wait();
    if (closed_) co_return;
    items_.push_back(std::move(item));
    notify();
  }

  // The oldest item, waiting while the queue is empty and open; nullopt once the queue
  // is closed and empty.
  boost::asio::awaitable<std::optional<T>> Take() {
    while (!closed_ && items_.empty()) co_await wait();
    co_return TryTake();
  }

  // Appends item and returns true if there is room and the queue is open; otherwise
  // returns false and discards item.
  bool TryPut(T item) {
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    notify();
    return true;
  }

  // The oldest item if there is one, nullopt otherwise; whether open or closed.
  std::optional<T> TryTake() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    notify();
    return item;
  }

  // Closes the queue; a second call does nothing.
  void Close() {
    closed_ = true;
    notify();
  }

  bool Closed() const { return closed_; }
  std::size_t Size() const { return items_.size(); }
  std::size_t Capacity() const { return capacity_; }

 private:
  // Every waiter sleeps on one timer that never expires; cancelling it wakes them all
  // through the executor, and each one checks the queue again. Takers and putters never
  // wait at the same time (capacity >= 1), so one timer serves both.
  boost::asio::awaitable<void> wait() {
    // Counted down also when the waiting coroutine is destroyed instead of resumed.
    struct Count {
      std::size_t& n;
      explicit Count(std::size_t& waiters) : n(waiters) { ++n; }
      ~Count() { --n; }
    } count(waiters_);
    // The error is always operation_aborted: the timer never expires by itself.
    (void)co_await wake_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // The timer reports operation_aborted both for a wake-up and for a cancellation of
    // the waiting coroutine; only the coroutine's own state tells them apart.
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
  }

  void notify() {
    if (waiters_ > 0) wake_.cancel();
  }

  const std::size_t capacity_;
  std::deque<T> items_;
  bool closed_ = false;
  std::size_t waiters_ = 0;
  boost::asio::steady_timer wake_;
};

}  // namespace tarnwick::sync
