/*
 * Checks descriptor ownership, pipe creation, the texts for statuses and errno values, and the
 * handling of child processes. Most outcomes are confirmed with the kernel through fcntl, kill,
 * waitid or /proc, not only through the objects' own answers. Each child test spawns the emit
 * fixture on the write end of a fresh pipe and ends it another way: by destruction, by awaiting
 * Wait, or by Kill and Reap after it has already exited.
 */
#include "process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <string>
#include <vector>

#include "process/children.h"

namespace tarnwick::process {
namespace {

const std::string kEmit = std::string(TARNWICK_FIXTURE_DIR) + "/emit";

// F_GETFD fails on a number that is not open. It tells about the number only, so a later open that
// reuses it makes this true again.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceAndMovesOwnership) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd first(raw);
    UniqueFd second(std::move(first));
    EXPECT_EQ(first.get(), -1);
    EXPECT_EQ(second.get(), raw);
    UniqueFd third;
    third = std::move(second);
    // Two moves have passed the descriptor on to `third`; had a moved-from owner closed it, this
    // would fail. The only close is due when the scope ends.
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));
  // open takes the lowest free number, which may be `raw` again, so the check that `raw` is closed
  // has to come before this line.
  int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    UniqueFd owner(kept);
    EXPECT_EQ(owner.release(), kept);
  }
  EXPECT_TRUE(IsOpen(kept));
  ::close(kept);
}

TEST(MakePipe, EndsAreCloseOnExecAndAboveStdio) {
  auto pipe = MakePipe();
  ASSERT_TRUE(pipe.has_value()) << pipe.error();
  for (int fd : {pipe->read.get(), pipe->write.get()}) {
    EXPECT_GT(fd, 2);
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  }
}

TEST(ExitStatus, DescribesLikeTheSystem) {
  // Code 0 without a signal expects an empty text. SIGRTMIN is a run-time value in glibc, so the
  // last row builds its number instead of spelling it out.
  const struct {
    ExitStatus status;
    std::string text;
  } cases[] = {
      {{false, 0}, ""},
      {{false, 1}, "exit status 1"},
      {{false, 2}, "exit status 2"},
      {{false, 255}, "exit status 255"},
      {{true, SIGKILL}, "signal: killed"},
      {{true, SIGTERM}, "signal: terminated"},
      {{true, SIGSEGV}, "signal: segmentation fault"},
      {{true, SIGABRT}, "signal: aborted"},
      {{true, SIGINT}, "signal: interrupt"},
      {{true, SIGHUP}, "signal: hangup"},
      {{true, SIGPIPE}, "signal: broken pipe"},
      {{true, SIGXCPU}, "signal: CPU time limit exceeded"},
      {{true, SIGSYS}, "signal: bad system call"},
      {{true, SIGRTMIN + 1}, "signal: signal " + std::to_string(SIGRTMIN + 1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.Describe(), c.text) << c.status.signaled << " " << c.status.code;
  }
}

TEST(ErrnoText, LowerCasesTheFirstLetterOnly) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(ENOEXEC), "exec format error");
}

TEST(Child, DestroyingALiveChildKillsAndReapsIt) {
  auto pipe = MakePipe();
  ASSERT_TRUE(pipe.has_value());
  pid_t pid = -1;
  {
    auto child = Child::Spawn(kEmit, {kEmit, "sleep:30000"}, pipe->write.get());
    ASSERT_TRUE(child.has_value()) << child.error();
    pid = child->Pid();
    Child moved(std::move(*child));  // the moved-from owner must not reap or kill
  }
  EXPECT_EQ(::kill(pid, 0), -1);  // no such process any more, not even a zombie
  EXPECT_EQ(errno, ESRCH);
}

TEST(Child, WaitReportsTheStatusAndKillAfterTheReapReachesNothing) {
  auto pipe = MakePipe();
  ASSERT_TRUE(pipe.has_value());
  auto child = Child::Spawn(kEmit, {kEmit, "exit:3"}, pipe->write.get());
  ASSERT_TRUE(child.has_value()) << child.error();
  boost::asio::io_context io;
  // Starts as an error, so a Wait that never completes fails the assertion after run() instead of
  // passing as a status.
  std::expected<ExitStatus, std::string> status = std::unexpected("not waited");
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { status = co_await child->Wait(); },
      boost::asio::detached);
  io.run();
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(status->Describe(), "exit status 3");
  EXPECT_TRUE(child->Reaped());
  EXPECT_FALSE(child->Kill());
  EXPECT_EQ(testing::ChildrenInState('Z'), std::vector<int>{});
}

TEST(Child, KillReachesAnExitedButUnreapedChild) {
  auto pipe = MakePipe();
  ASSERT_TRUE(pipe.has_value());
  auto child = Child::Spawn(kEmit, {kEmit}, pipe->write.get());
  ASSERT_TRUE(child.has_value()) << child.error();
  siginfo_t info = {};
  // WNOWAIT waits for the exit but leaves the zombie, so the pid stays taken: Kill still finds it,
  // and Reap still gets the original exit status.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child->Pid()), &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(child->Kill());
  auto status = child->Reap();
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_TRUE(status->Success());
}

}  // namespace
}  // namespace tarnwick::process
