#include "heap/trimmer.h"

#include <malloc.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace tarnwick::heap {

namespace asio = boost::asio;

Trimmer::Trimmer(asio::any_io_executor executor, std::chrono::steady_clock::duration quiet,
                 std::function<void()> release)
    : executor_(std::move(executor)), quiet_(quiet), release_(std::move(release)) {}

void Trimmer::Note() {
  notes_.fetch_add(1, std::memory_order_relaxed);
  arm();
}

void Trimmer::arm() {
  // One wait at a time; the notes that come meanwhile only push its end further out.
  if (armed_.exchange(true, std::memory_order_acq_rel)) return;
  asio::co_spawn(executor_, waitForQuiet(), asio::detached);
}

asio::awaitable<void> Trimmer::waitForQuiet() {
  asio::steady_timer timer(executor_);
  std::uint64_t seen = notes_.load(std::memory_order_relaxed);
  for (;;) {
    timer.expires_after(quiet_);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // the loop is going away
    const std::uint64_t now = notes_.load(std::memory_order_relaxed);
    if (now == seen) break;
    seen = now;
  }
  if (release_) {
    release_();
    // What it posted to other threads runs meanwhile.
    timer.expires_after(std::chrono::milliseconds(50));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
  ::malloc_trim(0);
  trims_.fetch_add(1, std::memory_order_relaxed);
  armed_.store(false, std::memory_order_release);
  // A note that came between the last look and the store above found the wait still armed
  // and started none: it gets one now.
  if (notes_.load(std::memory_order_relaxed) != seen) arm();
}

}  // namespace tarnwick::heap
