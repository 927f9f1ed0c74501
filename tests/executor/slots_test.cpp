/*
 * Checks how run slots are counted: a Limiter hands out at most twenty, the free AcquireAttempt
 * and Release work on the process-wide globalLimiter, and a SlotGuard ties one slot to a scope.
 * Most tests use a Limiter of their own. Those that look at globalLimiter first assert that it is
 * empty and leave it empty, because its count is shared by the whole process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "executor/executor.h"

namespace tarnwick::executor {
namespace {

TEST(Slots, TwentySucceedTheNextFailsAndOneReleaseFreesOne) {
  Limiter limiter;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(limiter.AcquireAttempt()) << "slot " << i;
  EXPECT_FALSE(limiter.AcquireAttempt());
  limiter.Release();
  EXPECT_TRUE(limiter.AcquireAttempt());
  EXPECT_FALSE(limiter.AcquireAttempt());
  EXPECT_EQ(limiter.InUse(), 20);
}

TEST(Slots, ReleaseWithNoneInUseChangesNothing) {
  Limiter limiter;
  limiter.Release();
  limiter.Release();
  EXPECT_EQ(limiter.InUse(), 0);
  // Had the two surplus releases taken the count to -2, 22 attempts would succeed. The bound of 25
  // ends the loop even if the limit never applies.
  int taken = 0;
  while (taken < 25 && limiter.AcquireAttempt()) ++taken;
  EXPECT_EQ(taken, 20);
}

TEST(Slots, GlobalPoolHasTwentySlots) {
  ASSERT_EQ(globalLimiter.InUse(), 0);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(AcquireAttempt()) << "slot " << i;
  EXPECT_FALSE(AcquireAttempt());
  for (int i = 0; i < 20; ++i) Release();
  Release();
  EXPECT_EQ(globalLimiter.InUse(), 0);
}

TEST(Slots, GuardGivesTheSlotBackExactlyOnce) {
  Limiter limiter;
  // Leaves two slots free, enough for `first` and `second` but not for `refused`.
  for (int i = 0; i < 18; ++i) ASSERT_TRUE(limiter.AcquireAttempt());
  {
    SlotGuard first = SlotGuard::TryTake(limiter);
    ASSERT_TRUE(first.Held());
    SlotGuard moved(std::move(first));
    EXPECT_FALSE(first.Held());
    EXPECT_TRUE(moved.Held());
    SlotGuard second = SlotGuard::TryTake(limiter);
    EXPECT_TRUE(second.Held());
    SlotGuard refused = SlotGuard::TryTake(limiter);  // all 20 in use
    EXPECT_FALSE(refused.Held());
    second.Release();
    second.Release();
    EXPECT_EQ(limiter.InUse(), 19);
    // 19 are in use before this line; the new guard makes it 20, and the assignment then releases
    // the slot `moved` held, giving 19 again.
    moved = SlotGuard::TryTake(limiter);  // gives its slot back, takes the freed one
    EXPECT_EQ(limiter.InUse(), 19);
  }
  // Each guard released once; the refused and moved-from ones released nothing.
  EXPECT_EQ(limiter.InUse(), 18);
}

TEST(Slots, ADefaultMadeGuardHoldsNoSlot) {
  // A guard waiting as a member for its call to be admitted must not hold a slot of any
  // pool, the process-wide one included; releasing or dropping it gives nothing back.
  ASSERT_EQ(globalLimiter.InUse(), 0);
  Limiter limiter;
  ASSERT_TRUE(limiter.AcquireAttempt());
  {
    struct Member {
      SlotGuard slot;
    } waiting;
    SlotGuard plain;
    EXPECT_FALSE(waiting.slot.Held());
    EXPECT_FALSE(plain.Held());
    EXPECT_EQ(globalLimiter.InUse(), 0);
    plain.Release();
    SlotGuard moved(std::move(plain));
    EXPECT_FALSE(moved.Held());
  }
  EXPECT_EQ(limiter.InUse(), 1);
  EXPECT_EQ(globalLimiter.InUse(), 0);
}

TEST(Slots, GuardReleasesWhenUnwinding) {
  Limiter limiter;
  try {
    SlotGuard guard = SlotGuard::TryTake(limiter);
    ASSERT_EQ(limiter.InUse(), 1);
    throw std::runtime_error("handler failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(limiter.InUse(), 0);
}

TEST(Slots, RacingTakersGetExactlyTwenty) {
  Limiter limiter;
  for (int round = 0; round < 20; ++round) {
    // Holds the threads back until all 32 exist, so that their attempts overlap.
    std::atomic<bool> go{false};
    std::atomic<int> won{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 32; ++t) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        if (limiter.AcquireAttempt()) won.fetch_add(1);
      });
    }
    go.store(true);
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(won.load(), 20) << "round " << round;
    ASSERT_EQ(limiter.InUse(), 20);
    threads.clear();
    // 32 releases for 20 slots: the 12 surplus ones must leave the count at zero even when they
    // race.
    for (int t = 0; t < 32; ++t) threads.emplace_back([&] { limiter.Release(); });
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(limiter.InUse(), 0) << "round " << round;
  }
}

}  // namespace
}  // namespace tarnwick::executor
