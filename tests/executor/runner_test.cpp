/*
 * Runs real child processes through ExecuteAndStream and RunCommand and checks the lines, the
 * error text and the RunEnd that come back. Emit builds a Command whose arguments are the steps a
 * fixture program performs; RunToEnd spawns the runner and a Consume coroutine on one io_context
 * and gathers both results in an Outcome. The RunCommand tests go through RunThroughEntry instead,
 * usually with a Recorder as the watcher. Mid-run cancels are issued from the line callback, which
 * ties them to output the child has already written. Checks for leftover children and descriptors
 * look at the whole process, so every run has to be wound up before them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cancel/context.h"
#include "executor/executor.h"
#include "process/children.h"
#include "support/eventually.h"

namespace tarnwick::executor {
namespace {

namespace asio = boost::asio;
using Lines = std::vector<std::string>;

const std::string kEmit = std::string(TARNWICK_FIXTURE_DIR) + "/emit";

// Args begins with the path itself as argv[0], followed by one argument per step, so two steps
// give three entries. The `\\n` in a step reaches the child as a backslash and an n; the expected
// lines show the fixture turning it into a newline.
Command Emit(cancel::Context ctx, const Lines& steps) {
  Lines args = {kEmit};
  args.insert(args.end(), steps.begin(), steps.end());
  return Command{.Path = kEmit, .Args = std::move(args), .ctx = std::move(ctx)};
}

// Filled from two sides: Consume writes the first three fields, and the runner's completion
// handler in RunToEnd writes `end`. Both reach it by address, so it must outlive io.run(). Tests
// that spawn the runner detached leave `end` empty.
struct Outcome {
  Lines lines;
  std::optional<std::string> error;
  bool errClosedFirst = false;  // errChan was closed when logChan reported its close
  std::optional<RunEnd> end;    // what the runner returned
};

// Called with each line as the consumer takes it.
using OnLine = std::function<void(const std::string& line, size_t index)>;

// The consumer's side of one run: take lines until logChan closes, then one non-waiting
// take from errChan.
asio::awaitable<void> Consume(std::shared_ptr<LogChan> logChan, std::shared_ptr<ErrChan> errChan,
                              Outcome* out, OnLine onLine) {
  // An empty optional is the close. An empty output line is a value holding "", so it does not
  // stop the loop.
  while (auto line = co_await logChan->Take()) {
    out->lines.push_back(*line);
    // The line is stored before the callback runs, so a callback that cancels loses nothing and
    // the first index is 0. An empty std::function throws when called, hence the test.
    if (onLine) onLine(*line, out->lines.size() - 1);
  }
  // Neither call waits, so a runner that closed logChan before it had queued its error and closed
  // errChan could show up here as false or as a missing error.
  out->errClosedFirst = errChan->Closed();
  out->error = errChan->TryTake();
}

// Both coroutines share one thread, and io.run() returns only when no work is left, so `out` is
// complete on return and the references to it stay valid throughout.
Outcome RunToEnd(Command cmd, OnLine onLine = {}) {
  asio::io_context io;
  auto logChan = std::make_shared<LogChan>(io.get_executor(), kLogChanCapacity);
  auto errChan = std::make_shared<ErrChan>(io.get_executor(), kErrChanCapacity);
  Outcome out;
  // Copied first because the order in which call arguments are evaluated is unspecified: reading
  // cmd.ctx in the same call as std::move(cmd) could read a moved-from context.
  cancel::Context ctx = cmd.ctx;
  asio::co_spawn(io, ExecuteAndStream(ctx, std::move(cmd), logChan, errChan),
                 [&out](std::exception_ptr, RunEnd end) { out.end = std::move(end); });
  // The consumer has to run alongside the runner: a run with more lines than logChan holds can
  // only go on while someone takes them.
  asio::co_spawn(io, Consume(logChan, errChan, &out, std::move(onLine)), asio::detached);
  io.run();
  return out;
}

// Each call makes a separate context, so cancelling one run leaves the others alone. Copies share
// the cancelled state, which lets a test keep one copy and put another into the Command.
cancel::Context NewContext() { return cancel::Context::Background().WithCancel(); }

struct RunCase {
  std::string name;
  Lines steps;
  Lines lines;
  // Null means that nothing may be waiting in errChan at the end.
  std::optional<std::string> error;
};

TEST(ExecuteAndStream, DeliversLinesAndTheExitError) {
  // The longest line that still gets through; the table pairs it with 65,536 bytes, one more,
  // which ends in "line too long".
  const std::string max(65535, 'a');
  // Only one CR directly before the newline is dropped: "a\r\r\n" gives "a\r", and an inner CR
  // stays. A last line without a newline still counts. In the interleaved case "4" is written to
  // stderr and its newline to stdout, yet they form one line, so both streams are read as one. In
  // the 65,536-byte case the child also exits with 3, but the long line is what gets reported.
  const RunCase cases[] = {
      {"two lines", {"out:a\\nb\\n"}, {"a", "b"}, std::nullopt},
      {"CRLF and a last line", {"out:a\\r\\nb"}, {"a", "b"}, std::nullopt},
      {"two CRs", {"out:a\\r\\r\\n"}, {"a\r"}, std::nullopt},
      {"inner CR", {"out:a\\rb\\n"}, {"a\rb"}, std::nullopt},
      {"empty lines", {"out:\\n\\n"}, {"", ""}, std::nullopt},
      {"no output", {}, {}, std::nullopt},
      {"raw bytes", {"out:\\xff\\xc3\\n"}, {"\xff\xc3"}, std::nullopt},
      {"stderr interleaved",
       {"out:1\\n", "err:2\\n", "out:3\\n", "err:4", "sleep:20", "out:\\n"},
       {"1", "2", "3", "4"},
       std::nullopt},
      {"line split across writes", {"out:ab", "sleep:20", "out:c\\nd"}, {"abc", "d"}, std::nullopt},
      {"exit 1", {"out:x\\n", "exit:1"}, {"x"}, "exit status 1"},
      {"exit 2 after stderr", {"err:oops\\n", "exit:2"}, {"oops"}, "exit status 2"},
      {"exit 255", {"exit:255"}, {}, "exit status 255"},
      {"killed by SIGTERM", {"out:x\\n", "raise:15"}, {"x"}, "signal: terminated"},
      {"killed by SIGKILL", {"raise:9"}, {}, "signal: killed"},
      {"killed by SIGINT", {"raise:2"}, {}, "signal: interrupt"},
      {"killed by SIGHUP", {"raise:1"}, {}, "signal: hangup"},
      {"65,535-byte line", {"repeat:65535:a", "out:\\nz"}, {max, "z"}, std::nullopt},
      {"65,536-byte line",
       {"out:x\\n", "repeat:65536:a", "out:\\ny\\n", "exit:3"},
       {"x"},
       "line too long"},
      {"lines beyond the long one are not read",
       {"repeat:70000:a", "out:\\nlater\\n"},
       {},
       "line too long"},
  };
  for (const RunCase& c : cases) {
    Outcome out = RunToEnd(Emit(NewContext(), c.steps));
    EXPECT_EQ(out.lines, c.lines) << c.name;
    EXPECT_EQ(out.error, c.error) << c.name;
    // Holds for clean runs too, where errChan closes without having carried anything.
    EXPECT_TRUE(out.errClosedFirst) << c.name;
  }
}

TEST(ExecuteAndStream, ReportsItsEndOnceAsAValueWithTheQueuedText) {
  cancel::Context cancelled = NewContext();
  cancelled.Cancel();
  const std::string missing = "/nonexistent/tarnwick-missing";
  struct EndCase {
    std::string name;
    Command cmd;
    EndKind kind;
    int exitCode;
    std::string signal;
    std::string text;
  };
  // exitCode is non-zero only for kExitStatus and signal is non-empty only for kSignal. The
  // long-line child is told to exit with 3, but its row expects exitCode 0: that status is not
  // passed on.
  const EndCase cases[] = {
      {"ok", Emit(NewContext(), {"out:a\\n"}), EndKind::kOk, 0, "", ""},
      {"exit status", Emit(NewContext(), {"exit:3"}), EndKind::kExitStatus, 3, "", "exit status 3"},
      {"exit 255", Emit(NewContext(), {"exit:255"}), EndKind::kExitStatus, 255, "",
       "exit status 255"},
      {"SIGTERM", Emit(NewContext(), {"raise:15"}), EndKind::kSignal, 0, "terminated",
       "signal: terminated"},
      {"SIGKILL", Emit(NewContext(), {"raise:9"}), EndKind::kSignal, 0, "killed", "signal: killed"},
      {"line too long", Emit(NewContext(), {"repeat:65536:a", "out:\\n", "exit:3"}),
       EndKind::kLineTooLong, 0, "", "line too long"},
      {"start failed", Command{.Path = missing, .Args = {missing}, .ctx = NewContext()},
       EndKind::kStartFailed, 0, "", "fork/exec " + missing + ": no such file or directory"},
      {"cancelled before the start", Emit(cancelled, {"out:never\\n"}), EndKind::kCancelled, 0, "",
       "context canceled"},
  };
  for (const EndCase& c : cases) {
    // The table is const, so the by-value parameter gets a copy of the command.
    Outcome out = RunToEnd(c.cmd);
    ASSERT_TRUE(out.end.has_value()) << c.name;
    EXPECT_EQ(out.end->kind, c.kind) << c.name;
    EXPECT_EQ(out.end->Ok(), c.kind == EndKind::kOk) << c.name;
    EXPECT_EQ(out.end->exitCode, c.exitCode) << c.name;
    EXPECT_EQ(out.end->signal, c.signal) << c.name;
    EXPECT_EQ(out.end->text, c.text) << c.name;
    // Only RunCommand settles who ended the run.
    EXPECT_FALSE(out.end->endedByUs) << c.name;
    // The queue carries the same text for the callers that print it.
    EXPECT_EQ(out.error, c.text.empty() ? std::nullopt : std::optional<std::string>(c.text))
        << c.name;
  }
}

TEST(ExecuteAndStream, AChildWritingOnAfterALongLineIsDrainedAndReaped) {
  // 8 MiB after the over-long line would block the child on a full pipe if nobody read it.
  Outcome out = RunToEnd(
      Emit(NewContext(), {"out:first\\n", "repeat:65536:a", "repeat:8388608:b", "exit:4"}));
  // Not even the first part of the long line is delivered, and the child's exit status 4 gives way
  // to the long-line error.
  EXPECT_EQ(out.lines, (Lines{"first"}));
  EXPECT_EQ(out.error, "line too long");
  // 'Z' marks a zombie, a child that has exited but has not been waited for. No polling is needed,
  // since the runner has finished by the time RunToEnd returns.
  EXPECT_EQ(testing::ChildrenInState('Z'), std::vector<int>{});
}

TEST(ExecuteAndStream, ManyLinesPassThroughTheFullQueueInOrder) {
  // This step holds a real newline byte, unlike the out: steps. Repeated 5,000 times it makes
  // 5,000 empty lines, far more than the queue can hold at once.
  Outcome out = RunToEnd(Emit(NewContext(), {"repeat:5000:\n"}));
  EXPECT_EQ(out.lines, Lines(5000, ""));
  EXPECT_EQ(out.error, std::nullopt);
}

TEST(ExecuteAndStream, StartFailuresGiveOneErrorAndNoLines) {
  const std::string dir = ::testing::TempDir() + "/tarnwick_runner_noexec";
  std::filesystem::create_directories(dir);
  const std::string notExecutable = dir + "/plain";
  {
    // Mode 0644 has no execute bit for anyone, so exec fails with "permission denied" even when
    // the tests run as root.
    int fd = ::open(notExecutable.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::close(fd);
  }
  struct StartCase {
    std::string path;
    std::string error;
  } cases[] = {
      {"/nonexistent/tarnwick-missing",
       "fork/exec /nonexistent/tarnwick-missing: no such file or directory"},
      {notExecutable, "fork/exec " + notExecutable + ": permission denied"},
      {dir, "fork/exec " + dir + ": permission denied"},
      {"emit", "fork/exec emit: no such file or directory"},  // no PATH search
  };
  // The checks in the loop are EXPECTs, so a failing case still lets the later ones and the
  // directory removal run.
  for (const StartCase& c : cases) {
    Outcome out = RunToEnd(Command{.Path = c.path, .Args = {c.path}, .ctx = NewContext()});
    EXPECT_EQ(out.lines, Lines{}) << c.path;
    EXPECT_EQ(out.error, c.error) << c.path;
    EXPECT_TRUE(out.errClosedFirst) << c.path;
  }
  std::filesystem::remove_all(dir);
}

TEST(ExecuteAndStream, ArgvZeroIsThePathAndArgumentsArriveAsIs) {
  // The fixture echoes each step; an argument full of shell characters stays one argument.
  Outcome out = RunToEnd(Emit(NewContext(), {"out:$(id);`ls` | *\\n", "env:TARNWICK_NOT_SET"}));
  // A shell on the way would have run the substitutions and expanded the star. The second line is
  // what the env: step prints for a variable that is not set.
  EXPECT_EQ(out.lines, (Lines{"$(id);`ls` | *", "(unset)"}));
  EXPECT_EQ(out.error, std::nullopt);
}

TEST(ExecuteAndStream, ContextCancelledBeforeStartRunsNothing) {
  const std::string marker = ::testing::TempDir() + "/tarnwick_runner_marker";
  // A marker left behind by an earlier run would make the final check fail.
  std::filesystem::remove(marker);
  cancel::Context ctx = NewContext();
  ctx.Cancel();
  Outcome out = RunToEnd(Emit(ctx, {"touch:" + marker, "out:ran\\n"}));
  EXPECT_EQ(out.lines, Lines{});
  EXPECT_EQ(out.error, "context canceled");
  EXPECT_TRUE(out.errClosedFirst);
  // Empty output alone would not prove that no child ran; the touch: step would have left this
  // file.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ExecuteAndStream, CancellingMidRunKillsTheChild) {
  cancel::Context ctx = NewContext();
  Outcome out = RunToEnd(Emit(ctx, {"out:started\\n", "sleep:30000", "out:never\\n"}),
                         [&](const std::string&, size_t) { ctx.Cancel(); });
  EXPECT_EQ(out.lines, (Lines{"started"}));
  // The kill signal's text is reported here, not "context canceled", which is kept for a cancel
  // that did not decide how the child ended.
  EXPECT_EQ(out.error, "signal: killed");
  EXPECT_TRUE(out.errClosedFirst);
}

TEST(ExecuteAndStream, CancellingFromAnotherThreadKillsTheChild) {
  cancel::Context ctx = NewContext();
  // Declared outside the callback so that it can be joined after the run. The callback may fire
  // only once, because assigning to a thread that is still joinable terminates the program; the
  // child writes a single line.
  std::thread canceller;
  Outcome out = RunToEnd(
      Emit(ctx, {"out:started\\n", "sleep:30000"}),
      [&](const std::string&, size_t) { canceller = std::thread([ctx] { ctx.Cancel(); }); });
  canceller.join();
  EXPECT_EQ(out.lines, (Lines{"started"}));
  EXPECT_EQ(out.error, "signal: killed");
}

TEST(ExecuteAndStream, CancelAfterTheChildExitedButBeforeTheReapIsReported) {
  // 150 lines fill the 100-line queue, so the runner waits on it while the child exits
  // with status 0; the consumer cancels once the child is a zombie, then drains.
  cancel::Context ctx = NewContext();
  // The callback blocks the only thread of the io_context, so the runner cannot reap while
  // Eventually polls, and the zombie stays visible. The 150 bytes fit into the pipe, so the child
  // can exit without anyone reading on.
  Outcome out = RunToEnd(Emit(ctx, {"repeat:150:\n"}), [&](const std::string&, size_t index) {
    if (index != 0) return;
    testing::Eventually([] { return !testing::ChildrenInState('Z').empty(); },
                        std::chrono::seconds(30));
    ctx.Cancel();
  });
  // The cancel arrives after the first line, yet the other 149 are still delivered.
  EXPECT_EQ(out.lines, Lines(150, ""));
  // The child exited with 0, so without the cancel there would be no error at all.
  EXPECT_EQ(out.error, "context canceled");
}

TEST(ExecuteAndStream, ANonZeroExitStaysTheErrorWhenCancelledBeforeTheReap) {
  cancel::Context ctx = NewContext();
  // The same setup as in the test above, with the child exiting with 7 instead of 0. A failure of
  // the child's own takes precedence over the cancel.
  Outcome out = RunToEnd(Emit(ctx, {"repeat:150:\n", "exit:7"}), [&](const std::string&,
                                                                     size_t index) {
    if (index != 0) return;
    testing::Eventually([] { return !testing::ChildrenInState('Z').empty(); },
                        std::chrono::seconds(30));
    ctx.Cancel();
  });
  EXPECT_EQ(out.lines.size(), 150u);
  EXPECT_EQ(out.error, "exit status 7");
}

TEST(ExecuteAndStream, CancelledRunnerReapsTheChildAndClosesBothQueues) {
  asio::io_context io;
  auto logChan = std::make_shared<LogChan>(io.get_executor(), kLogChanCapacity);
  auto errChan = std::make_shared<ErrChan>(io.get_executor(), kErrChanCapacity);
  // Stops the runner's coroutine itself. The run's context is never cancelled here, so the runner
  // has to notice the stop through asio's cancellation slot.
  asio::cancellation_signal stop;
  cancel::Context ctx = NewContext();
  asio::co_spawn(
      io, ExecuteAndStream(ctx, Emit(ctx, {"out:started\\n", "sleep:30000"}), logChan, errChan),
      asio::bind_cancellation_slot(stop.slot(), asio::detached));
  Outcome out;
  // The consumer is spawned without the slot, so the signal stops only the runner and the
  // remaining lines and the error can still be taken.
  asio::co_spawn(
      io,
      Consume(logChan, errChan, &out,
              [&](const std::string&, size_t) { stop.emit(asio::cancellation_type::terminal); }),
      asio::detached);
  io.run();
  EXPECT_EQ(out.lines, (Lines{"started"}));
  // The same text as for a cancelled context, although only the coroutine was cancelled.
  EXPECT_EQ(out.error, "context canceled");
  EXPECT_TRUE(out.errClosedFirst);
  EXPECT_EQ(testing::ChildrenInState('Z'), std::vector<int>{});
  // 'S' is an interruptible sleep, the state in which the child would be found if its 30-second
  // sleep were still going on.
  EXPECT_EQ(testing::ChildrenInState('S'), std::vector<int>{});
}

TEST(ExecuteAndStream, DestroyedRunnerReapsTheChildAndClosesBothQueues) {
  // The queues live on a context of their own, so they outlive the runner's context.
  asio::io_context queueIo;
  auto logChan = std::make_shared<LogChan>(queueIo.get_executor(), kLogChanCapacity);
  auto errChan = std::make_shared<ErrChan>(queueIo.get_executor(), kErrChanCapacity);
  {
    // Leaving this block destroys the context and with it the suspended runner. Whatever winds up
    // the child must therefore happen in destructors, with no further turn of the event loop.
    asio::io_context runnerIo;
    cancel::Context ctx = NewContext();
    asio::co_spawn(
        runnerIo,
        ExecuteAndStream(ctx, Emit(ctx, {"out:started\\n", "sleep:30000"}), logChan, errChan),
        asio::detached);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // One handler at a time, so the loop stops soon after the first line is queued. Nobody takes
    // from logChan here, so the line stays for the checks below; the deadline keeps a child that
    // never writes from hanging the test.
    while (logChan->Size() == 0 && std::chrono::steady_clock::now() < deadline) {
      runnerIo.run_one_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(logChan->Size(), 1u);
  }
  EXPECT_TRUE(errChan->Closed());
  EXPECT_TRUE(logChan->Closed());
  EXPECT_EQ(errChan->TryTake(), "context canceled");
  // Closing a queue does not discard what is already in it: the line and the error are both still
  // there to take.
  EXPECT_EQ(logChan->TryTake(), "started");
  EXPECT_EQ(testing::ChildrenInState('Z'), std::vector<int>{});
  EXPECT_EQ(testing::ChildrenInState('S'), std::vector<int>{});
}

TEST(ExecuteAndStream, ChildHoldsOnlyStandardDescriptors) {
  // Inheritable descriptors held by the service must not reach the child.
  std::vector<int> leaky;
  // Opened without O_CLOEXEC on purpose, as are the pipe ends below: these are descriptors that
  // exec would normally pass on.
  for (int i = 0; i < 3; ++i) leaky.push_back(::open("/dev/null", O_RDONLY));
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  leaky.push_back(pipeFds[0]);
  leaky.push_back(pipeFds[1]);
  Outcome out = RunToEnd(Emit(NewContext(), {"fds", "stdin"}));
  // Closed before the expectations, so a failed check does not leave them open for the tests that
  // count descriptors.
  for (int fd : leaky) ::close(fd);
  EXPECT_EQ(out.lines, (Lines{"0", "1", "2", "/dev/null 0"}));
  EXPECT_EQ(out.error, std::nullopt);
}

TEST(ExecuteAndStream, ChildStartsWithDefaultSignalsAndInheritsEnvironmentAndDirectory) {
  // An ignored signal stays ignored across exec and a blocked one stays blocked, so the parent
  // sets up one of each. The child can only report defaults if the runner resets both before the
  // exec.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous = {};
  ::sigaction(SIGPIPE, &ignore, &previous);
  sigset_t block;
  sigset_t oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &oldMask);
  ::setenv("TARNWICK_RUNNER_TEST", "value with blanks", 1);
  // The parent's signal state and environment are put back right after the run and before the
  // checks, so later tests do not inherit them.
  Outcome out = RunToEnd(Emit(NewContext(), {"signals", "env:TARNWICK_RUNNER_TEST", "cwd"}));
  ::unsetenv("TARNWICK_RUNNER_TEST");
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
  EXPECT_EQ(out.lines, (Lines{"pipe default", "mask empty", "value with blanks",
                              std::filesystem::current_path().string()}));
}

TEST(ExecuteAndStream, TwoHundredRunsLeaveNoZombieAndNoDescriptor) {
  // Taken before the first run; the last check allows no more descriptors than this, so even one
  // leaked per run would show.
  const int fdsBefore = testing::OpenFdCount();
  // One after another, with every kind of ending.
  const std::string endings[] = {"exit:0", "exit:1", "raise:15", "repeat:70000:z"};
  // 120 runs over four endings give 30 of each. Every run yields just "x": the 70,000-byte line is
  // too long to be delivered.
  for (int i = 0; i < 120; ++i) {
    Outcome out = RunToEnd(Emit(NewContext(), {"out:x\\n", endings[i % 4]}));
    ASSERT_EQ(out.lines.size(), 1u) << "run " << i;
  }
  for (int i = 0; i < 20; ++i) {
    Outcome out = RunToEnd(
        Command{.Path = "/nonexistent/x", .Args = {"/nonexistent/x"}, .ctx = NewContext()});
    ASSERT_TRUE(out.error.has_value());
  }
  // Twenty at once on one context, half of them cancelled mid-run.
  for (int round = 0; round < 3; ++round) {
    asio::io_context io;
    // Sized up front: the consumers keep pointers to the elements, which a growing vector would
    // invalidate.
    std::vector<Outcome> outs(20);
    for (int i = 0; i < 20; ++i) {
      cancel::Context ctx = NewContext();
      auto logChan = std::make_shared<LogChan>(io.get_executor(), kLogChanCapacity);
      auto errChan = std::make_shared<ErrChan>(io.get_executor(), kErrChanCapacity);
      // Odd runs would sleep for 30 seconds and are cancelled at their first line; even runs end
      // by themselves. The odd ones must report the kill and the even ones no error.
      Lines steps = i % 2 ? Lines{"out:a\\n", "sleep:30000"} : Lines{"out:a\\nb\\n"};
      asio::co_spawn(io, ExecuteAndStream(ctx, Emit(ctx, steps), logChan, errChan), asio::detached);
      OnLine cancelOnLine = [ctx](const std::string&, size_t) { ctx.Cancel(); };
      asio::co_spawn(io, Consume(logChan, errChan, &outs[i], i % 2 ? cancelOnLine : OnLine()),
                     asio::detached);
    }
    io.run();
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(outs[i].error, i % 2 ? std::optional<std::string>("signal: killed") : std::nullopt);
    }
  }
  EXPECT_EQ(testing::ChildrenInState('Z'), std::vector<int>{});
  siginfo_t info = {};
  // Looks without reaping (WNOWAIT) and without blocking (WNOHANG). ECHILD means that there are no
  // children; a return of 0 with si_pid still 0 means that some exist but none has exited. The
  // struct is zeroed first so that si_pid can be relied on.
  int rc = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
  EXPECT_TRUE(rc == -1 ? errno == ECHILD : info.si_pid == 0);
  EXPECT_EQ(testing::OpenFdCount(), fdsBefore);
}

TEST(ExecuteAndStream, RunsOnStrandsOfAThreadPoolAllFinish) {
  // Children that exit at once race the registration of their pidfd with the other
  // threads' reactor; every run must still see its exit.
  asio::io_context io;
  constexpr int kRuns = 200;
  std::vector<Outcome> outs(kRuns);
  for (int i = 0; i < kRuns; ++i) {
    // The runner, the consumer and both queues of a run share one strand, so its handlers do not
    // overlap although four threads serve the context. Different runs do proceed in parallel.
    auto strand = asio::make_strand(io);
    auto logChan = std::make_shared<LogChan>(strand, kLogChanCapacity);
    auto errChan = std::make_shared<ErrChan>(strand, kErrChanCapacity);
    cancel::Context ctx = NewContext();
    Lines steps = i % 2 ? Lines{"exit:0"} : Lines{"out:x\\n", "exit:5"};
    asio::co_spawn(strand, ExecuteAndStream(ctx, Emit(ctx, steps), logChan, errChan),
                   asio::detached);
    asio::co_spawn(strand, Consume(logChan, errChan, &outs[i], {}), asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&io] { io.run(); });
  // Joining makes the workers' writes to `outs` visible here, so the results can be read without a
  // lock.
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kRuns; ++i) {
    EXPECT_EQ(outs[i].lines, i % 2 ? Lines{} : Lines{"x"}) << "run " << i;
    EXPECT_EQ(outs[i].error, i % 2 ? std::nullopt : std::optional<std::string>("exit status 5"))
        << "run " << i;
  }
}

// ---- the one entry ----

TEST(EndedByUs, TheRunnersCancelOrTheRunsCancelledContext) {
  // byUs holds when the kind is kCancelled or the context was cancelled. kCancelled with a live
  // context is the runner's own cancel; kOk with a cancelled context counts as ours too, even
  // though the child finished cleanly.
  struct Case {
    EndKind kind;
    bool contextCancelled;
    bool byUs;
  } cases[] = {
      {EndKind::kOk, false, false},          {EndKind::kOk, true, true},
      {EndKind::kExitStatus, false, false},  {EndKind::kExitStatus, true, true},
      {EndKind::kSignal, false, false},      {EndKind::kSignal, true, true},
      {EndKind::kCancelled, false, true},    {EndKind::kCancelled, true, true},
      {EndKind::kLineTooLong, false, false}, {EndKind::kStartFailed, false, false},
      {EndKind::kSystemError, true, true},
  };
  for (const Case& c : cases) {
    cancel::Context ctx = NewContext();
    if (c.contextCancelled) ctx.Cancel();
    RunEnd end;
    end.kind = c.kind;
    EXPECT_EQ(EndedByUs(end, ctx), c.byUs)
        << static_cast<int>(c.kind) << " " << c.contextCancelled;
  }
}

// Records what RunCommand tells its watcher.
struct Recorder final : RunWatcher {
  void OnStart() override { events.push_back("start"); }
  void OnEnd(const RunEnd& end) override {
    events.push_back("end");
    told = end;
  }
  // Keeps the order and number of the calls, so a second OnEnd would show as an extra "end";
  // `told` holds only the latest value.
  Lines events;
  std::optional<RunEnd> told;
};

// Either `end` or `thrown` is set, never both.
struct Entered {
  Lines lines;
  std::optional<RunEnd> end;
  std::exception_ptr thrown;
};

// Runs cmd through RunCommand on a one-thread context; `onLine` sees each line as it is
// taken and may throw; `onClose` runs when the queue reports its close (the child reaped).
Entered RunThroughEntry(Command cmd, RunWatcher* watcher, OnLine onLine = {},
                        std::function<void()> onClose = {}) {
  asio::io_context io;
  Entered out;
  // A coroutine lambda reads its captures from the closure object, not from the coroutine's frame,
  // so the closure must stay alive until the coroutine is done.
  LineTaker take = [&out, onLine, onClose](LogChan& lines) -> asio::awaitable<void> {
    while (auto line = co_await lines.Take()) {
      out.lines.push_back(*line);
      if (onLine) onLine(*line, out.lines.size() - 1);
    }
    // Skipped when onLine throws, since the exception leaves the coroutine from the loop.
    if (onClose) onClose();
  };
  asio::co_spawn(io, RunCommand(std::move(cmd), watcher, std::move(take)),
                 [&out](std::exception_ptr e, RunEnd end) {
                   out.thrown = e;
                   // After an exception asio passes a default-made RunEnd, which must not be
                   // mistaken for a result.
                   if (!e) out.end = std::move(end);
                 });
  io.run();
  return out;
}

TEST(RunCommand, TellsTheWatcherOnceAndReturnsTheSameEnd) {
  Recorder watcher;
  Entered out = RunThroughEntry(Emit(NewContext(), {"out:a\\nb\\n", "exit:2"}), &watcher);
  EXPECT_EQ(out.lines, (Lines{"a", "b"}));
  ASSERT_TRUE(out.end.has_value());
  EXPECT_EQ(out.end->kind, EndKind::kExitStatus);
  EXPECT_EQ(out.end->exitCode, 2);
  EXPECT_EQ(out.end->text, "exit status 2");
  EXPECT_FALSE(out.end->endedByUs);
  EXPECT_EQ(watcher.events, (Lines{"start", "end"}));
  ASSERT_TRUE(watcher.told.has_value());
  EXPECT_EQ(watcher.told->kind, out.end->kind);
  EXPECT_EQ(watcher.told->text, out.end->text);
  EXPECT_EQ(watcher.told->endedByUs, out.end->endedByUs);
  // Without a watcher the run is the same.
  Entered unwatched = RunThroughEntry(Emit(NewContext(), {"out:a\\n"}), nullptr);
  EXPECT_EQ(unwatched.lines, Lines{"a"});
  ASSERT_TRUE(unwatched.end.has_value());
  EXPECT_TRUE(unwatched.end->Ok());
}

TEST(RunCommand, WhoEndedTheRunIsSettledOnce) {
  // When the run's context is cancelled: never, before the start, while the child runs
  // (it is killed), or once the child has exited by itself and been reaped (a client that
  // went away while the last lines were written to it, say).
  enum class Cancel { kNever, kBeforeStart, kWhileRunning, kAfterTheReap };
  // `kind` tells how the child finished and `byUs` who is behind it, so a clean exit stays kOk
  // even when the context is cancelled after the reap. A run cancelled before the start tells the
  // watcher only "end", since no child was ever started.
  struct Case {
    std::string name;
    Lines steps;
    Cancel cancel;
    EndKind kind;
    bool byUs;
    Lines events;
  } cases[] = {
      {"clean", {"out:a\\n"}, Cancel::kNever, EndKind::kOk, false, {"start", "end"}},
      {"killed by us",
       {"out:a\\n", "sleep:30000"},
       Cancel::kWhileRunning,
       EndKind::kSignal,
       true,
       {"start", "end"}},
      {"killed by itself",
       {"out:a\\n", "raise:9"},
       Cancel::kNever,
       EndKind::kSignal,
       false,
       {"start", "end"}},
      {"failed by itself",
       {"out:a\\n", "exit:4"},
       Cancel::kNever,
       EndKind::kExitStatus,
       false,
       {"start", "end"}},
      {"cancelled after a clean exit",
       {"out:a\\n"},
       Cancel::kAfterTheReap,
       EndKind::kOk,
       true,
       {"start", "end"}},
      {"cancelled after a failed exit",
       {"exit:4"},
       Cancel::kAfterTheReap,
       EndKind::kExitStatus,
       true,
       {"start", "end"}},
      {"cancelled before the start",
       {"out:a\\n"},
       Cancel::kBeforeStart,
       EndKind::kCancelled,
       true,
       {"end"}},
  };
  for (const Case& c : cases) {
    cancel::Context ctx = NewContext();
    if (c.cancel == Cancel::kBeforeStart) ctx.Cancel();
    Recorder watcher;
    // The line callback serves kWhileRunning and the close callback kAfterTheReap. Each tests
    // c.cancel itself, so both can be passed for every row.
    Entered out = RunThroughEntry(
        Emit(ctx, c.steps), &watcher,
        [&](const std::string&, size_t) {
          if (c.cancel == Cancel::kWhileRunning) ctx.Cancel();
        },
        [&] {
          if (c.cancel == Cancel::kAfterTheReap) ctx.Cancel();
        });
    ASSERT_TRUE(out.end.has_value()) << c.name;
    EXPECT_EQ(out.end->kind, c.kind) << c.name;
    EXPECT_EQ(out.end->endedByUs, c.byUs) << c.name;
    EXPECT_EQ(watcher.events, c.events) << c.name;
    ASSERT_TRUE(watcher.told.has_value()) << c.name;
    EXPECT_EQ(watcher.told->endedByUs, c.byUs) << c.name;
  }
}

TEST(RunCommand, ATakerThatThrowsLeavesTheChildReapedAndTheWatcherTold) {
  Recorder watcher;
  Entered out = RunThroughEntry(
      Emit(NewContext(), {"out:a\\n", "sleep:30000"}), &watcher,
      [](const std::string&, size_t) { throw std::runtime_error("the client's socket broke"); });
  ASSERT_TRUE(out.thrown);
  EXPECT_THROW(std::rethrow_exception(out.thrown), std::runtime_error);
  EXPECT_EQ(watcher.events, (Lines{"start", "end"}));
  ASSERT_TRUE(watcher.told.has_value());
  // The context is never cancelled in this test: a throwing taker alone makes the run count as
  // cancelled, and by us.
  EXPECT_EQ(watcher.told->kind, EndKind::kCancelled);
  EXPECT_TRUE(watcher.told->endedByUs);
  EXPECT_EQ(testing::ChildrenInState('Z'), std::vector<int>{});
  EXPECT_EQ(testing::ChildrenInState('S'), std::vector<int>{});
}

TEST(ExecuteAndStream, RealListAndDiskCommandsRun) {
  for (const char* alias : {"ls_all", "sys_disk"}) {
    auto cmd = BuildCommand(NewContext(), alias, {});
    ASSERT_TRUE(cmd.has_value()) << alias;
    Outcome out = RunToEnd(std::move(*cmd));
    EXPECT_EQ(out.error, std::nullopt) << alias;
    ASSERT_FALSE(out.lines.empty()) << alias;
    // The prefix length matches the expected word: 6 characters for "total " and 10 for
    // "Filesystem". Only the start of the first line is compared, as the rest depends on the
    // machine.
    EXPECT_EQ(out.lines[0].substr(0, std::string(alias) == "ls_all" ? 6 : 10),
              std::string(alias) == "ls_all" ? "total " : "Filesystem")
        << alias;
  }
}

}  // namespace
}  // namespace tarnwick::executor
