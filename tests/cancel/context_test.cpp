/*
 * Checks that cancellation runs down a tree of contexts and never up it, and that stop callbacks
 * on a context's token fire once.
 */
#include "cancel/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tarnwick::cancel {
namespace {

TEST(Context, BackgroundIsNeverCancelled) {
  Context bg = Context::Background();
  // Cancelling the background context has no effect, and a child made after the attempt starts
  // uncancelled too.
  bg.Cancel();
  EXPECT_FALSE(bg.Cancelled());
  EXPECT_FALSE(bg.WithCancel().Cancelled());
}

TEST(Context, CancellingParentCancelsWholeSubtreeButNotUpwards) {
  Context root = Context::Background().WithCancel();
  Context child = root.WithCancel();
  Context grandchild = child.WithCancel();
  Context sibling = root.WithCancel();

  grandchild.Cancel();
  EXPECT_TRUE(grandchild.Cancelled());
  EXPECT_FALSE(child.Cancelled());
  EXPECT_FALSE(root.Cancelled());

  int fired = 0;
  std::stop_callback onSibling(sibling.Token(), [&] { ++fired; });
  root.Cancel();
  EXPECT_TRUE(child.Cancelled());
  EXPECT_TRUE(sibling.Cancelled());
  // Read without waiting, so the callback must have run before root.Cancel() returned.
  EXPECT_EQ(fired, 1);
}

TEST(Context, ChildOfCancelledContextStartsCancelled) {
  Context parent = Context::Background().WithCancel();
  parent.Cancel();
  EXPECT_TRUE(parent.WithCancel().Cancelled());
}

TEST(Context, DroppedChildIsNoLongerReachedByParent) {
  Context parent = Context::Background().WithCancel();
  for (int i = 0; i < 1000; ++i) parent.WithCancel();  // each child dies at once
  parent.Cancel();
  EXPECT_TRUE(parent.Cancelled());
}

TEST(Context, CancelFromAnotherThreadRunsCallbacksOnce) {
  Context ctx = Context::Background().WithCancel();
  // Either thread may run the callback, so the counter is atomic; both joins come before the read
  // so that a second call could not be missed.
  std::atomic<int> fired{0};
  std::stop_callback cb(ctx.Token(), [&] { fired++; });
  std::thread a([&] { ctx.Cancel(); });
  std::thread b([&] { ctx.Cancel(); });
  a.join();
  b.join();
  EXPECT_EQ(fired.load(), 1);
}

}  // namespace
}  // namespace tarnwick::cancel
