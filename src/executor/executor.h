#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cancel/context.h"
#include "config/whitelist.h"
#include "sync/queue.h"

namespace tarnwick::executor {

// The two queues of one run. An error travels as its message text.
using LogChan = sync::BoundedQueue<std::string>;
using ErrChan = sync::BoundedQueue<std::string>;
inline constexpr std::size_t kLogChanCapacity = 100;
inline constexpr std::size_t kErrChanCapacity = 1;

// Error texts of screening and building.
inline constexpr std::string_view kErrEmpty = "The command is empty";
inline constexpr std::string_view kErrDash =
    "Your command have some illegal char,please use the legal char!";
inline constexpr std::string_view kErrNotAllowed = "The command isn't allowed";
inline constexpr std::string_view kErrArgsMustBeEmpty = "The args must keep empty";
// How long a descendant may keep the output pipe open after the child itself has exited;
// then the child's process group is killed, so a run always ends.
inline constexpr std::chrono::milliseconds kDescendantGrace{1000};

// The runner's error for a line of 65,536 bytes or more.
inline constexpr std::string_view kErrLineTooLong = "line too long";

// One child process, described and not yet started. Holds no resources, so dropping an
// unstarted Command needs no clean-up. Standard input will be /dev/null; environment and
// working directory are inherited; output is attached by ExecuteAndStream.
struct Command {
  std::string Path;               // started exactly, without PATH search or shell
  std::vector<std::string> Args;  // the whole argv; Args[0] == Path
  cancel::Context ctx;            // cancelling it kills the started child (SIGKILL)
};

// Screens caller arguments against an RE2 pattern (unanchored search, UTF-8). Returns
// userArgs unchanged, or the first failure: kErrEmpty for an empty list; for each argument
// in order, kErrDash when it begins with '-', then RE2's error text when the pattern does
// not compile, then "Don't use <arg> char" when the pattern is not found in it.
// Any thread may call it.
std::expected<std::vector<std::string>, std::string> SanitizeArgs(
    const std::vector<std::string>& userArgs, std::string_view pattern);

// Looks alias up in table (exact bytes) and builds the unstarted Command: Path, then
// argv Path, the row's FixedArgs, the screened userArgs. Fails with kErrNotAllowed,
// kErrArgsMustBeEmpty, or SanitizeArgs' error unchanged. Never changes the table; any
// thread may call it.
std::expected<Command, std::string> BuildCommand(
    cancel::Context ctx, std::string_view alias, const std::vector<std::string>& userArgs,
    const config::CommandTable& table = config::AllowedCommands);

// A pool of anonymous execution slots: a counter of slots in use, from 0 to capacity.
// Both operations are single atomic steps that never wait; any thread may call them.
class Limiter {
 public:
  static constexpr int kCapacity = 20;

  constexpr explicit Limiter(int capacity = kCapacity) : capacity_(capacity) {}
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Takes one slot and returns true, or returns false at once when all are in use.
  bool AcquireAttempt();
  // Gives one slot back; does nothing when none is in use. Call it once per slot taken.
  void Release();
  int InUse() const;

 private:
  const int capacity_;
  std::atomic<int> inUse_{0};
};

// The process-wide pool of 20 slots (constant-initialised, so ready before any code runs).
extern Limiter globalLimiter;

// AcquireAttempt / Release on globalLimiter.
bool AcquireAttempt();
void Release();

// Holds at most one slot of a Limiter and gives it back exactly once: on Release() or on
// destruction, whichever comes first. Move-only; a moved-from guard holds nothing. A slot is
// taken only by TryTake, by name: a default-made guard (a member waiting for its call to be
// admitted, say) holds none. Not thread-safe itself: one owner at a time.
class SlotGuard {
 public:
  SlotGuard() = default;
  // Tries to take a slot of `limiter` without waiting; Held() tells whether it did.
  [[nodiscard]] static SlotGuard TryTake(Limiter& limiter);
  SlotGuard(SlotGuard&& other) noexcept;
  SlotGuard& operator=(SlotGuard&& other) noexcept;
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  ~SlotGuard();

  bool Held() const { return limiter_ != nullptr; }
  void Release();

 private:
  Limiter* limiter_ = nullptr;
};

// Runs cmd and streams its output. To be co_spawned by the consumer on the executor of
// both queues (see sync::BoundedQueue for the threading rule); logChan and errChan must
// be open and empty, errChan with room for one error.
//
// Starts cmd.Path with cmd.Args (stdin /dev/null, stdout and stderr on one pipe, only
// descriptors 0, 1 and 2 inherited), puts every output line on logChan as soon as it is
// complete (waiting while logChan is full), then waits for the child. At most one error
// reaches errChan: "fork/exec PATH: reason", "context canceled", kErrLineTooLong,
// "exit status N", "signal: NAME", or a system error; a later error is dropped. On every
// way out, also when this coroutine is cancelled or destroyed, the child is reaped and
// errChan is closed before logChan; an interrupted run leaves "context canceled" on errChan
// if it had no error yet. Cancelling cmd.ctx (from any thread) kills only the child.
// ctx is the run's context, the one cmd was built with. `onStart`, when set, is called once
// on the runner's executor just before the child is started, and never when the run is
// cancelled before that (such a run starts nothing and only reports "context canceled").
boost::asio::awaitable<void> ExecuteAndStream(cancel::Context ctx, Command cmd,
                                              std::shared_ptr<LogChan> logChan,
                                              std::shared_ptr<ErrChan> errChan,
                                              std::function<void()> onStart = {});

}  // namespace tarnwick::executor
