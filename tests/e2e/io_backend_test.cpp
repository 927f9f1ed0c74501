// The real binary in HTTP mode on io_uring, and on epoll where io_uring cannot be set up
// (here a seccomp filter refuses io_uring_setup, as container runtimes and hardened units
// do): the same answers either way, and the log differs only by the one line that says the
// service fell back, and why.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "support/log_lines.h"
#include "support/service.h"
#include "support/subprocess.h"

namespace tarnwick {
namespace {

using testing::LogMessages;
using testing::Service;

const std::string kNoIoUring = std::string(TARNWICK_FIXTURE_DIR) + "/no_io_uring";
const std::string kDocument =
    R"({"ls_all":{"allow_args":false},"ping":{"allow_args":true,"arg_pattern":"^[a-zA-Z0-9.-]+$"},"sys_disk":{"allow_args":false}})"
    "\n";

// How many io_uring instances the process holds open.
int RingsOf(pid_t pid) {
  int rings = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    char target[256];
    const std::string link = dir + "/" + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, n) == "anon_inode:[io_uring]") ++rings;
  }
  ::closedir(d);
  return rings;
}

std::string Curl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/curl", "-sS", "--max-time", "30"};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::RunResult r = testing::RunProgram(argv);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

// Sends `requests` in one write on a new connection and reads until the server closes it
// (the last request asks it to) or 20 s pass.
std::string Pipelined(const std::string& requests) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(testing::kServicePort);
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(requests.size())) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, n);
    }
  }
  ::close(fd);
  return got;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

struct Backend {
  const char* name;
  bool refuseIoUring;
};

class E2EIoBackend : public ::testing::TestWithParam<Backend> {};

TEST_P(E2EIoBackend, ServesTheSameAnswersAndLogsOnlyTheFallBack) {
  const bool refused = GetParam().refuseIoUring;
  Service service({.env = {"Tailscale_Addr=127.0.0.1"},
                   .wrapper = refused ? std::vector<std::string>{kNoIoUring}
                                      : std::vector<std::string>{}});
  ASSERT_TRUE(service.WaitListening()) << service.Err();
  if (refused) {
    EXPECT_EQ(RingsOf(service.Pid()), 0);
  } else {
    EXPECT_GT(RingsOf(service.Pid()), 0) << "this machine's kernel offers io_uring";
  }

  EXPECT_EQ(Curl({"http://127.0.0.1:8084/api/whitelist"}), kDocument);
  EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1:8084/nowhere"}),
            "404");
  const std::string disk = Curl({"-X", "POST", "--data", R"({"alias":"sys_disk"})",
                                 "http://127.0.0.1:8084/api/run"});
  EXPECT_EQ(disk.rfind("Filesystem", 0), 0u) << disk;
  EXPECT_EQ(disk.find("[ERROR]"), std::string::npos) << disk;

  // Three requests in one write, the last asking to close: three answers, in order.
  const std::string get = "GET /api/whitelist HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string answers = Pipelined(
      get + get + "GET /api/whitelist HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Count(answers, "HTTP/1.1 200 OK\r\n"), 3u) << answers;
  EXPECT_EQ(Count(answers, "\r\n\r\n" + kDocument), 3u) << answers;

  service.Stop();
  const std::string fallBack =
      "HTTP runs on epoll: io_uring cannot be set up (io_uring_setup: Operation not permitted)\n";
  EXPECT_EQ(LogMessages(service.Err()), "Starting listen server on 8084...\n" +
                                            std::string(refused ? fallBack : ""));
}

INSTANTIATE_TEST_SUITE_P(E2E, E2EIoBackend,
                         ::testing::Values(Backend{"io_uring", false}, Backend{"epoll", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick
