// The real binary in HTTP mode on port 8084: start-up, listen address, fatal failures, and
// streaming as curl sees it. These tests share the fixed port, so they run under a lock.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/log_lines.h"
#include "support/subprocess.h"

extern char** environ;

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::LogMessages;

const std::string kBinary = TARNWICK_BINARY;
const std::string kSourceDir = TARNWICK_SOURCE_DIR;
const std::string kDocument =
    R"({"ls_all":{"allow_args":false},"ping":{"allow_args":true,"arg_pattern":"^[a-zA-Z0-9.-]+$"},"sys_disk":{"allow_args":false}})"
    "\n";

// The environment of this process without Tailscale_Addr, plus `extra`.
std::vector<std::string> Environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("Tailscale_Addr=")) continue;
    env.emplace_back(*e);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// A child process started with posix_spawn; stdout (when `captureOut`) on a pipe, stderr
// in a temporary file. The destructor kills and reaps it.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::string& cwd, bool captureOut = false) {
    char name[] = "/tmp/tarnwick-e2e-stderr-XXXXXX";
    errFile_ = ::mkostemp(name, O_CLOEXEC);
    ::unlink(name);
    int out[2] = {-1, -1};
    if (captureOut) EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (captureOut) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errFile_, 2);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data()),
              0);
    posix_spawn_file_actions_destroy(&actions);
    if (captureOut) {
      ::close(out[1]);
      out_ = out[0];
    }
  }
  ~Process() {
    Kill();
    if (out_ >= 0) ::close(out_);
    ::close(errFile_);
  }

  // Kills (if still running) and reaps; returns the wait status.
  int Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
    return status_;
  }
  // True when the child has ended by itself.
  bool Exited() {
    if (pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == pid_) pid_ = -1;
    return pid_ < 0;
  }
  // Reads stdout up to and including the next line feed; empty at the end.
  std::string ReadLine() {
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1) {
      line += c;
      if (c == '\n') break;
    }
    return line;
  }
  std::string ReadOutToEnd() {
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out_, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    return all;
  }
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

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  int out_ = -1;
  int errFile_ = -1;
};

bool CanConnect(int family, const char* address) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok;
  if (family == AF_INET) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(8084);
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  } else {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(8084);
    ::inet_pton(AF_INET6, address, &sa.sin6_addr);
    ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ::close(fd);
  return ok;
}

// Waits (bounded) until the service accepts connections at `address`.
bool WaitListening(Process& service, int family, const char* address) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (service.Exited()) return false;
    if (CanConnect(family, address)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string Curl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/curl", "-sS", "--max-time", "30"};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::RunResult r = testing::RunProgram(argv);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

TEST(E2EHttp, ServesOnAllAddressesAndStreamsLinesAsTheyArePrinted) {
  Process service({kBinary}, Environment({}), kSourceDir);
  ASSERT_TRUE(WaitListening(service, AF_INET, "127.0.0.1")) << service.Err();

  EXPECT_EQ(Curl({"http://127.0.0.1:8084/api/whitelist"}), kDocument);
  EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code} %{content_type}",
                  "http://127.0.0.1:8084/dashboard/whitelist"}),
            "200 text/html; charset=utf-8");

  // ping -c 4 takes about three seconds; its first line comes at once.
  Process curl({"/usr/bin/curl", "-sS", "-N", "--max-time", "60", "-X", "POST", "--data",
                R"({"alias":"ping","args":["127.0.0.1"]})", "http://127.0.0.1:8084/api/run"},
               Environment({}), kSourceDir, true);
  const std::string first = curl.ReadLine();
  const auto firstAt = std::chrono::steady_clock::now();
  const std::string rest = curl.ReadOutToEnd();
  const auto endAt = std::chrono::steady_clock::now();
  EXPECT_EQ(first.rfind("PING 127.0.0.1 (127.0.0.1)", 0), 0u) << first;
  EXPECT_GE(endAt - firstAt, 1500ms) << "the first line came with the rest";
  EXPECT_NE(rest.find("4 packets transmitted, 4 received"), std::string::npos) << rest;
  EXPECT_EQ(rest.find("[ERROR]"), std::string::npos) << rest;

  EXPECT_EQ(LogMessages(service.Err()),
            "Starting listen server on 8084...\n"
            "Warning: listening on every address with no access tokens: anyone who reaches port "
            "8084 can run the whitelisted commands (set TARNWICK_TOKENS_FILE, or Tailscale_Addr "
            "to a private address)\n");
}

TEST(E2EHttp, ABracketedIPv6HostListensThereOnly) {
  Process service({kBinary}, Environment({"Tailscale_Addr=[::1]"}), kSourceDir);
  ASSERT_TRUE(WaitListening(service, AF_INET6, "::1")) << service.Err();
  EXPECT_EQ(Curl({"-g", "http://[::1]:8084/api/whitelist"}), kDocument);
  EXPECT_FALSE(CanConnect(AF_INET, "127.0.0.1"));
}

TEST(E2EHttp, ListenFailuresEndTheProcessWithTheFatalLine) {
  // Port 8084 held by someone else.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(8084);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  struct Case {
    std::vector<std::string> env;
    std::string cause;  // a part of the listening failure's text
  } cases[] = {
      {{}, "already in use"},
      {{"Tailscale_Addr=192.0.2.10:9000"}, "192.0.2.10:9000:8084"},
      {{"Tailscale_Addr=::1"}, "::1:8084"},
  };
  for (const auto& [extra, cause] : cases) {
    testing::RunOptions options;
    options.env = extra;
    options.workingDirectory = kSourceDir;
    // RunProgram adds to the inherited environment; none of these tests sets the variable.
    testing::RunResult r = testing::RunProgram({kBinary}, options);
    const std::string where = extra.empty() ? "port taken" : extra[0];
    EXPECT_EQ(r.exitCode, 1) << where;
    EXPECT_EQ(r.out, "") << where;
    const std::string messages = LogMessages(r.err);
    EXPECT_EQ(messages.rfind("Starting listen server on 8084...\nServer failed to start: ", 0), 0u)
        << where << "\n"
        << messages;
    EXPECT_EQ(std::count(messages.begin(), messages.end(), '\n'), 2) << where << messages;
    EXPECT_NE(messages.find(cause), std::string::npos) << where << messages;
  }
  ::close(holder);
}

}  // namespace
}  // namespace tarnwick
