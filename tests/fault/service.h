#pragma once

// The real binary as a child of the test, and what the kernel shows of it: its children,
// descriptors, threads and resident memory. Used by the fault tests to prove that after
// each hostile group the service is alive and back near where it started.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tarnwick::fault {

using namespace std::chrono_literals;

inline const std::string kBinary = TARNWICK_BINARY;
inline const std::string kSourceDir = TARNWICK_SOURCE_DIR;

// Polls `condition` until it holds or `bound` (a generous liveness bound) has passed.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds bound = 20s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// What /proc shows of one process.
struct ProcessStats {
  int fds = -1;
  int threads = -1;
  long rssKiB = -1;
};

// The text of a /proc file, or what could be read of it. A process can end while its files
// are read, which fails the read (ESRCH); std::ifstream would throw from inside libstdc++ then.
inline std::string ReadProcFile(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

inline ProcessStats StatsOf(pid_t pid) {
  ProcessStats stats;
  const std::string dir = "/proc/" + std::to_string(pid);
  if (DIR* fds = ::opendir((dir + "/fd").c_str())) {
    stats.fds = 0;
    while (dirent* e = ::readdir(fds)) stats.fds += e->d_name[0] != '.';
    ::closedir(fds);
  }
  std::istringstream status(ReadProcFile(dir + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) stats.threads = std::atoi(line.c_str() + 8);
    if (line.starts_with("VmRSS:")) stats.rssKiB = std::atol(line.c_str() + 6);
  }
  return stats;
}

// Children of `parent`, in any state (zombies included), as "pid state name" texts.
inline std::vector<std::string> ChildrenOf(pid_t parent) {
  std::vector<std::string> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = ::readdir(proc)) {
    int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    const std::string text = ReadProcFile(std::string("/proc/") + entry->d_name + "/stat");
    std::size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 1));
    char state = 0;
    int ppid = 0;
    fields >> state >> ppid;
    if (ppid == parent) {
      found.push_back(std::to_string(pid) + " " + state + " " +
                      text.substr(open + 1, close - open - 1));
    }
  }
  ::closedir(proc);
  return found;
}

// Moves `fd` above the standard descriptors. A runner may start the tests with one of them
// closed; a descriptor that lands there would be overwritten by the child's own set-up.
inline int AboveStandard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// The binary, started with posix_spawn in `cwd` (the source tree, where its templates
// are), stdin from /dev/null unless a pipe is asked for, stderr into a temporary file.
// Every signal starts at its default action, as under a service manager. The destructor
// kills and reaps it.
class Service {
 public:
  struct Options {
    std::vector<std::string> args;      // after argv[0]
    std::vector<std::string> extraEnv;  // NAME=VALUE
    bool pipeStdin = false;
    bool pipeStdout = false;
    bool closeStdout = false;  // start with descriptor 1 closed
  };

  explicit Service(const Options& options) {
    char name[] = "/tmp/tarnwick-fault-stderr-XXXXXX";
    errFile_ = AboveStandard(::mkostemp(name, O_CLOEXEC));
    ::unlink(name);
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (options.pipeStdin) {
      EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    }
    if (options.pipeStdout) {
      EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    }
    for (int* fd : {&in[0], &in[1], &out[0], &out[1]}) *fd = AboveStandard(*fd);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.pipeStdin) {
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (options.pipeStdout) {
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else if (options.closeStdout) {
      posix_spawn_file_actions_addclose(&actions, 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, errFile_, 2);
    posix_spawn_file_actions_addchdir_np(&actions, kSourceDir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argv = {kBinary};
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("Tailscale_Addr=")) env.emplace_back(*e);
    }
    env.insert(env.end(), options.extraEnv.begin(), options.extraEnv.end());
    std::vector<char*> args, envp;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, kBinary.c_str(), &actions, &attr, args.data(), envp.data()), 0);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (options.pipeStdin) {
      ::close(in[0]);
      in_ = in[1];
    }
    if (options.pipeStdout) {
      ::close(out[1]);
      out_ = out[0];
    }
  }

  ~Service() {
    Kill();
    CloseIn();
    CloseOut();
    ::close(errFile_);
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  pid_t Pid() const { return pid_; }
  int In() const { return in_; }
  int Out() const { return out_; }
  void CloseIn() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  void CloseOut() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

  // True while the process has not ended.
  bool Alive() {
    if (pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == pid_) pid_ = -1;
    return pid_ > 0;
  }
  // Waits (at most `bound`) for the end; the wait status, or -1 when it still runs.
  int WaitEnd(std::chrono::milliseconds bound = 20s) {
    if (!Eventually([&] { return !Alive(); }, bound)) return -1;
    return status_;
  }
  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
  }

  // Everything written to standard error so far.
  std::string Err() const {
    std::string text;
    char buf[4096];
    ssize_t n;
    off_t at = 0;
    while ((n = ::pread(errFile_, buf, sizeof buf, at)) > 0) {
      text.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return text;
  }

  ProcessStats Stats() const { return StatsOf(pid_); }
  std::vector<std::string> Children() const { return ChildrenOf(pid_); }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  int in_ = -1;
  int out_ = -1;
  int errFile_ = -1;
};

// A blocking loopback connection to `port`, or -1 (close-on-exec).
inline int ConnectLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether `pid` holds a TCP socket listening on IPv4 port `port`: the inodes of listening
// sockets in /proc/net/tcp matched against the process's descriptors. (Only reaching the
// port would also be satisfied by some other process listening there.)
inline bool ListensOn(pid_t pid, std::uint16_t port) {
  std::vector<std::string> inodes;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // column titles
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (state == "0A" && local.ends_with(wanted)) inodes.push_back("socket:[" + inode + "]");
  }
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(dir.c_str());
  if (fds == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(fds)) {
    char target[64];
    ssize_t n = ::readlinkat(::dirfd(fds), e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    for (const std::string& inode : inodes) found = found || inode == target;
  }
  ::closedir(fds);
  return found;
}

// The binary in HTTP mode on 127.0.0.1:8084, started and listening.
// `extraEnv` adds NAME=VALUE entries to its environment.
inline std::unique_ptr<Service> StartHTTPService(std::vector<std::string> extraEnv = {}) {
  extraEnv.insert(extraEnv.begin(), "Tailscale_Addr=127.0.0.1");
  auto service = std::make_unique<Service>(Service::Options{.args = {}, .extraEnv = extraEnv});
  bool up = Eventually([&] { return !service->Alive() || ListensOn(service->Pid(), 8084); });
  EXPECT_TRUE(up && service->Alive()) << "the service does not listen on 8084; stderr:\n"
                                      << service->Err();
  return service;
}

}  // namespace tarnwick::fault
