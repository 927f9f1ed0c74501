#include "executor/executor.h"

#include <re2/re2.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>

#include "executor/line_cutter.h"
#include "process/process.h"

namespace tarnwick::executor {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Compiled patterns, one cache per thread so that screening takes no lock. A pattern
// that does not compile is cached too: its error is reported again unchanged. The
// whitelist has one pattern; the bound only guards against callers passing many.
const RE2& CompiledPattern(std::string_view pattern) {
  constexpr std::size_t kMaxCached = 16;
  thread_local std::unordered_map<std::string, std::unique_ptr<RE2>> cache;
  std::string key(pattern);
  if (auto it = cache.find(key); it != cache.end()) return *it->second;
  if (cache.size() >= kMaxCached) cache.clear();
  RE2::Options options;  // UTF-8, case-sensitive, no multi-line, dot excludes line feed
  options.set_log_errors(false);
  auto compiled = std::make_unique<RE2>(pattern, options);
  return *cache.emplace(std::move(key), std::move(compiled)).first->second;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> SanitizeArgs(
    const std::vector<std::string>& userArgs, std::string_view pattern) {
  if (userArgs.empty()) return std::unexpected(std::string(kErrEmpty));
  for (const std::string& arg : userArgs) {
    // The dash test comes first: the pattern may admit dashes, but never an option.
    if (!arg.empty() && arg.front() == '-') return std::unexpected(std::string(kErrDash));
    // Looked up only here, so a broken pattern fails at the first argument that passed
    // the dash test and not before.
    const RE2& re = CompiledPattern(pattern);
    if (!re.ok()) return std::unexpected(re.error());
    if (!RE2::PartialMatch(arg, re)) return std::unexpected("Don't use " + arg + " char");
  }
  return userArgs;
}

std::expected<Command, std::string> BuildCommand(cancel::Context ctx, std::string_view alias,
                                                 const std::vector<std::string>& userArgs,
                                                 const config::CommandTable& table) {
  const config::CommandConfig* row = table.Find(alias);
  if (row == nullptr) return std::unexpected(std::string(kErrNotAllowed));
  if (!row->AllowArgs && !userArgs.empty()) {
    return std::unexpected(std::string(kErrArgsMustBeEmpty));
  }
  std::vector<std::string> args;
  args.reserve(1 + row->FixedArgs.size() + userArgs.size());
  args.push_back(row->Path);
  args.insert(args.end(), row->FixedArgs.begin(), row->FixedArgs.end());
  if (row->AllowArgs && !userArgs.empty()) {
    auto screened = SanitizeArgs(userArgs, row->ArgPattern);
    if (!screened) return std::unexpected(std::move(screened.error()));
    args.insert(args.end(), std::make_move_iterator(screened->begin()),
                std::make_move_iterator(screened->end()));
  }
  return Command{.Path = row->Path, .Args = std::move(args), .ctx = std::move(ctx)};
}

// ---- execution slots ----

Limiter globalLimiter;

bool Limiter::AcquireAttempt() {
  int used = inUse_.load(std::memory_order_relaxed);
  do {
    if (used >= capacity_) return false;
  } while (!inUse_.compare_exchange_weak(used, used + 1, std::memory_order_acquire,
                                         std::memory_order_relaxed));
  return true;
}

void Limiter::Release() {
  int used = inUse_.load(std::memory_order_relaxed);
  do {
    if (used <= 0) return;
  } while (!inUse_.compare_exchange_weak(used, used - 1, std::memory_order_release,
                                         std::memory_order_relaxed));
}

int Limiter::InUse() const { return inUse_.load(std::memory_order_relaxed); }

bool AcquireAttempt() { return globalLimiter.AcquireAttempt(); }
void Release() { globalLimiter.Release(); }

SlotGuard SlotGuard::TryTake(Limiter& limiter) {
  SlotGuard guard;
  if (limiter.AcquireAttempt()) guard.limiter_ = &limiter;
  return guard;
}

SlotGuard::SlotGuard(SlotGuard&& other) noexcept
    : limiter_(std::exchange(other.limiter_, nullptr)) {}

SlotGuard& SlotGuard::operator=(SlotGuard&& other) noexcept {
  if (this != &other) {
    Release();
    limiter_ = std::exchange(other.limiter_, nullptr);
  }
  return *this;
}

SlotGuard::~SlotGuard() { Release(); }

void SlotGuard::Release() {
  if (Limiter* limiter = std::exchange(limiter_, nullptr)) limiter->Release();
}

// ---- how a run ended ----

RunEnd RunEnd::Cancelled() {
  return RunEnd{.kind = EndKind::kCancelled, .text = std::string(cancel::kCanceled)};
}

RunEnd RunEnd::LineTooLong() {
  return RunEnd{.kind = EndKind::kLineTooLong, .text = std::string(kErrLineTooLong)};
}

RunEnd RunEnd::StartFailed(std::string text) {
  return RunEnd{.kind = EndKind::kStartFailed, .text = std::move(text)};
}

RunEnd RunEnd::SystemError(std::string text) {
  return RunEnd{.kind = EndKind::kSystemError, .text = std::move(text)};
}

RunEnd RunEnd::Exited(bool signaled, int code) {
  const process::ExitStatus status{.signaled = signaled, .code = code};
  if (status.Success()) return RunEnd{};
  if (signaled) {
    return RunEnd{
        .kind = EndKind::kSignal, .signal = status.SignalText(), .text = status.Describe()};
  }
  return RunEnd{.kind = EndKind::kExitStatus, .exitCode = code, .text = status.Describe()};
}

bool EndedByUs(const RunEnd& end, const cancel::Context& runCtx) {
  return end.kind == EndKind::kCancelled || runCtx.Cancelled();
}

// ---- the streamed runner ----

namespace {

// Closes errChan, then logChan, whatever way the runner leaves, including destruction of
// its coroutine. A run that did not get to its end reports the interruption, so the
// consumer never mistakes it for a success.
class CloseOnExit {
 public:
  CloseOnExit(LogChan& logChan, ErrChan& errChan) : logChan_(logChan), errChan_(errChan) {}
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;
  ~CloseOnExit() {
    if (!finished_) errChan_.TryPut(std::string(cancel::kCanceled));
    errChan_.Close();
    logChan_.Close();
  }
  void Finished() { finished_ = true; }

 private:
  LogChan& logChan_;
  ErrChan& errChan_;
  bool finished_ = false;
};

// Runs on the cancelling thread: kills the child through its pidfd and notes whether
// the kill reached it (also when it had exited but was not reaped yet).
struct KillChild {
  const process::Child* child;
  std::atomic<bool>* delivered;
  void operator()() const noexcept {
    if (child->Kill()) delivered->store(true, std::memory_order_relaxed);
  }
};

RunEnd ReadError(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    return RunEnd::SystemError("read: " + process::ErrnoText(ec.value()));
  }
  return RunEnd::SystemError("read: " + ec.message());
}

bool IsAbort(const boost::system::error_code& ec) { return ec == asio::error::operation_aborted; }

// Reads the pipe to its end, putting every line on logChan as soon as it is complete. The
// first failure lands in `error`; reading then goes on, throwing the bytes away, so the
// child never blocks on a full pipe. Sets outputEnded and wakes the grace timer at the end.
asio::awaitable<void> ReadOutput(asio::posix::stream_descriptor& output, LogChan& logChan,
                                 std::optional<RunEnd>& error, bool& outputEnded,
                                 asio::steady_timer& grace) {
  struct EndOnExit {
    bool& ended;
    asio::steady_timer& grace;
    ~EndOnExit() {
      ended = true;
      grace.cancel();
    }
  } endOnExit{outputEnded, grace};
  std::array<char, LineCutter::kInitialBuffer> buffer;
  LineCutter cutter;
  for (bool more = true; more && !error;) {
    auto [ec, n] =
        co_await output.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (IsAbort(ec)) throw boost::system::system_error(ec);
    if (ec && ec != asio::error::eof) {
      error = ReadError(ec);
      break;
    }
    more = !ec;
    if (more) cutter.Feed(std::string_view(buffer.data(), n));
    // Each line goes out as soon as it is complete; the last one at the end of the output.
    for (;;) {
      LineCutter::Result line = more ? cutter.Next() : cutter.Finish();
      if (!line) {
        // The cutter's only failure.
        error = RunEnd::LineTooLong();
        break;
      }
      if (!*line) break;
      co_await logChan.Put(std::move(**line));
      if (!more) break;
    }
  }
  if (error) {
    // Reading stopped early: keep emptying the pipe so the child never blocks on it.
    for (;;) {
      auto [ec, n] = co_await output.async_read_some(asio::buffer(buffer),
                                                     asio::as_tuple(asio::use_awaitable));
      if (IsAbort(ec)) throw boost::system::system_error(ec);
      if (ec) break;
    }
  }
}

// Waits for the child to exit; if its output has not ended by then, gives what the child
// left behind kDescendantGrace to let go of the pipe and then kills the child's group.
asio::awaitable<void> WatchDescendants(process::Child& child, const bool& outputEnded,
                                       asio::steady_timer& grace) {
  co_await child.WaitExited();
  if (outputEnded) co_return;
  grace.expires_after(kDescendantGrace);
  (void)co_await grace.async_wait(asio::as_tuple(asio::use_awaitable));
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (!outputEnded) child.KillGroup();
}

// Starts and runs cmd; returns how it ended.
asio::awaitable<RunEnd> Run(Command& cmd, LogChan& logChan, const std::function<void()>& onStart) {
  if (cmd.ctx.Cancelled()) co_return RunEnd::Cancelled();
  if (onStart) onStart();
  auto pipe = process::MakePipe();
  if (!pipe) co_return RunEnd::StartFailed(std::move(pipe.error()));
  auto child = process::Child::Spawn(cmd.Path, cmd.Args, pipe->write.get());
  // From here only the child holds the writing end, so the end of the output shows.
  pipe->write.reset();
  if (!child) co_return RunEnd::StartFailed(std::move(child.error()));

  std::atomic<bool> killDelivered{false};
  // Declared after the child, so it is deregistered before the child goes away.
  std::optional<std::stop_callback<KillChild>> onCancel;
  onCancel.emplace(cmd.ctx.Token(), KillChild{&*child, &killDelivered});

  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor output(executor, pipe->read.release());
  // Once the child has exited, whatever it left behind holding the pipe gets a short grace
  // before its group is killed, so the end of the output always comes.
  asio::steady_timer grace(executor);
  bool outputEnded = false;
  std::optional<RunEnd> error;
  try {
    co_await (ReadOutput(output, logChan, error, outputEnded, grace) &&
              WatchDescendants(*child, outputEnded, grace));
  } catch (const asio::multiple_exceptions& e) {
    // Both halves stopped for the same cancellation; the first one tells it.
    std::rethrow_exception(e.first_exception());
  }

  auto status = co_await child->Wait();
  // After the reap a kill can no longer be delivered, so killDelivered is final.
  onCancel.reset();
  if (error) co_return std::move(*error);  // a later wait error is dropped
  if (!status) co_return RunEnd::SystemError(std::move(status.error()));
  if (!status->Success()) co_return RunEnd::Exited(status->signaled, status->code);
  // Exited by itself with status 0, but our kill reached it before the reap: the run was
  // cancelled, not finished.
  if (killDelivered.load(std::memory_order_relaxed)) co_return RunEnd::Cancelled();
  co_return RunEnd{};
}

}  // namespace

asio::awaitable<RunEnd> ExecuteAndStream(cancel::Context ctx, Command cmd,
                                         std::shared_ptr<LogChan> logChan,
                                         std::shared_ptr<ErrChan> errChan,
                                         std::function<void()> onStart) {
  // ctx is the context cmd was built with; cancellation acts through cmd.ctx alone.
  (void)ctx;
  CloseOnExit closer(*logChan, *errChan);
  RunEnd end;
  try {
    end = co_await Run(cmd, *logChan, onStart);
  } catch (const boost::system::system_error& e) {
    end = IsAbort(e.code()) ? RunEnd::Cancelled() : RunEnd::SystemError(e.what());
  } catch (const std::exception& e) {
    end = RunEnd::SystemError(e.what());
  }
  if (!end.Ok()) errChan->TryPut(end.text);
  closer.Finished();
  co_return end;
}

namespace {

// Tells the watcher of a run's end exactly once: the settled end, or, when RunCommand is
// left by an exception or its coroutine is destroyed first, an interrupted end.
class EndOnExit {
 public:
  explicit EndOnExit(RunWatcher* watcher) : watcher_(watcher) {}
  EndOnExit(const EndOnExit&) = delete;
  EndOnExit& operator=(const EndOnExit&) = delete;
  ~EndOnExit() {
    if (watcher_ == nullptr) return;
    RunEnd interrupted = RunEnd::Cancelled();
    interrupted.endedByUs = true;
    watcher_->OnEnd(interrupted);
  }
  void Report(const RunEnd& end) {
    if (RunWatcher* watcher = std::exchange(watcher_, nullptr)) watcher->OnEnd(end);
  }

 private:
  RunWatcher* watcher_;
};

}  // namespace

asio::awaitable<RunEnd> RunCommand(Command cmd, RunWatcher* watcher, LineTaker takeLines) {
  auto executor = co_await asio::this_coro::executor;
  auto logChan = std::make_shared<LogChan>(executor, kLogChanCapacity);
  auto errChan = std::make_shared<ErrChan>(executor, kErrChanCapacity);
  const cancel::Context runCtx = cmd.ctx;
  EndOnExit reporter(watcher);
  std::function<void()> onStart;
  if (watcher != nullptr) onStart = [watcher] { watcher->OnStart(); };
  // Awaiting both means no caller goes on before the runner has reaped its child; should
  // the taking throw, the runner is cancelled and still reaps.
  RunEnd end =
      co_await (ExecuteAndStream(runCtx, std::move(cmd), logChan, errChan, std::move(onStart)) &&
                takeLines(*logChan));
  end.endedByUs = EndedByUs(end, runCtx);
  reporter.Report(end);
  co_return end;
}

}  // namespace tarnwick::executor
