// The real binary in HTTP mode on 127.0.0.1:8084 under hostile clients and resource
// exhaustion. Every run here is "ping" pointed at 127.0.0.1. After each group the service
// must still answer, hold no child (neither running nor a zombie), and its descriptors,
// threads and resident memory must come back near where they were before the group.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/test_client.h"
#include "support/eventually.h"
#include "support/service.h"

namespace tarnwick::fault {
namespace {

using namespace std::chrono_literals;
using http::testing::MakeRequest;
using http::testing::RawClient;
using http::testing::Response;
using tarnwick::testing::Eventually;
using tarnwick::testing::ProcessStats;
using tarnwick::testing::Service;
using tarnwick::testing::StartHTTPService;

constexpr std::string_view kPingBody = R"({"alias":"ping","args":["127.0.0.1"]})";
constexpr std::string_view kWhitelistDocument =
    R"({"ls_all":{"allow_args":false},"ping":{"allow_args":true,"arg_pattern":"^[a-zA-Z0-9.-]+$"},"sys_disk":{"allow_args":false}})"
    "\n";
// Resident memory may grow by this much over a group and stay grown: the allocator keeps
// freed pages for reuse. A leak of the size these groups could cause (2,000 connections,
// each with its buffers) is far beyond it.
constexpr long kRssSlackKiB = 24 * 1024;
// Under AddressSanitizer freed memory sits in a quarantine of up to 256 MiB before reuse,
// and ThreadSanitizer keeps shadow memory; resident memory then says nothing about leaks.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasureRss = false;
#else
constexpr bool kMeasureRss = true;
#endif

// A blocking loopback connection to `port`, or -1 (close-on-exec).
int ConnectLoopback(std::uint16_t port) {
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

// Owns a set of raw descriptors.
class Sockets {
 public:
  ~Sockets() { CloseAll(); }
  void Add(int fd) { fds_.push_back(fd); }
  std::size_t Size() const { return fds_.size(); }
  int operator[](std::size_t i) const { return fds_[i]; }
  void CloseAll() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }
  // Closes each with a reset, the way a client that crashes or is killed goes away.
  void ResetAll() {
    for (int fd : fds_) {
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::close(fd);
    }
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

void ExpectBackToBaseline(Service& service, const ProcessStats& baseline) {
  ASSERT_TRUE(service.Alive()) << service.Err();
  EXPECT_TRUE(Eventually([&] { return service.Children().empty(); }))
      << "children left: " << ::testing::PrintToString(service.Children());
  EXPECT_TRUE(Eventually([&] { return service.Stats().fds <= baseline.fds; }))
      << "descriptors: " << service.Stats().fds << ", before: " << baseline.fds;
  EXPECT_TRUE(Eventually([&] { return service.Stats().threads <= baseline.threads; }))
      << "threads: " << service.Stats().threads << ", before: " << baseline.threads;
  if (kMeasureRss) {
    EXPECT_LE(service.Stats().rssKiB, baseline.rssKiB + kRssSlackKiB)
        << "resident KiB before: " << baseline.rssKiB;
  }
  // Still serving.
  RawClient client(8084);
  ASSERT_TRUE(client.Send(MakeRequest("GET", "/api/whitelist")));
  auto response = client.ReadResponse();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, kWhitelistDocument);
}

// The stats once the service has served one request of each kind, so lazily made things
// (the first run's io objects, the template engine) count as baseline.
ProcessStats WarmBaseline(Service& service) {
  RawClient run(8084);
  EXPECT_TRUE(run.Send(MakeRequest("POST", "/api/run", "", kPingBody)));
  auto ran = run.ReadResponse(false, 30s);
  EXPECT_TRUE(ran.has_value() && ran->status == 200 && ran->complete);
  RawClient page(8084);
  EXPECT_TRUE(page.Send(MakeRequest("GET", "/dashboard/whitelist")));
  EXPECT_TRUE(page.ReadResponse().has_value());
  run.Close();
  page.Close();
  EXPECT_TRUE(Eventually([&] { return service.Children().empty(); }));
  std::this_thread::sleep_for(200ms);  // let the closes be processed before counting
  return service.Stats();
}

class E2EFaultHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = StartHTTPService();
    ASSERT_TRUE(service_->Alive()) << service_->Err();
    baseline_ = WarmBaseline(*service_);
  }
  void TearDown() override { ExpectBackToBaseline(*service_, baseline_); }

  std::unique_ptr<Service> service_;
  ProcessStats baseline_;
};

// Reads from `fd` until `needle` has arrived; the bytes read.
std::string ReadUntil(int fd, std::string_view needle, std::chrono::milliseconds bound = 20s) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + bound;
  while (got.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

TEST_F(E2EFaultHttp, AClientGoneMidStreamLeavesNoChildAndItsSlotComesBack) {
  // Twenty clients vanish while their pings print; afterwards all twenty slots are free
  // again, which only holds if every one of those runs was wound up.
  for (int round = 0; round < 2; ++round) {
    Sockets clients;
    for (int i = 0; i < 20; ++i) {
      int fd = ConnectLoopback(8084);
      ASSERT_GE(fd, 0);
      clients.Add(fd);
      const std::string request = MakeRequest("POST", "/api/run", "", kPingBody);
      ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(request.size()));
    }
    for (std::size_t i = 0; i < clients.Size(); ++i) {
      ASSERT_NE(ReadUntil(clients[i], "PING 127.0.0.1").find("HTTP/1.1 200 OK\r\n"),
                std::string::npos)
          << i;
    }
    EXPECT_EQ(service_->Children().size(), 20u);
    clients.ResetAll();
    // ping -c 4 would end by itself after three seconds; the bound is for liveness only.
    EXPECT_TRUE(Eventually([&] { return service_->Children().empty(); }))
        << ::testing::PrintToString(service_->Children());
  }
}

// Opens `count` connections and waits until the service holds all of them.
void OpenIdle(Service& service, Sockets& idle, int count, int baselineFds) {
  for (int i = 0; i < count; ++i) {
    int fd = ConnectLoopback(8084);
    ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
    idle.Add(fd);
  }
  ASSERT_TRUE(Eventually([&] { return service.Stats().fds >= baselineFds + count; }))
      << "descriptors of the service: " << service.Stats().fds;
}

TEST_F(E2EFaultHttp, TwoThousandIdleConnectionsComeAndGoWithoutGrowingTheService) {
  // The allocator keeps the pages of the first 2,000 connections for reuse, and which of
  // the two threads' arenas serves them shifts from round to round, so resident memory is
  // measured against the highest of two warm-up rounds. A leak of 2 KiB per connection
  // would add 16 MiB over the four rounds after them.
  constexpr int kWarmUpRounds = 2;
  long settled = 0;
  for (int round = 0; round < kWarmUpRounds + 4; ++round) {
    SCOPED_TRACE(round);
    Sockets idle;
    OpenIdle(*service_, idle, 2000, baseline_.fds);
    idle.CloseAll();
    ASSERT_TRUE(Eventually([&] { return service_->Stats().fds <= baseline_.fds; }))
        << "descriptors: " << service_->Stats().fds << ", before: " << baseline_.fds;
    const long rss = service_->Stats().rssKiB;
    if (round < kWarmUpRounds) {
      settled = std::max(settled, rss);
    } else if (kMeasureRss) {
      EXPECT_LE(rss, settled + 8 * 1024) << "after the warm-up rounds: " << settled;
    }
  }
  baseline_.rssKiB = std::max(baseline_.rssKiB, settled);
}

TEST_F(E2EFaultHttp, TwentyRunsAmidTwoThousandIdleConnectionsAndTheTwentyFirstIsRefused) {
  Sockets idle;
  OpenIdle(*service_, idle, 2000, baseline_.fds);

  std::vector<std::unique_ptr<RawClient>> runs;
  for (int i = 0; i < 20; ++i) {
    runs.push_back(std::make_unique<RawClient>(8084));
    ASSERT_TRUE(runs.back()->Send(MakeRequest("POST", "/api/run", "", kPingBody)));
  }
  ASSERT_TRUE(Eventually([&] { return service_->Children().size() == 20; }))
      << ::testing::PrintToString(service_->Children());

  RawClient refused(8084);
  ASSERT_TRUE(refused.Send(MakeRequest("POST", "/api/run", "", kPingBody)));
  auto answer = refused.ReadResponse();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 429);
  EXPECT_EQ(answer->Header("Content-Type"), "application/json");
  EXPECT_EQ(answer->Header("Content-Length"), "28");
  EXPECT_EQ(answer->body, R"({"error":"Too many request"})");

  for (int i = 0; i < 20; ++i) {
    auto response = runs[i]->ReadResponse(false, 60s);
    ASSERT_TRUE(response.has_value()) << i;
    EXPECT_EQ(response->status, 200) << i;
    EXPECT_TRUE(response->complete) << i;
    EXPECT_TRUE(response->body.starts_with("PING 127.0.0.1 (127.0.0.1) ")) << response->body;
    EXPECT_NE(response->body.find("\n--- 127.0.0.1 ping statistics ---\n4 packets transmitted, "
                                  "4 received, 0% packet loss"),
              std::string::npos)
        << response->body;
    EXPECT_EQ(response->body.find("[ERROR]"), std::string::npos) << response->body;
  }

  // The idle connections were kept all along and still serve a request.
  for (std::size_t i = 0; i < idle.Size(); i += 400) {
    const std::string request = MakeRequest("GET", "/api/whitelist");
    ASSERT_EQ(::send(idle[i], request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    EXPECT_NE(ReadUntil(idle[i], kWhitelistDocument).find(kWhitelistDocument), std::string::npos)
        << i;
  }
  idle.CloseAll();
  runs.clear();
  // What 2,000 connections leave with the allocator is measured by the test above.
  baseline_.rssKiB = std::max(baseline_.rssKiB, service_->Stats().rssKiB);
}

TEST_F(E2EFaultHttp, OutOfDescriptorsAcceptBacksOffAndServingRecovers) {
  // Leave the service a few descriptors above what it holds now (the soft limit only: the
  // hard one could not be raised again without privilege).
  rlimit before{};
  ASSERT_EQ(::prlimit(service_->Pid(), RLIMIT_NOFILE, nullptr, &before), 0);
  const rlimit low{static_cast<rlim_t>(baseline_.fds + 8), before.rlim_max};
  ASSERT_EQ(::prlimit(service_->Pid(), RLIMIT_NOFILE, &low, nullptr), 0);

  Sockets clients;
  for (int i = 0; i < 40; ++i) {
    int fd = ConnectLoopback(8084);  // the kernel completes the handshake from the backlog
    ASSERT_GE(fd, 0);
    clients.Add(fd);
  }
  ASSERT_TRUE(Eventually([&] { return service_->Err().find("Accept error") != std::string::npos; }))
      << service_->Err();
  EXPECT_NE(service_->Err().find("Too many open files"), std::string::npos) << service_->Err();
  EXPECT_TRUE(service_->Alive());

  // A run needs descriptors of its own (pipe, pidfd, /dev/null): it fails as a run, with
  // the error in the trailer, and the service goes on.
  const std::string request = MakeRequest("POST", "/api/run", "", kPingBody);
  ASSERT_EQ(::send(clients[0], request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  EXPECT_NE(
      ReadUntil(clients[0], "too many open files").find("[ERROR] Command executed with error: "),
      std::string::npos);

  clients.CloseAll();
  ASSERT_EQ(::prlimit(service_->Pid(), RLIMIT_NOFILE, &before, nullptr), 0);
  // Once descriptors are free again, new connections are served, runs included.
  RawClient client(8084);
  ASSERT_TRUE(client.Send(MakeRequest("POST", "/api/run", "", kPingBody)));
  auto response = client.ReadResponse(false, 60s);
  ASSERT_TRUE(response.has_value()) << service_->Err();
  EXPECT_EQ(response->status, 200);
  EXPECT_NE(response->body.find("4 packets transmitted, 4 received"), std::string::npos)
      << response->body;
}

struct HostileCase {
  const char* name;
  std::string bytes;
  int status;
  std::string_view body;
};

constexpr std::string_view kBadRequest = "400 Bad Request";
constexpr std::string_view kTooLarge = "431 Request Header Fields Too Large";

// A run request for ping with `headers` (each ending in CRLF) in place of the usual ones.
std::string RunWith(std::string_view requestLine, std::string_view headers,
                    std::string_view body = kPingBody) {
  return std::string(requestLine) + "\r\n" + std::string(headers) + "\r\n" + std::string(body);
}

std::vector<HostileCase> HostileCases() {
  const std::string n = std::to_string(kPingBody.size());
  char size[16];
  std::snprintf(size, sizeof size, "%zx", kPingBody.size());
  const std::string chunked = size + ("\r\n" + std::string(kPingBody)) + "\r\n0\r\n\r\n";
  const std::string post = "POST /api/run HTTP/1.1";
  return {
      // Framing that a proxy in front could read another way.
      {"length and chunked",
       RunWith(post, "Host: t\r\nContent-Length: " + n + "\r\nTransfer-Encoding: chunked\r\n",
               chunked),
       400, kBadRequest},
      {"chunked and length",
       RunWith(post,
               "Host: t\r\nTransfer-Encoding: chunked\r\n"
               "Content-Length: " +
                   n + "\r\n",
               chunked),
       400, kBadRequest},
      {"chunked twice",
       RunWith(post,
               "Host: t\r\nTransfer-Encoding: chunked\r\n"
               "Transfer-Encoding: chunked\r\n",
               chunked),
       400, kBadRequest},
      {"chunked listed twice",
       RunWith(post, "Host: t\r\nTransfer-Encoding: chunked, chunked\r\n", chunked), 400,
       kBadRequest},
      {"unknown coding", RunWith(post, "Host: t\r\nTransfer-Encoding: xchunked\r\n", chunked), 400,
       kBadRequest},
      {"identity coding", RunWith(post, "Host: t\r\nTransfer-Encoding: identity\r\n"), 400,
       kBadRequest},
      {"chunked in HTTP/1.0",
       RunWith("POST /api/run HTTP/1.0", "Transfer-Encoding: chunked\r\n", chunked), 400,
       kBadRequest},
      {"two lengths",
       RunWith(post, "Host: t\r\nContent-Length: " + n + "\r\nContent-Length: 3\r\n"), 400,
       kBadRequest},
      {"same length twice",
       RunWith(post, "Host: t\r\nContent-Length: " + n + "\r\nContent-Length: " + n + "\r\n"), 400,
       kBadRequest},
      {"length list", RunWith(post, "Host: t\r\nContent-Length: " + n + ", " + n + "\r\n"), 400,
       kBadRequest},
      {"signed length", RunWith(post, "Host: t\r\nContent-Length: +" + n + "\r\n"), 400,
       kBadRequest},
      {"hex length", RunWith(post, "Host: t\r\nContent-Length: 0x26\r\n"), 400, kBadRequest},
      {"negative length", RunWith(post, "Host: t\r\nContent-Length: -1\r\n"), 400, kBadRequest},
      {"space before colon", RunWith(post, "Host: t\r\nContent-Length : " + n + "\r\n"), 400,
       kBadRequest},
      // Bytes that have no place in a header.
      {"NUL in a value",
       RunWith(post,
               "Host: t\r\nX-A: a" + std::string(1, '\0') + "b\r\nContent-Length: " + n + "\r\n"),
       400, kBadRequest},
      {"NUL in a name",
       RunWith(post,
               "Host: t\r\nX-" + std::string(1, '\0') + "A: b\r\nContent-Length: " + n + "\r\n"),
       400, kBadRequest},
      {"NUL in the target",
       RunWith("POST /api/run" + std::string(1, '\0') + " HTTP/1.1",
               "Host: t\r\nContent-Length: " + n + "\r\n"),
       400, kBadRequest},
      {"bare CR in a value", RunWith(post, "Host: t\r\nX-A: a\rb\r\nContent-Length: " + n + "\r\n"),
       400, kBadRequest},
      {"bare CR as a line end", RunWith(post, "Host: t\rContent-Length: " + n + "\r\n"), 400,
       kBadRequest},
      {"bare CR in the request line",
       RunWith("POST /api/run\rX HTTP/1.1", "Host: t\r\nContent-Length: " + n + "\r\n"), 400,
       kBadRequest},
      {"obs-fold", RunWith(post, "Host: t\r\nX-A: a\r\n b\r\nContent-Length: " + n + "\r\n"), 400,
       kBadRequest},
      {"obs-fold with a tab",
       RunWith(post, "Host: t\r\nContent-Length: " + n + "\r\nX-A: a\r\n\tb\r\n"), 400,
       kBadRequest},
      {"no Host", RunWith(post, "Content-Length: " + n + "\r\n"), 400, kBadRequest},
      {"two Hosts", RunWith(post, "Host: t\r\nHost: u\r\nContent-Length: " + n + "\r\n"), 400,
       kBadRequest},
      // Request lines that are not HTTP/1.x.
      {"method with a parenthesis", RunWith("P(ST /api/run HTTP/1.1", "Host: t\r\n"), 400,
       kBadRequest},
      {"method with a control byte", RunWith("POS\x01 /api/run HTTP/1.1", "Host: t\r\n"), 400,
       kBadRequest},
      {"empty method", RunWith(" /api/run HTTP/1.1", "Host: t\r\n"), 400, kBadRequest},
      {"two blanks", RunWith("POST  /api/run HTTP/1.1", "Host: t\r\n"), 400, kBadRequest},
      {"HTTP/1.2", RunWith("POST /api/run HTTP/1.2", "Host: t\r\nContent-Length: " + n + "\r\n"),
       400, kBadRequest},
      {"HTTP/2.0", RunWith("POST /api/run HTTP/2.0", "Host: t\r\nContent-Length: " + n + "\r\n"),
       400, kBadRequest},
      {"HTTP/0.9 line", "POST /api/run\r\n\r\n", 400, kBadRequest},
      {"lower-case version",
       RunWith("POST /api/run http/1.1", "Host: t\r\nContent-Length: " + n + "\r\n"), 400,
       kBadRequest},
      {"version with a suffix",
       RunWith("POST /api/run HTTP/1.1x", "Host: t\r\nContent-Length: " + n + "\r\n"), 400,
       kBadRequest},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400, kBadRequest},
      // Sizes beyond the limit of 1 MiB plus 4 KiB for the request line and header.
      {"huge request line",
       RunWith("POST /api/run?" + std::string(2 << 20, 'a') + " HTTP/1.1",
               "Host: t\r\nContent-Length: " + n + "\r\n"),
       431, kTooLarge},
      {"huge header",
       RunWith(post, "Host: t\r\nX-A: " + std::string(2 << 20, 'a') + "\r\nContent-Length: " + n +
                         "\r\n"),
       431, kTooLarge},
      // Well-formed, refused by the run endpoint before anything starts.
      {"lower-case method",
       RunWith("post /api/run HTTP/1.1", "Host: t\r\nContent-Length: " + n + "\r\n"), 400,
       R"({"error":"The Method failed"})"},
      {"bad chunk size",
       RunWith(post, "Host: t\r\nTransfer-Encoding: chunked\r\n",
               "zz\r\n" + std::string(kPingBody)),
       400, R"({"error":"The decoder failed"})"},
      {"chunk size overflow",
       RunWith(post, "Host: t\r\nTransfer-Encoding: chunked\r\n",
               "10000000000000026\r\n" + std::string(kPingBody) + "\r\n0\r\n\r\n"),
       400, R"({"error":"The decoder failed"})"},
  };
}

TEST_F(E2EFaultHttp, HostileRequestShapesGetA4xxAndStartNothing) {
  for (const HostileCase& c : HostileCases()) {
    SCOPED_TRACE(c.name);
    RawClient client(8084);
    client.Send(c.bytes);  // the server may close before taking all of a huge request
    client.ShutdownWrite();
    auto response = client.ReadResponse();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
    if (c.body == kBadRequest || c.body == kTooLarge) {
      EXPECT_EQ(response->Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(response->Header("Connection"), "close");
    }
    // Nothing else follows: no second answer to a smuggled request.
    EXPECT_EQ(client.ReadToEnd(), "");
    // A started ping would be a child for about three seconds.
    EXPECT_EQ(service_->Children(), std::vector<std::string>{});
  }
}

TEST_F(E2EFaultHttp, ARequestHiddenInABodyIsNeverRun) {
  // The body of a GET (which the handler never reads) holds a whole run request; the server
  // must discard it as body bytes, not serve it as the next request.
  const std::string hidden = MakeRequest("POST", "/api/run", "", kPingBody);
  RawClient client(8084);
  ASSERT_TRUE(
      client.Send(MakeRequest("GET", "/api/whitelist",
                              "Content-Length: " + std::to_string(hidden.size()) + "\r\n", "") +
                  hidden));
  client.ShutdownWrite();
  auto response = client.ReadResponse();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, kWhitelistDocument);
  EXPECT_EQ(client.ReadToEnd(), "");
  EXPECT_EQ(service_->Children(), std::vector<std::string>{});
}

TEST_F(E2EFaultHttp, HostileArgumentsNeverReachAChild) {
  struct Case {
    std::string body;
    std::string_view answer;
  };
  constexpr std::string_view kBuildFailed = R"({"error":"The buildcommand failed"})";
  constexpr std::string_view kDecoderFailed = R"({"error":"The decoder failed"})";
  auto ping = [](std::string_view args) {
    return R"({"alias":"ping","args":)" + std::string(args) + "}";
  };
  const std::vector<Case> cases = {
      {ping(R"(["127.0.0.1;id"])"), kBuildFailed},
      {ping(R"(["127.0.0.1 && id"])"), kBuildFailed},
      {ping(R"(["127.0.0.1|id"])"), kBuildFailed},
      {ping(R"x(["$(id)"])x"), kBuildFailed},
      {ping(R"(["`id`"])"), kBuildFailed},
      {ping(R"([">/tmp/x"])"), kBuildFailed},
      {ping(R"(["*"])"), kBuildFailed},
      {ping(R"(["~root"])"), kBuildFailed},
      {ping(R"(["../../bin/sh"])"), kBuildFailed},
      {ping(R"(["127.0.0.1 -f"])"), kBuildFailed},
      {ping(R"(["-f"])"), kBuildFailed},
      {ping(R"(["--help"])"), kBuildFailed},
      {ping(R"(["-"])"), kBuildFailed},
      {ping(R"(["127.0.0.1","-f"])"), kBuildFailed},
      {ping(R"(["127.0.0.1","-c","100000"])"), kBuildFailed},
      {ping(R"([""])"), kBuildFailed},
      {ping(R"(["127.0.0.1\n"])"), kBuildFailed},
      {ping(R"(["127.0.0.1\r"])"), kBuildFailed},
      {ping(R"(["\t127.0.0.1"])"), kBuildFailed},
      {ping(R"(["127.0.0.1\u0000-f"])"), kBuildFailed},
      {ping(R"(["\uff11\uff12\uff17.0.0.1"])"), kBuildFailed},  // full-width digits
      {ping(R"(["127\u30020.0.1"])"), kBuildFailed},            // ideographic full stop
      {ping(R"(["\u202e1.0.0.721"])"), kBuildFailed},           // right-to-left override
      {ping("[\"127.0.0.1\xff\"]"), kBuildFailed},              // invalid UTF-8
      {ping("[\"\xc0\xad"
            "f\"]"),
       kBuildFailed},  // over-long "-"
      {R"({"alias":"ls_all","args":["/"]})", kBuildFailed},
      {R"({"alias":"ls_all","args":["-R"]})", kBuildFailed},
      {R"({"alias":"sys_disk","args":["--output"]})", kBuildFailed},
      {R"({"alias":"PING","args":["127.0.0.1"]})", kBuildFailed},
      {R"({"alias":"ping ","args":["127.0.0.1"]})", kBuildFailed},
      {R"({"alias":"ping\u0000","args":["127.0.0.1"]})", kBuildFailed},
      {R"({"alias":"/bin/sh","args":["-c","id"]})", kBuildFailed},
      {ping(R"("127.0.0.1;id")"), kDecoderFailed},
      {ping(R"([["127.0.0.1"]])"), kDecoderFailed},
      {ping(R"([127])"), kDecoderFailed},
      {R"({"alias":["ping"],"args":["127.0.0.1"]})", kDecoderFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    RawClient client(8084);
    ASSERT_TRUE(client.Send(MakeRequest("POST", "/api/run", "", c.body)));
    auto response = client.ReadResponse();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 400);
    EXPECT_EQ(response->body, c.answer);
    EXPECT_EQ(service_->Children(), std::vector<std::string>{});
  }

  // The same check notices a child when one is started.
  RawClient client(8084);
  ASSERT_TRUE(client.Send(MakeRequest("POST", "/api/run", "", kPingBody)));
  EXPECT_TRUE(Eventually([&] { return service_->Children().size() == 1; }));
  auto response = client.ReadResponse(false, 30s);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 200);
}

}  // namespace
}  // namespace tarnwick::fault
