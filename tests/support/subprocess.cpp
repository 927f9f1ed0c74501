/*
 * Starts a child with posix_spawn and holds the test's ends of its standard streams. The
 * constructor opens the pipes or the temporary file, lists the child's set-up as spawn actions,
 * and keeps only the parent's ends. The waiting and killing methods share pid_ and status_:
 * whichever reaps the child stores its wait status and sets pid_ to -1, so later calls send no
 * signal. RunProgram drives one such child from a poll loop, then waits for its end under the same
 * deadline.
 */
#include "support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "support/eventually.h"

extern char** environ;

namespace tarnwick::testing {

namespace {

// Takes the error as an argument because posix_spawn returns its code instead of setting errno.
[[noreturn]] void fail(const std::string& what, int error) {
  throw std::runtime_error(what + ": " + std::strerror(error));
}

// Moves `fd` above the standard descriptors. A runner may start the tests with one of them
// closed; a descriptor that lands there would be overwritten by the child's own set-up (and
// a dup2 onto itself would leave it close-on-exec).
int aboveStandard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  // Picks the lowest free descriptor from 3 up: with 3 and 4 in use, fd 1 becomes 5. The copy is
  // close-on-exec, which a plain dup would not give.
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  // Saved first, as close may change errno.
  const int error = errno;
  ::close(fd);
  if (moved < 0) fail("fcntl", error);
  return moved;
}

// fds[0] is the read end, fds[1] the write end. Close-on-exec matters: a child that inherited the
// write end of its own standard input would never see that input end. It gets just the copies its
// dup2 actions make.
void makePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe2", errno);
  fds[0] = aboveStandard(fds[0]);
  fds[1] = aboveStandard(fds[1]);
}

// Leaves -1 behind, so a second close does nothing instead of hitting a file that has since been
// given the same number.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// An entry without '=' is all name, as find then returns npos.
std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// This process's environment without the names in `unset` or in `extra`, then `extra` (the
// last entry of a name): an entry given for the child replaces the inherited one instead of
// hiding behind it, as the first of two equal names is the one getenv finds.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra,
                                          const std::vector<std::string>& unset) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view name = nameOf(*e);
    const auto named = [&](const std::string& other) { return nameOf(other) == name; };
    // `unset` filters inherited entries only; a name that is also in `extra` still reaches the
    // child.
    if (std::ranges::find(unset, name) != unset.end()) continue;
    if (std::ranges::any_of(extra, named)) continue;
    env.emplace_back(*e);
  }
  // With A=1, B=2, A=3 the first A is skipped because a later entry has its name, leaving B=2,
  // A=3.
  for (auto e = extra.begin(); e != extra.end(); ++e) {
    const auto later = [&](const std::string& other) { return nameOf(other) == nameOf(*e); };
    if (std::none_of(e + 1, extra.end(), later)) env.push_back(*e);
  }
  return env;
}

}  // namespace

Subprocess::Subprocess(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty()) throw std::invalid_argument("Subprocess: empty argv");
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  // The destructor does not run when a constructor throws, so descriptors are closed by hand.
  // Slots not yet opened hold -1 and are skipped.
  const auto closeAll = [&] {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1], &errFile_}) closeFd(*fd);
  };
  try {
    if (options.in == Stream::kPipe) makePipe(in);
    if (options.out == Stream::kPipe) makePipe(out);
    if (options.err == Stream::kPipe) {
      makePipe(err);
    } else {
      // A writable array, since mkostemp fills in the X's. The file lives on without a name until
      // its last descriptor closes, so nothing is left to delete.
      char name[] = "/tmp/tarnwick-test-stderr-XXXXXX";
      errFile_ = ::mkostemp(name, O_CLOEXEC);
      if (errFile_ < 0) fail("mkostemp", errno);
      ::unlink(name);
      errFile_ = aboveStandard(errFile_);
    }
  } catch (...) {
    closeAll();
    throw;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.in == Stream::kPipe) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (options.out == Stream::kPipe) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  } else if (options.out == Stream::kClosed) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  // Actions run in the order they were added. Setting up 0 and 1 first cannot overwrite this
  // source, which aboveStandard keeps at 3 or higher.
  posix_spawn_file_actions_adddup2(&actions, options.err == Stream::kPipe ? err[1] : errFile_, 2);
  // The directory changes before the exec, so a relative argv[0] is resolved from the new
  // directory.
  if (options.workingDirectory) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory->c_str());
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Ignored signals and the signal mask survive an exec. A child that inherited a blocked SIGTERM
  // would not react to Stop.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // These arrays point into `argv` and `env`, which must outlive the spawn call; both end with a
  // null pointer.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env = childEnvironment(options.env, options.unsetEnv);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int rc = ::posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // While the parent held a write end of an output pipe, reading it would never reach the end.
  closeFd(in[0]);
  closeFd(out[1]);
  closeFd(err[1]);
  if (rc != 0) {
    pid_ = -1;
    closeAll();
    fail("spawn " + argv[0], rc);
  }
  in_ = in[1];
  out_ = out[0];
  errPipe_ = err[0];
}

Subprocess::~Subprocess() {
  Kill();
  CloseIn();
  CloseOut();
  CloseErrPipe();
  closeFd(errFile_);
}

void Subprocess::CloseIn() { closeFd(in_); }
void Subprocess::CloseOut() { closeFd(out_); }
void Subprocess::CloseErrPipe() { closeFd(errPipe_); }

// Reads byte by byte so that nothing after the line feed is lost to the next read. A blank line
// gives "\n"; an empty string means that no byte came.
std::string Subprocess::ReadLine() {
  std::string line;
  char c;
  while (out_ >= 0 && ::read(out_, &c, 1) == 1) {
    line += c;
    if (c == '\n') break;
  }
  return line;
}

std::string Subprocess::ReadOutToEnd() {
  std::string all;
  char buf[4096];
  for (ssize_t n; out_ >= 0 && (n = ::read(out_, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    all.append(buf, static_cast<std::size_t>(n));
  }
  return all;
}

// The child's descriptor 2 shares its file position with errFile_, so a plain read would move the
// place where the child writes next. pread leaves it alone.
std::string Subprocess::Err() const {
  std::string text;
  char buf[4096];
  ssize_t n;
  off_t at = 0;
  while (errFile_ >= 0 && (n = ::pread(errFile_, buf, sizeof buf, at)) > 0) {
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

// Once reaped, the pid may go to another process, so it is forgotten at once.
bool Subprocess::Alive() {
  if (pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == pid_) pid_ = -1;
  return pid_ > 0;
}

// The result is a raw wait status, not an exit code: on Linux, exit code 3 comes back as 768.
int Subprocess::WaitEnd(std::chrono::milliseconds bound) {
  if (!Eventually([&] { return !Alive(); }, bound)) return -1;
  return status_;
}

int Subprocess::Stop(std::chrono::milliseconds bound) {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    if (WaitEnd(bound) == -1) Kill();
  }
  return status_;
}

int Subprocess::Kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    // Waits without a limit, retrying when a signal interrupts the call.
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  return status_;
}

RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  Subprocess child(argv, {.env = options.env,
                          .unsetEnv = options.unsetEnv,
                          .workingDirectory = options.workingDirectory,
                          .in = Subprocess::Stream::kPipe,
                          .out = Subprocess::Stream::kPipe,
                          .err = Subprocess::Stream::kPipe});
  RunResult result;
  std::size_t written = 0;
  // An empty input ends at once. Otherwise writes must not block, as poll reports some room, not
  // room for all the rest.
  if (options.input.empty()) {
    child.CloseIn();
  } else {
    ::fcntl(child.In(), F_SETFL, O_NONBLOCK);
  }
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                  std::chrono::steady_clock::now());
  };
  char buf[65536];
  // Serving all pipes in one loop avoids a deadlock where the child waits on a full output pipe
  // while the parent waits on a full input pipe.
  while (child.Out() >= 0 || child.ErrPipe() >= 0) {
    if (left().count() <= 0) {
      result.timedOut = true;
      child.Kill();
      break;
    }
    // poll skips negative descriptors and clears their revents, so closed streams can keep their
    // places.
    pollfd fds[3] = {{child.Out(), POLLIN, 0}, {child.ErrPipe(), POLLIN, 0}, {child.In(), POLLOUT, 0}};
    if (::poll(fds, 3, static_cast<int>(left().count())) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0 && child.In() >= 0) {
      const ssize_t n =
          ::write(child.In(), options.input.data() + written, options.input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) written = options.input.size();
      if (written == options.input.size()) child.CloseIn();
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up may come without POLLIN, so any event leads to a read, and a read of 0 closes
      // the stream.
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        i == 0 ? child.CloseOut() : child.CloseErrPipe();
      }
    }
  }
  child.CloseIn();
  // Both outputs are closed; a child that closed them early still gets the rest of the time.
  if (!result.timedOut && child.WaitEnd(std::max(left(), std::chrono::milliseconds(0))) == -1) {
    result.timedOut = true;
  }
  // After a successful wait this just returns the stored status; after a time-out it reaps the
  // child.
  const int status = child.Kill();
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace tarnwick::testing
