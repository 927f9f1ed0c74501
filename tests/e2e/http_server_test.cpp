// The real binary in HTTP mode on port 8084: start-up, listen address, fatal failures, and
// streaming as curl sees it. These tests share the fixed port, so they run under a lock.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/log_lines.h"
#include "support/service.h"
#include "support/subprocess.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::Curl;
using testing::kWhitelistDocument;
using testing::LogMessages;
using testing::Service;
using testing::Subprocess;

// Tells whether a TCP connection to port 8084 at a numeric address succeeds. Any family other than
// AF_INET is handled as IPv6, so the address must be written in the form that fits the family.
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

// With no Tailscale_Addr set the service listens on every address, which is also what brings the
// access warning into the log.
TEST(E2EHttp, ServesOnAllAddressesAndStreamsLinesAsTheyArePrinted) {
  Service service({});
  ASSERT_TRUE(service.WaitListening()) << service.Err();

  EXPECT_EQ(Curl({"http://127.0.0.1:8084/api/whitelist"}), kWhitelistDocument);
  EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code} %{content_type}",
                  "http://127.0.0.1:8084/dashboard/whitelist"}),
            "200 text/html; charset=utf-8");

  // ping -c 4 takes about three seconds; its first line comes at once.
  Subprocess curl({"/usr/bin/curl", "-sS", "-N", "--max-time", "60", "-X", "POST", "--data",
                   R"({"alias":"ping","args":["127.0.0.1"]})", "http://127.0.0.1:8084/api/run"},
                  {.out = Subprocess::Stream::kPipe});
  // This blocks until ping's first line has come through the service and curl, so the time taken
  // next marks its arrival.
  const std::string first = curl.ReadLine();
  const auto firstAt = std::chrono::steady_clock::now();
  // This returns when curl's output ends, so the time after it marks the end of the response.
  const std::string rest = curl.ReadOutToEnd();
  const auto endAt = std::chrono::steady_clock::now();
  EXPECT_EQ(first.rfind("PING 127.0.0.1 (127.0.0.1)", 0), 0u) << first;
  // ping sends its four packets about a second apart, so a streamed reply leaves close to 3 s
  // between the two times, while a reply held back until the end would leave almost none. Half of
  // the 3 s gives slow machines some room.
  EXPECT_GE(endAt - firstAt, 1500ms) << "the first line came with the rest";
  EXPECT_NE(rest.find("4 packets transmitted, 4 received"), std::string::npos) << rest;
  EXPECT_EQ(rest.find("[ERROR]"), std::string::npos) << rest;

  // The whole log is compared, so the three requests above must not have added a line to it.
  EXPECT_EQ(LogMessages(service.Err()),
            "Starting listen server on 8084...\n"
            "Warning: listening on every address with no access tokens: anyone who reaches port "
            "8084 can run the whitelisted commands (set TARNWICK_TOKENS_FILE, or Tailscale_Addr "
            "to a private address)\n");
}

TEST(E2EHttp, ABracketedIPv6HostListensThereOnly) {
  Service service({.env = {"Tailscale_Addr=[::1]"}});
  ASSERT_TRUE(service.WaitListening()) << service.Err();
  // curl reads square brackets in a URL as a range pattern unless -g turns that off.
  EXPECT_EQ(Curl({"-g", "http://[::1]:8084/api/whitelist"}), kWhitelistDocument);
  // A service listening on every address would accept this IPv4 connection, so the refusal shows
  // that the host setting was followed.
  EXPECT_FALSE(CanConnect(AF_INET, "127.0.0.1"));
}

TEST(E2EHttp, ListenFailuresEndTheProcessWithTheFatalLine) {
  // Port 8084 held by someone else.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // SO_REUSEADDR lets the bind below succeed while connections from earlier tests on this port are
  // still in TIME_WAIT.
  int one = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(8084);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The holder has to listen as well as bind: Linux lets two sockets that both set SO_REUSEADDR
  // bind the same port as long as neither is listening.
  ASSERT_EQ(::listen(holder, 1), 0);

  struct Case {
    std::vector<std::string> env;
    std::string cause;  // a part of the listening failure's text
  } cases[] = {
      {{}, "already in use"},
      {{"Tailscale_Addr=192.0.2.10:9000"}, "192.0.2.10:9000:8084"},
      {{"Tailscale_Addr=::1"}, "::1:8084"},
  };
  // The holder stays open for every case, so the cause text is what tells a taken port from a bad
  // address. The port is appended to the setting as it stands: "::1" becomes "::1:8084", which
  // fails, whereas the bracketed "[::1]" in the test above works.
  for (const auto& [extra, cause] : cases) {
    testing::RunOptions options;
    options.env = extra;
    testing::RunResult r = testing::RunService({}, options);
    const std::string where = extra.empty() ? "port taken" : extra[0];
    EXPECT_EQ(r.exitCode, 1) << where;
    EXPECT_EQ(r.out, "") << where;
    const std::string messages = LogMessages(r.err);
    EXPECT_EQ(messages.rfind("Starting listen server on 8084...\nServer failed to start: ", 0), 0u)
        << where << "\n"
        << messages;
    // Two line ends mean the start line and the fatal line, with nothing logged after them.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), '\n'), 2) << where << messages;
    EXPECT_NE(messages.find(cause), std::string::npos) << where << messages;
  }
  ::close(holder);
}

}  // namespace
}  // namespace tarnwick
