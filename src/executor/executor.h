#pragma once

// Running one whitelisted command: screening its arguments and building it (pure), the
// execution slots, the streamed runner, and RunCommand, the one entry through which the
// front ends (/api/run, MCP over standard input and over /mcp) run a command.
//
// Threads: BuildCommand, SanitizeArgs and the slots may be used from any thread. The runner
// and RunCommand run on one Asio executor that runs one handler at a time (a strand or a
// one-thread io_context), the executor of the run's queues; only cancelling the command's
// context may come from any thread.
//
// Lifetime: a Command holds no resources until it is run. Once started, a child lives no
// longer than the coroutine that runs it: on every way out, cancellation and destruction of
// the coroutine included, the child is killed if need be and reaped, and the run's queues
// are closed. How a run ended is reported once, as a RunEnd.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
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

// The two queues of one run. The error queue carries the text of the run's end (RunEnd::text)
// for callers that print it; how the run ended is read from the RunEnd, never from the text.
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

// How a run ended, as the runner saw it.
enum class EndKind : std::uint8_t {
  kOk,           // the child exited with status 0
  kExitStatus,   // the child exited with another status
  kSignal,       // the child was killed by a signal (ours too: a cancel kills with SIGKILL)
  kCancelled,    // cancelled before the start, interrupted, or our kill beat a clean exit
  kLineTooLong,  // a line of 65,536 bytes or more; the rest of the output was dropped
  kStartFailed,  // no child ran: the pipe, /dev/null, fork/exec or pidfd_open failed
  kSystemError,  // reading the output or reaping the child failed
};

// The end of one run. `text` is what callers print and what the error queue carries:
// "" for kOk, "exit status N", "signal: NAME", "context canceled", "line too long",
// "fork/exec PATH: REASON" (or the pipe's, /dev/null's, pidfd_open's), "read: REASON"...
struct RunEnd {
  EndKind kind = EndKind::kOk;
  int exitCode = 0;    // kExitStatus: the status, 1 to 255
  std::string signal;  // kSignal: the NAME of "signal: NAME" ("killed", "terminated", ...)
  std::string text;
  // Set by RunCommand (see EndedByUs): the run was ended by us, whatever its child did.
  bool endedByUs = false;

  bool Ok() const { return kind == EndKind::kOk; }

  static RunEnd Cancelled();
  static RunEnd LineTooLong();
  static RunEnd StartFailed(std::string text);
  static RunEnd SystemError(std::string text);
  // kOk, kExitStatus or kSignal: a reaped child that exited with status `code`, or was
  // killed by signal `code`.
  static RunEnd Exited(bool signaled, int code);
};

// The one place that decides whether a run was ended by us rather than by its command: the
// runner reports it cancelled, or the run's context had been cancelled (the caller's cancel,
// a client gone, a deadline, an output bound) by the time its output was all taken. Such a
// run is accounted as cancelled, whatever its child did in the meantime.
bool EndedByUs(const RunEnd& end, const cancel::Context& runCtx);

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
// complete (waiting while logChan is full), then waits for the child, and returns how the
// run ended. The first failure settles the end; a later one is dropped. Unless the end is
// kOk, its text reaches errChan. On every way out, also when this coroutine is cancelled or
// destroyed, the child is reaped and errChan is closed before logChan; an interrupted run
// leaves "context canceled" on errChan if it had no error yet. Cancelling cmd.ctx (from
// any thread) kills only the child. ctx is the run's context, the one cmd was built with.
// `onStart`, when set, is called once on the runner's executor just before the child is
// started, and never when the run is cancelled before that (such a run starts nothing and
// ends kCancelled). The returned end's endedByUs is left false: RunCommand settles it.
boost::asio::awaitable<RunEnd> ExecuteAndStream(cancel::Context ctx, Command cmd,
                                                std::shared_ptr<LogChan> logChan,
                                                std::shared_ptr<ErrChan> errChan,
                                                std::function<void()> onStart = {});

// Told of one run's start and end by RunCommand, on the run's executor.
class RunWatcher {
 public:
  // Just before the child is started; never for a run cancelled before that.
  virtual void OnStart() = 0;
  // Once, on every way out of RunCommand (its cancellation and destruction included, then
  // with RunEnd::Cancelled() marked ended by us), after the lines were all taken and the
  // child reaped, before RunCommand returns.
  virtual void OnEnd(const RunEnd& end) = 0;

 protected:
  ~RunWatcher() = default;
};

// Takes every line of a run, waiting for each, until the queue reports its close. Runs on
// the run's executor beside the runner; the run's queue lives until it returns.
using LineTaker = std::function<boost::asio::awaitable<void>(LogChan& lines)>;

// The one way the front ends run a command: on the calling coroutine's executor (one
// handler at a time, see the file's contract), makes the run's queues, runs cmd with
// ExecuteAndStream beside `takeLines`, settles whether we ended it (EndedByUs, with
// cmd.ctx), tells `watcher` (when set) and returns the end. When it returns, the child is
// reaped and its output taken: the caller gives its slot back after it and before its
// answer, so a client that asks again the moment it reads the answer finds the slot free.
// Should `takeLines` throw, the runner is cancelled, reaps its child, and the exception
// comes out here after the watcher heard of the end.
boost::asio::awaitable<RunEnd> RunCommand(Command cmd, RunWatcher* watcher, LineTaker takeLines);

}  // namespace tarnwick::executor
