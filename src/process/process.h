#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarnwick::process {

// Owns one file descriptor and closes it exactly once. Move-only; -1 means empty.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// "Reason" of a system error: strerror(err) with its first letter in lower case, as in
// "no such file or directory".
std::string ErrnoText(int err);

// A pipe whose two ends are close-on-exec and numbered above 2.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
// Fails with "pipe: REASON".
std::expected<Pipe, std::string> MakePipe();

// How a reaped child ended.
struct ExitStatus {
  bool signaled = false;  // killed by signal `code`; otherwise exited with status `code`
  int code = 0;

  bool Success() const { return !signaled && code == 0; }
  // "exit status N" or "signal: NAME" ("killed", "terminated", ...); "" on success.
  std::string Describe() const;
  // The NAME of "signal: NAME", for a child killed by a signal.
  std::string SignalText() const;
};

// A started child process, the leader of a process group of its own. Owns the child's pidfd
// and reaps the child exactly once: by Wait()/Reap(), or, if neither did, by the destructor,
// which first kills the child and its group. So no child is ever left a zombie. Signals
// reach the child through the pidfd and its group only while the child is not reaped: its
// pid, and so the group's id, cannot be recycled before that. Move-only.
//
// Threading: Kill() may be called from any thread while the Child exists and is not
// being moved; everything else from the owner's thread.
class Child {
 public:
  // Starts `path` (exact, no PATH search, no shell) with argv (argv[0] included):
  // stdin from /dev/null, stdout and stderr onto outFd, no other descriptor (the child
  // holds 0, 1, 2 only), every catchable signal at its default action, empty signal
  // mask, environment and working directory inherited, in a new process group led by
  // the child.
  // Fails with "fork/exec PATH: REASON", or "open /dev/null: REASON" /
  // "pidfd_open: REASON" (then no child is left behind).
  static std::expected<Child, std::string> Spawn(const std::string& path,
                                                 const std::vector<std::string>& argv, int outFd);

  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t Pid() const { return pid_; }

  // Sends SIGKILL through the pidfd and to the child's process group. True when the
  // signal reached the child (also one that has exited but is not yet reaped); false once
  // reaped, when nothing is sent at all.
  bool Kill() const noexcept;

  // Sends SIGKILL to the child's process group only (what is left of it once the child has
  // exited); nothing once the child is reaped.
  void KillGroup() const noexcept;

  // Waits on the current coroutine's executor until the child has exited, without reaping
  // it.
  boost::asio::awaitable<void> WaitExited();

  // Waits on the current coroutine's executor until the child has exited, kills what is
  // left of its process group, then reaps it.
  boost::asio::awaitable<std::expected<ExitStatus, std::string>> Wait();

  // Blocks until the child has exited, kills what is left of its process group, then
  // reaps it.
  std::expected<ExitStatus, std::string> Reap();

  bool Reaped() const { return reaped_; }

 private:
  Child(pid_t pid, UniqueFd pidfd)
      : pid_(pid), pidfd_(std::move(pidfd)), lock_(std::make_unique<std::mutex>()) {}

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  // Held while signalling and while reaping, so a kill from another thread never lands
  // after the reap, when the group's id may already belong to someone else.
  std::unique_ptr<std::mutex> lock_;
  bool reaped_ = false;
};

}  // namespace tarnwick::process
