#pragma once

// The service binary as a child of the test, and what the kernel shows of it: whether it
// listens, its children, descriptors, threads and resident memory.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace tarnwick::testing {

inline const std::string kServiceBinary = TARNWICK_BINARY;
// Where the service is started: the source tree, where its templates are.
inline const std::string kServiceDir = TARNWICK_SOURCE_DIR;
// The port the service listens on in HTTP mode; fixed, so such tests run one at a time.
inline constexpr std::uint16_t kServicePort = 8084;

// What /proc shows of one process.
struct ProcessStats {
  int fds = -1;
  int threads = -1;
  long rssKiB = -1;
};

ProcessStats StatsOf(pid_t pid);
// Children of `parent`, in any state (zombies included), as "pid state name" texts.
std::vector<std::string> ChildrenOf(pid_t parent);
// Whether `pid` holds a TCP socket listening on `port` (IPv4 or IPv6, any address). Only
// reaching the port would also be satisfied by some other process listening there.
bool ListensOn(pid_t pid, std::uint16_t port);
// What each open descriptor of `pid` points at, as /proc/PID/fd shows it ("socket:[INODE]",
// "anon_inode:[io_uring]", a path); empty when the process is gone.
std::vector<std::string> DescriptorTargets(pid_t pid);

// GET /api/whitelist's body: the argument policy of the compiled-in whitelist.
inline const std::string kWhitelistDocument =
    R"({"ls_all":{"allow_args":false},"ping":{"allow_args":true,"arg_pattern":"^[a-zA-Z0-9.-]+$"},"sys_disk":{"allow_args":false}})"
    "\n";

// curl -sS --max-time 30 with `args`; its standard output. A failed curl fails the test.
std::string Curl(const std::vector<std::string>& args);

// The binary started in kServiceDir with `args`, its environment this process's one without
// Tailscale_Addr (so the runner's own never leaks in) plus `env`, standard error in a file
// that Err() reads. The destructor kills and reaps it; Stop() ends it with SIGTERM.
class Service : public Subprocess {
 public:
  struct Options {
    std::vector<std::string> args = {};  // after argv[0]
    std::vector<std::string> env = {};   // NAME=VALUE
    Stream in = Stream::kNull;      // kNull or kPipe
    Stream out = Stream::kNull;     // kNull, kPipe or kClosed
    // A program and its arguments that run the binary (it execs it, keeping the process).
    std::vector<std::string> wrapper = {};
  };
  explicit Service(const Options& options);

  // Waits until the service listens on kServicePort; false once it has ended or `bound`
  // has passed.
  bool WaitListening(std::chrono::milliseconds bound = std::chrono::seconds(20));

  ProcessStats Stats() const { return StatsOf(Pid()); }
  std::vector<std::string> Children() const { return ChildrenOf(Pid()); }
};

// The binary in HTTP mode on 127.0.0.1:8084 (unless `env` names another Tailscale_Addr),
// started and listening; fails the current test with its standard error when it does not
// come up.
std::unique_ptr<Service> StartHTTPService(std::vector<std::string> env = {});

// Runs the binary with `args` to its end, in the same directory and with the same
// environment rules as Service (`options.env` added).
RunResult RunService(const std::vector<std::string>& args, RunOptions options = {});

}  // namespace tarnwick::testing
