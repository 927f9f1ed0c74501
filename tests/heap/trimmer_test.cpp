// The heap trimmer trims once a burst of notes is over, once per burst, and never while
// nothing happens.

#include "heap/trimmer.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>

#include "support/eventually.h"

namespace tarnwick::heap {
namespace {

using namespace std::chrono_literals;
using tarnwick::testing::Eventually;

TEST(HeapTrimmer, TrimsOncePerBurstAfterItsQuietPeriod) {
  boost::asio::io_context io(1);
  auto work = boost::asio::make_work_guard(io);
  std::thread loop([&io] { io.run(); });
  Trimmer trimmer(io.get_executor(), 200ms);

  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(trimmer.Trims(), 0u) << "no note, no trim";

  // A burst of notes from two threads, each well inside the quiet period of the last.
  const auto burstStart = std::chrono::steady_clock::now();
  std::thread other([&trimmer] {
    for (int i = 0; i < 5; ++i) {
      trimmer.Note();
      std::this_thread::sleep_for(50ms);
    }
  });
  for (int i = 0; i < 5; ++i) {
    trimmer.Note();
    std::this_thread::sleep_for(50ms);
  }
  other.join();
  EXPECT_TRUE(Eventually([&] { return trimmer.Trims() == 1; }, 5s));
  // Not before the burst ended plus the quiet period.
  EXPECT_GE(std::chrono::steady_clock::now() - burstStart, 400ms);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(trimmer.Trims(), 1u) << "one trim per burst";

  trimmer.Note();
  EXPECT_TRUE(Eventually([&] { return trimmer.Trims() == 2; }, 5s)) << "a later burst trims again";

  work.reset();
  io.stop();
  loop.join();
}

}  // namespace
}  // namespace tarnwick::heap
