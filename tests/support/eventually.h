#pragma once

// Waiting for something that happens on another thread or in another process: the
// condition is polled until it holds, with a bound that only a stuck or broken run reaches.

#include <chrono>
#include <functional>
#include <thread>

namespace tarnwick::testing {

// Polls `condition` every `interval` until it holds or `bound` has passed; returns whether
// it held. The condition is always asked once more after the bound, so a slow machine that
// overslept the last pause still sees the state it waited for.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds bound = std::chrono::seconds(20),
                       std::chrono::milliseconds interval = std::chrono::milliseconds(5)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace tarnwick::testing
