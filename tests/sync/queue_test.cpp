/*
 * Tests BoundedQueue on one thread, where coroutines advance only inside Poll. A typical test
 * spawns a helper coroutine, polls until it waits, acts on the queue from outside, then polls
 * again and checks what changed. The helpers report through pointers to the test's locals, and
 * Outcome records how a coroutine ended.
 */
#include "sync/queue.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::sync {
namespace {

namespace asio = boost::asio;
using Queue = BoundedQueue<std::string>;

// Remembers how a spawned coroutine ended.
struct Outcome {
  // Set however the coroutine ends, while `aborted` also needs an operation_aborted error.
  bool done = false;
  bool aborted = false;
  auto Handler() {
    // Keeps a pointer to this Outcome, which must stay in place until the coroutine has ended.
    return [this](std::exception_ptr error) {
      done = true;
      if (!error) return;
      try {
        std::rethrow_exception(error);
      } catch (const boost::system::system_error& e) {
        aborted = e.code() == asio::error::operation_aborted;
      }
    };
  }
};

// Runs every handler that is ready. An io_context stops when it runs out of work, so it is
// restarted first.
void Poll(asio::io_context& io) {
  // poll does not block, so the test goes on while a coroutine still waits.
  io.restart();
  io.poll();
}

// The marker tells a finished loop from one still waiting for an item. The coroutine's own
// shared_ptr keeps the queue alive meanwhile.
asio::awaitable<void> TakeAll(std::shared_ptr<Queue> queue, std::vector<std::string>* got) {
  while (auto item = co_await queue->Take()) got->push_back(*item);
  got->push_back("<closed>");
}

// A Take that throws leaves *got untouched, because the assignment comes after the wait.
asio::awaitable<void> TakeOne(std::shared_ptr<Queue> queue, std::optional<std::string>* got) {
  *got = co_await queue->Take();
}

// Counts the Puts that returned without throwing. The items are taken by value, so the coroutine
// owns them while it waits.
asio::awaitable<void> PutAll(std::shared_ptr<Queue> queue, std::vector<std::string> items,
                             int* put) {
  for (std::string& item : items) {
    co_await queue->Put(std::move(item));
    ++*put;
  }
}

TEST(BoundedQueue, NonWaitingOperationsKeepOrderCapacityAndClose) {
  asio::io_context io;
  Queue queue(io.get_executor(), 2);
  EXPECT_EQ(queue.TryTake(), std::nullopt);
  EXPECT_TRUE(queue.TryPut("a"));
  EXPECT_TRUE(queue.TryPut("b"));
  // Two items fill the queue; taking "a" then makes room for "d".
  EXPECT_FALSE(queue.TryPut("c"));
  EXPECT_EQ(queue.TryTake(), "a");
  EXPECT_TRUE(queue.TryPut("d"));
  queue.Close();
  queue.Close();
  // Closing refuses new items but keeps the queued ones, so "b" and "d" still come out in order.
  EXPECT_FALSE(queue.TryPut("e"));
  EXPECT_EQ(queue.TryTake(), "b");
  EXPECT_EQ(queue.TryTake(), "d");
  EXPECT_EQ(queue.TryTake(), std::nullopt);
  EXPECT_THROW(Queue(io.get_executor(), 0), std::invalid_argument);
}

TEST(BoundedQueue, TakeDrainsRemainingItemsThenReportsTheClose) {
  asio::io_context io;
  auto queue = std::make_shared<Queue>(io.get_executor(), 3);
  queue->TryPut("1");
  queue->TryPut("2");
  queue->Close();
  std::vector<std::string> got;
  asio::co_spawn(io, TakeAll(queue, &got), asio::detached);
  Poll(io);
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "<closed>"}));
}

TEST(BoundedQueue, PutWaitsWhileFullAndTakeWaitsWhileEmpty) {
  asio::io_context io;
  auto queue = std::make_shared<Queue>(io.get_executor(), 1);
  int put = 0;
  Outcome producer;
  asio::co_spawn(io, PutAll(queue, {"a", "b", "c"}, &put), producer.Handler());
  Poll(io);
  EXPECT_EQ(put, 1);  // "b" waits for room
  EXPECT_EQ(queue->TryTake(), "a");
  Poll(io);
  // With one slot, each TryTake lets one waiting Put finish.
  EXPECT_EQ(put, 2);
  EXPECT_EQ(queue->TryTake(), "b");
  Poll(io);
  // "c" found room, so the producer is done although its item is still queued.
  EXPECT_TRUE(producer.done);

  std::vector<std::string> got;
  asio::co_spawn(io, TakeAll(queue, &got), asio::detached);
  Poll(io);
  EXPECT_EQ(got, (std::vector<std::string>{"c"}));  // now waiting on an empty queue
  queue->TryPut("d");
  Poll(io);
  queue->Close();
  Poll(io);
  EXPECT_EQ(got, (std::vector<std::string>{"c", "d", "<closed>"}));
}

TEST(BoundedQueue, WaitersAreWokenThroughTheExecutorNeverInline) {
  asio::io_context io;
  auto queue = std::make_shared<Queue>(io.get_executor(), 1);
  std::optional<std::string> got;
  Outcome taker;
  asio::co_spawn(io, TakeOne(queue, &got), taker.Handler());
  Poll(io);
  // Stops the test here if the taker did not wait, as the checks below would then prove nothing.
  ASSERT_FALSE(taker.done);
  queue->TryPut("x");
  EXPECT_FALSE(taker.done);  // not resumed inside TryPut
  Poll(io);
  EXPECT_TRUE(taker.done);
  EXPECT_EQ(got, "x");

  Outcome second;
  // Starts with a value, so that nullopt at the end shows Take really returned empty.
  std::optional<std::string> none = "unset";
  asio::co_spawn(io, TakeOne(queue, &none), second.Handler());
  Poll(io);
  queue->Close();
  EXPECT_FALSE(second.done);  // not resumed inside Close
  Poll(io);
  EXPECT_TRUE(second.done);
  EXPECT_EQ(none, std::nullopt);
}

TEST(BoundedQueue, PutOnAFullQueueThatGetsClosedDiscardsItsItem) {
  asio::io_context io;
  auto queue = std::make_shared<Queue>(io.get_executor(), 1);
  int put = 0;
  Outcome producer;
  asio::co_spawn(io, PutAll(queue, {"a", "b"}, &put), producer.Handler());
  // "a" takes the only slot and the Put of "b" is left waiting.
  Poll(io);
  queue->Close();
  Poll(io);
  EXPECT_TRUE(producer.done);
  // A close ends the waiting Put without the operation_aborted error that a cancellation brings.
  EXPECT_FALSE(producer.aborted);
  EXPECT_EQ(queue->TryTake(), "a");
  // Taking "a" made room, yet "b" must not turn up.
  EXPECT_EQ(queue->TryTake(), std::nullopt);
}

TEST(BoundedQueue, CancelledWaitingTakeLeavesTheQueueWorking) {
  asio::io_context io;
  auto queue = std::make_shared<Queue>(io.get_executor(), 2);
  asio::cancellation_signal cancel;
  std::optional<std::string> lost;
  Outcome cancelled;
  asio::co_spawn(io, TakeOne(queue, &lost),
                 asio::bind_cancellation_slot(cancel.slot(), cancelled.Handler()));
  Poll(io);
  // The signal reaches the wait inside the coroutine through the slot bound to its handler.
  // Coroutines started by co_spawn accept terminal cancellation by default.
  cancel.emit(asio::cancellation_type::terminal);
  Poll(io);
  EXPECT_TRUE(cancelled.done);
  EXPECT_TRUE(cancelled.aborted);

  // A new waiter is still woken by a put, and no item went to the cancelled one.
  std::vector<std::string> got;
  asio::co_spawn(io, TakeAll(queue, &got), asio::detached);
  Poll(io);
  // If the cancelled taker were still registered, this put could wake it instead, and "after"
  // would not reach `got`.
  queue->TryPut("after");
  Poll(io);
  queue->Close();
  Poll(io);
  EXPECT_EQ(lost, std::nullopt);
  EXPECT_EQ(got, (std::vector<std::string>{"after", "<closed>"}));
}

TEST(BoundedQueue, CancelledWaitingPutLeavesTheQueueWorking) {
  asio::io_context io;
  auto queue = std::make_shared<Queue>(io.get_executor(), 1);
  queue->TryPut("first");
  asio::cancellation_signal cancel;
  int put = 0;
  Outcome cancelled;
  asio::co_spawn(io, PutAll(queue, {"dropped"}, &put),
                 asio::bind_cancellation_slot(cancel.slot(), cancelled.Handler()));
  Poll(io);
  cancel.emit(asio::cancellation_type::terminal);
  Poll(io);
  EXPECT_TRUE(cancelled.aborted);
  // The cancellation left Put as an exception, so the increment after it was skipped.
  EXPECT_EQ(put, 0);

  int putLater = 0;
  // "first" still fills the queue, so this Put has to wait until the TryTake below.
  asio::co_spawn(io, PutAll(queue, {"second"}, &putLater), asio::detached);
  Poll(io);
  EXPECT_EQ(queue->TryTake(), "first");
  Poll(io);
  EXPECT_EQ(putLater, 1);
  EXPECT_EQ(queue->TryTake(), "second");
  // An item kept from the cancelled Put would show up here or in place of "second".
  EXPECT_EQ(queue->TryTake(), std::nullopt);
}

TEST(BoundedQueue, WaitersDestroyedWithTheirContextReleaseTheQueue) {
  // Observes the queue without keeping it alive, and outlives the context.
  std::weak_ptr<Queue> watch;
  {
    // Declared first and so destroyed last: by then the test's own pointers are gone and the
    // suspended coroutines hold the last references.
    asio::io_context io;
    auto queue = std::make_shared<Queue>(io.get_executor(), 1);
    watch = queue;
    std::optional<std::string> got;
    asio::co_spawn(io, TakeOne(queue, &got), asio::detached);
    // A full second queue makes a Put wait too, so both kinds of waiter are destroyed.
    auto full = std::make_shared<Queue>(io.get_executor(), 1);
    full->TryPut("x");
    int put = 0;
    asio::co_spawn(io, PutAll(full, {"y"}, &put), asio::detached);
    Poll(io);
    queue.reset();
  }  // both coroutines are destroyed while they wait; nothing keeps the queues alive
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace tarnwick::sync
