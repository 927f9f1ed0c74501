/*
 * Starts the service binary, or runs it to its end, and reads from /proc what the kernel shows of
 * a process. StartHTTPService builds a Service and waits in WaitListening, which polls ListensOn;
 * that matches the inodes of listening sockets with the links in the process's fd directory. A
 * process may vanish during such a read, so the /proc readers report -1, false or whatever they
 * had gathered instead of an error.
 */
#include "support/service.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/eventually.h"

namespace tarnwick::testing {

namespace {

// The service's listen address; never inherited from the runner.
const std::string kAddressVariable = "Tailscale_Addr";

// The text of a /proc file, or what could be read of it. A process can end while its files
// are read, which fails the read (ESRCH); std::ifstream would throw from inside libstdc++ then.
std::string readProcFile(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Both the end of the file and a read error stop here, and the text gathered so far is kept.
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// "socket:[INODE]" for each socket listening on `port` in a /proc/net/tcp-style table.
void listeningSockets(const std::string& table, std::uint16_t port,
                      std::vector<std::string>& inodes) {
  std::istringstream lines(readProcFile(table));
  std::string line;
  std::getline(lines, line);  // column titles
  char wanted[8];
  // Ports stand in the table as four upper-case hex digits: 8084 becomes ":1F94". With the
  // terminator that takes 6 of the 8 bytes.
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    // Queue sizes and timer values are pairs joined by a colon, so each pair reads as one word and
    // the inode is the tenth. State 0A means listening.
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (state == "0A" && local.ends_with(wanted)) inodes.push_back("socket:[" + inode + "]");
  }
}

}  // namespace

ProcessStats StatsOf(pid_t pid) {
  ProcessStats stats;
  const std::string dir = "/proc/" + std::to_string(pid);
  if (DIR* fds = ::opendir((dir + "/fd").c_str())) {
    // From here 0 means an fd directory without entries, while -1 remains for one that could not
    // be opened.
    stats.fds = 0;
    while (dirent* e = ::readdir(fds)) stats.fds += e->d_name[0] != '.';
    ::closedir(fds);
  }
  std::istringstream status(readProcFile(dir + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) stats.threads = std::atoi(line.c_str() + 8);
    // A zombie has no VmRSS line, so its rssKiB stays -1. The offset 6 skips the label, and atol
    // skips the blanks and stops at the unit.
    if (line.starts_with("VmRSS:")) stats.rssKiB = std::atol(line.c_str() + 6);
  }
  return stats;
}

std::vector<std::string> ChildrenOf(pid_t parent) {
  std::vector<std::string> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = ::readdir(proc)) {
    const int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    const std::string text = readProcFile(std::string("/proc/") + entry->d_name + "/stat");
    // The name may itself hold parentheses, so it spans from the first '(' to the last ')': "71 (a
    // (b)) S 70" gives "71 S a (b)" for parent 70.
    const std::size_t open = text.find('('), close = text.rfind(')');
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

std::vector<std::string> DescriptorTargets(pid_t pid) {
  std::vector<std::string> targets;
  if (pid <= 0) return targets;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(dir.c_str());
  if (fds == nullptr) return targets;
  while (dirent* e = ::readdir(fds)) {
    char target[256];
    // "." and ".." are not links, so readlinkat fails on them and they drop out. It writes no
    // terminator, hence the explicit length; a target beyond 255 bytes is cut.
    const ssize_t n = ::readlinkat(::dirfd(fds), e->d_name, target, sizeof target - 1);
    if (n > 0) targets.emplace_back(target, n);
  }
  ::closedir(fds);
  return targets;
}

bool ListensOn(pid_t pid, std::uint16_t port) {
  if (pid <= 0) return false;
  // The tables list sockets of the whole network namespace, whoever owns them; only an inode that
  // is also among the descriptors of `pid` counts. A socket opened between the two reads can be
  // missed, so callers that wait have to poll.
  std::vector<std::string> inodes;
  listeningSockets("/proc/net/tcp", port, inodes);
  listeningSockets("/proc/net/tcp6", port, inodes);
  for (const std::string& target : DescriptorTargets(pid)) {
    for (const std::string& inode : inodes) {
      if (inode == target) return true;
    }
  }
  return false;
}

std::string Curl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/curl", "-sS", "--max-time", "30"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = RunProgram(argv);
  // A failure does not stop the test here; the caller still gets whatever output there was.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

// The command is put together inside the initializer because Subprocess needs it at construction.
// Wrapper {"w", "-a"} with args {"b"} gives w -a BINARY b. The wrapper must exec the binary: Pid()
// is then the service itself, which ListensOn and Stats rely on.
Service::Service(const Options& options)
    : Subprocess(
          [&] {
            std::vector<std::string> argv = options.wrapper;
            argv.push_back(kServiceBinary);
            argv.insert(argv.end(), options.args.begin(), options.args.end());
            return argv;
          }(),
          {.env = options.env,
           .unsetEnv = {kAddressVariable},
           .workingDirectory = kServiceDir,
           .in = options.in,
           .out = options.out,
           .err = Stream::kFile}) {}

bool Service::WaitListening(std::chrono::milliseconds bound) {
  // A dead service also ends the polling, so an early crash does not use up the bound; the second
  // Alive() then turns that case into false.
  return Eventually([&] { return !Alive() || ListensOn(Pid(), kServicePort); }, bound) &&
         Alive();
}

std::unique_ptr<Service> StartHTTPService(std::vector<std::string> env) {
  env.insert(env.begin(), kAddressVariable + "=127.0.0.1");  // a later entry replaces it
  auto service = std::make_unique<Service>(Service::Options{.env = env});
  EXPECT_TRUE(service->WaitListening()) << "the service does not listen on " << kServicePort
                                        << "; stderr:\n"
                                        << service->Err();
  return service;
}

RunResult RunService(const std::vector<std::string>& args, RunOptions options) {
  std::vector<std::string> argv = {kServiceBinary};
  argv.insert(argv.end(), args.begin(), args.end());
  // Added to the caller's own list, not put in its place. `options` is a copy, so the caller's
  // object stays as it was.
  options.unsetEnv.push_back(kAddressVariable);
  if (!options.workingDirectory) options.workingDirectory = kServiceDir;
  return RunProgram(argv, options);
}

}  // namespace tarnwick::testing
