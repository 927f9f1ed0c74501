#pragma once

// Gives the heap that a burst of work freed back to the system once the burst is over.
//
// glibc's malloc keeps freed memory for reuse: after 10,000 connections have come and gone,
// the service would go on holding the tens of MiB their buffers took, which an operator sees
// as resident memory of an idle agent. Whoever frees in bulk (a closed connection) calls
// Note(); once no note has come for a whole quiet period, malloc_trim hands the free pages
// back. A service without such bursts never trims and no timer runs while nothing happens.
//
// Note() may be called from any thread; the wait and the trim run on the executor given at
// construction. The trimmer must outlive that executor's io_context's run.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>

namespace tarnwick::heap {

class Trimmer {
 public:
  // `release`, when set, runs on `executor` first once a burst is over, to hand caches back
  // to the allocator (it may post work to other threads: the trim follows a moment later).
  Trimmer(boost::asio::any_io_executor executor, std::chrono::steady_clock::duration quiet,
          std::function<void()> release = {});
  Trimmer(const Trimmer&) = delete;
  Trimmer& operator=(const Trimmer&) = delete;

  // Something was freed (or is about to be): trim once a quiet period has passed without a
  // further note.
  void Note();

  // How many trims have run, for tests.
  std::uint64_t Trims() const { return trims_.load(std::memory_order_relaxed); }

 private:
  void arm();
  boost::asio::awaitable<void> waitForQuiet();

  boost::asio::any_io_executor executor_;
  const std::chrono::steady_clock::duration quiet_;
  const std::function<void()> release_;
  std::atomic<std::uint64_t> notes_{0};
  std::atomic<std::uint64_t> trims_{0};
  std::atomic<bool> armed_{false};
};

}  // namespace tarnwick::heap
