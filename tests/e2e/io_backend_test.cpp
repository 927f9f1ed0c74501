// The real binary in HTTP mode on io_uring, and on epoll where io_uring cannot be set up
// (here a seccomp filter refuses io_uring_setup, as container runtimes and hardened units
// do): the same answers either way, and the log differs only by the one line that says the
// service fell back, and why.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/test_client.h"
#include "support/log_lines.h"
#include "support/service.h"
#include "support/subprocess.h"

namespace tarnwick {
namespace {

using testing::Curl;
using testing::kWhitelistDocument;
using testing::LogMessages;
using testing::Service;

const std::string kNoIoUring = std::string(TARNWICK_FIXTURE_DIR) + "/no_io_uring";

// How many io_uring instances the process holds open.
int RingsOf(pid_t pid) {
  int rings = 0;
  for (const std::string& target : testing::DescriptorTargets(pid)) {
    rings += target == "anon_inode:[io_uring]";
  }
  return rings;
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

  EXPECT_EQ(Curl({"http://127.0.0.1:8084/api/whitelist"}), kWhitelistDocument);
  EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1:8084/nowhere"}),
            "404");
  const std::string disk = Curl({"-X", "POST", "--data", R"({"alias":"sys_disk"})",
                                 "http://127.0.0.1:8084/api/run"});
  EXPECT_EQ(disk.rfind("Filesystem", 0), 0u) << disk;
  EXPECT_EQ(disk.find("[ERROR]"), std::string::npos) << disk;

  // Three requests in one write, the last asking to close: three answers, in order.
  const std::string get = "GET /api/whitelist HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  http::testing::RawClient client(testing::kServicePort);
  ASSERT_TRUE(client.Send(
      get + get + "GET /api/whitelist HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  const std::string answers = client.ReadToEnd();
  EXPECT_EQ(Count(answers, "HTTP/1.1 200 OK\r\n"), 3u) << answers;
  EXPECT_EQ(Count(answers, "\r\n\r\n" + kWhitelistDocument), 3u) << answers;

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
