#include "process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <utility>

// glibc 2.36 declares these without extern "C".
extern "C" {
#include <sys/pidfd.h>
}

extern char** environ;

namespace tarnwick::process {

namespace asio = boost::asio;

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() { return std::exchange(fd_, -1); }

void UniqueFd::reset(int fd) {
  // close() is not retried on EINTR: on Linux the descriptor is gone either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

// "No such file" -> "no such file"; an acronym such as "RPC ..." keeps its case.
std::string LowerFirst(std::string text) {
  if (!text.empty() && (text.size() == 1 || !std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace

std::string ErrnoText(int err) { return LowerFirst(std::strerror(err)); }

namespace {

// Moves a descriptor above 0, 1 and 2 (close-on-exec kept), so that the child's dup2 onto
// its standard descriptors never lands on the source itself, which would leave the
// close-on-exec flag set. Happens only when the service runs with a standard
// descriptor closed.
bool MoveAboveStdio(UniqueFd& fd) {
  if (fd.get() > 2) return true;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  fd.reset(moved);
  return true;
}

// Signal names as the system's strsignal words go, lower-cased, for the common ones.
const char* SignalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    case SIGSTKFLT:
      return "stack fault";
    case SIGCHLD:
      return "child exited";
    case SIGCONT:
      return "continued";
    case SIGSTOP:
      return "stopped (signal)";
    case SIGTSTP:
      return "stopped";
    case SIGTTIN:
      return "stopped (tty input)";
    case SIGTTOU:
      return "stopped (tty output)";
    case SIGURG:
      return "urgent I/O condition";
    case SIGXCPU:
      return "CPU time limit exceeded";
    case SIGXFSZ:
      return "file size limit exceeded";
    case SIGVTALRM:
      return "virtual timer expired";
    case SIGPROF:
      return "profiling timer expired";
    case SIGWINCH:
      return "window changed";
    case SIGIO:
      return "I/O possible";
    case SIGPWR:
      return "power failure";
    case SIGSYS:
      return "bad system call";
    default:
      return nullptr;
  }
}

// Whether the child behind pidfd has exited, without reaping it.
bool HasExited(int pidfd) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  return ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid != 0;
}

// Releases the spawn attribute objects on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
};

}  // namespace

std::expected<Pipe, std::string> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected("pipe: " + ErrnoText(errno));
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (!MoveAboveStdio(pipe.read) || !MoveAboveStdio(pipe.write)) {
    return std::unexpected("pipe: " + ErrnoText(errno));
  }
  return pipe;
}

std::string ExitStatus::Describe() const {
  if (!signaled) return code == 0 ? std::string() : "exit status " + std::to_string(code);
  return "signal: " + SignalText();
}

std::string ExitStatus::SignalText() const {
  if (const char* name = SignalName(code)) return name;
  if (code < SIGRTMIN) {
    if (const char* text = ::strsignal(code)) return LowerFirst(text);
  }
  return "signal " + std::to_string(code);
}

std::expected<Child, std::string> Child::Spawn(const std::string& path,
                                               const std::vector<std::string>& argv, int outFd) {
  UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devNull || !MoveAboveStdio(devNull)) {
    return std::unexpected("open /dev/null: " + ErrnoText(errno));
  }
  UniqueFd outCopy;
  if (outFd <= 2) {
    outCopy.reset(::fcntl(outFd, F_DUPFD_CLOEXEC, 3));
    if (!outCopy) return std::unexpected("fork/exec " + path + ": " + ErrnoText(errno));
    outFd = outCopy.get();
  }

  SpawnSetup setup;
  int rc = posix_spawn_file_actions_adddup2(&setup.actions, devNull.get(), 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, outFd, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, outFd, 2);
  // Asio and other libraries leave descriptors inheritable; the child gets 0, 1, 2 only.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  // Ignored signals (SIGPIPE in particular) and the blocked mask survive exec; the child
  // must start with every signal at its default action and nothing blocked.
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &none);
  // A group of its own, so that a kill reaches whatever the child starts in turn.
  if (rc == 0) rc = posix_spawnattr_setpgroup(&setup.attr, 0);
  if (rc == 0)
    rc = posix_spawnattr_setflags(
        &setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  if (rc != 0) return std::unexpected("fork/exec " + path + ": " + ErrnoText(rc));

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn, not posix_spawnp: the path is used exactly, never searched for.
  rc = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, args.data(), environ);
  if (rc != 0) return std::unexpected("fork/exec " + path + ": " + ErrnoText(rc));

  UniqueFd pidfd(::pidfd_open(pid, 0));
  if (!pidfd) {
    int err = errno;
    // Still our unreaped child, so its pid cannot have been reused yet.
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected("pidfd_open: " + ErrnoText(err));
  }
  return Child(pid, std::move(pidfd));
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      lock_(std::move(other.lock_)),
      reaped_(std::exchange(other.reaped_, true)) {}

Child::~Child() {
  if (!pidfd_ || reaped_) return;
  Kill();
  (void)Reap();
}

bool Child::Kill() const noexcept {
  if (!lock_) return false;
  std::lock_guard<std::mutex> held(*lock_);
  if (reaped_) return false;
  const bool delivered = ::pidfd_send_signal(pidfd_.get(), SIGKILL, nullptr, 0) == 0;
  ::kill(-pid_, SIGKILL);
  return delivered;
}

void Child::KillGroup() const noexcept {
  if (!lock_) return;
  std::lock_guard<std::mutex> held(*lock_);
  if (!reaped_) ::kill(-pid_, SIGKILL);
}

std::expected<ExitStatus, std::string> Child::Reap() {
  if (reaped_ || !lock_) return std::unexpected(std::string("waitid: ") + ErrnoText(ECHILD));
  // Learn of the exit first, without reaping and without the lock, so a Kill() from
  // another thread is never held up by the wait.
  while (!HasExited(pidfd_.get())) {
    pollfd exited{.fd = pidfd_.get(), .events = POLLIN, .revents = 0};
    if (::poll(&exited, 1, -1) < 0 && errno != EINTR) break;
  }
  std::lock_guard<std::mutex> held(*lock_);
  // The leader is still unreaped here, so the group id is still ours to signal.
  ::kill(-pid_, SIGKILL);
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // The pidfd was left non-blocking and the child has not exited yet.
      pollfd exited{.fd = pidfd_.get(), .events = POLLIN, .revents = 0};
      ::poll(&exited, 1, -1);
      continue;
    }
    int err = errno;
    reaped_ = (err == ECHILD);
    return std::unexpected("waitid: " + ErrnoText(err));
  }
  reaped_ = true;
  if (info.si_code == CLD_EXITED) return ExitStatus{.signaled = false, .code = info.si_status};
  return ExitStatus{.signaled = true, .code = info.si_status};
}

asio::awaitable<std::expected<ExitStatus, std::string>> Child::Wait() {
  try {
    co_await WaitExited();
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return std::unexpected("wait: " + e.code().message());
  }
  co_return Reap();
}

asio::awaitable<void> Child::WaitExited() {
  auto executor = co_await asio::this_coro::executor;
  const int pidfd = pidfd_.get();
  // A wake-up is only a hint: the reactor may report readiness that belonged to an earlier
  // descriptor with the same number, so the exit is always confirmed before returning.
  while (!HasExited(pidfd)) {
    // Asio only watches the pidfd (readable once the child has exited); the descriptor
    // stays ours and is taken back on every way out of this scope.
    asio::posix::stream_descriptor watch(executor, pidfd);
    struct TakeBack {
      asio::posix::stream_descriptor& d;
      ~TakeBack() { d.release(); }
    } takeBack{watch};
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [&watch, pidfd](auto handler) {
          watch.async_wait(asio::posix::stream_descriptor::wait_read, std::move(handler));
          // The pidfd is watched edge-triggered and a wait does not look first: when the
          // child had exited before the wait was queued, another thread's reactor may
          // already have taken the one edge. Checking after queueing closes that gap.
          if (HasExited(pidfd)) watch.cancel();
        },
        token);
    if (ec) {
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
      }
      if (ec != asio::error::operation_aborted) {
        throw boost::system::system_error(ec, "wait");
      }
    }
  }
}

}  // namespace tarnwick::process
