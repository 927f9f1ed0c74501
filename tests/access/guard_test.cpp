// The checks in front of a route, in-process: the Host and Origin rules of the MCP route
// (with and without tokens), the order of the checks, the caller recorded for the handler, and
// the one report of each refusal.

#include "access/guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "api/api_test_util.h"
#include "http/test_client.h"

namespace tarnwick::access {
namespace {

namespace asio = boost::asio;
using http::testing::RawClient;
using http::testing::TestServer;

struct Seen {
  std::mutex mu;
  std::vector<std::string> refusals;  // "reason path"
  std::atomic<int> served = 0;
};

// "/mcp" and "/run" behind `guard`; the handler answers with the caller's name.
http::Router Routes(const Guard& guard) {
  http::Router router;
  auto echoCaller = [](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    co_await w.Write("caller=" + std::string(r.Caller()));
  };
  router.Handle("/mcp", guard.Wrap(echoCaller, Protect::kBrowserAndHost));
  router.Handle("/run", guard.Wrap(echoCaller, Protect::kBrowser));
  router.Handle("/list", guard.Wrap(echoCaller, Protect::kToken));
  return router;
}

Policy Observed(Seen& seen) {
  Policy p;
  p.allowedHosts = {"agent.lan"};
  p.onDenial = [&seen](const http::Request& r, Denial why) {
    std::lock_guard lock(seen.mu);
    seen.refusals.push_back(std::string(DenialName(why)) + " " + std::string(r.Path()));
  };
  return p;
}

// One POST with `headers` (each ending in CRLF; a request without a Host line is HTTP/1.0).
int Status(std::uint16_t port, std::string_view path, std::string_view headers,
           std::string* body = nullptr) {
  RawClient c(port);
  const bool hasHost = headers.find("Host:") != std::string_view::npos;
  c.Send("POST " + std::string(path) + (hasHost ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n") +
         std::string(headers) + "Content-Length: 2\r\n\r\n{}");
  auto r = c.ReadResponse();
  if (!r) return 0;
  if (body != nullptr) *body = r->body;
  return r->status;
}

TEST(Guard, HostAndOriginOnTheMcpRouteWithoutTokens) {
  Seen seen;
  Guard guard(Observed(seen));
  TestServer server(Routes(guard));
  struct Case {
    std::string headers;
    int status;
  } cases[] = {
      {"Host: 127.0.0.1:8084\r\n", 200},
      {"Host: localhost:8084\r\n", 200},
      {"Host: [::1]:8084\r\n", 200},
      {"Host: [::1]\r\n", 200},
      {"Host: 10.0.0.5\r\n", 200},
      {"Host: AGENT.lan:8084\r\n", 200},
      {"Host: evil.example:8084\r\n", 403},
      {"Host: evil.example\r\n", 403},
      {"Host: localhost.evil.example:8084\r\n", 403},
      {"Host: [::1\r\n", 403},
      {"Host: 127.0.0.1:99999\r\n", 403},
      {"", 403},  // no Host at all (HTTP/1.0)
      {"Host: 127.0.0.1:8084\r\nOrigin: http://127.0.0.1:8084\r\n", 200},
      {"Host: [::1]:8084\r\nOrigin: http://[::1]:8084\r\n", 200},
      {"Host: agent.lan\r\nOrigin: http://agent.lan:80\r\n", 200},
      {"Host: 127.0.0.1:8084\r\nOrigin: http://127.0.0.1:9999\r\n", 403},
      {"Host: 127.0.0.1:8084\r\nOrigin: http://127.0.0.1\r\n", 403},
      {"Host: 127.0.0.1:8084\r\nOrigin: http://localhost:8084\r\n", 403},
      {"Host: 127.0.0.1:8084\r\nOrigin: http://evil.example\r\n", 403},
      {"Host: 127.0.0.1:8084\r\nOrigin: http://127.0.0.1:8084/path\r\n", 403},
      {"Host: evil.example:8084\r\nOrigin: http://evil.example:8084\r\n", 403},
      {"Host: 127.0.0.1:8084\r\nSec-Fetch-Site: cross-site\r\n", 403},
      {"Host: 127.0.0.1:8084\r\nSec-Fetch-Site: same-origin\r\n", 200},
  };
  for (const Case& c : cases) {
    std::string body;
    EXPECT_EQ(Status(server.Port(), "/mcp", c.headers, &body), c.status) << c.headers;
    EXPECT_EQ(body, c.status == 200 ? "caller=" : R"({"error":"Forbidden"})") << c.headers;
  }
  // The run route does not look at Host without an Origin; the list route at neither.
  EXPECT_EQ(Status(server.Port(), "/run", "Host: evil.example\r\n"), 200);
  EXPECT_EQ(Status(server.Port(), "/run", "Host: evil.example\r\nOrigin: http://evil.example\r\n"),
            403);
  EXPECT_EQ(Status(server.Port(), "/list", "Host: evil.example\r\nOrigin: http://evil.example\r\n"),
            200);
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.refusals.size(), 14u);
  for (const std::string& r : seen.refusals) EXPECT_TRUE(r.starts_with("forbidden /")) << r;
}

TEST(Guard, WithTokensTheHostIsFreeAndTheTokenNamesTheCaller) {
  api::testing::TempDir dir;
  const std::string path = dir.Path() + "/tokens";
  std::ofstream(path) << "ann one\n";
  ::chmod(path.c_str(), 0600);
  Seen seen;
  Policy policy = Observed(seen);
  auto store = TokenStore::Open(path);
  ASSERT_TRUE(store) << store.error();
  policy.tokens = *store;
  Guard guard(std::move(policy));
  TestServer server(Routes(guard));
  struct Case {
    std::string path, headers;
    int status;
    std::string body;
  } cases[] = {
      {"/mcp", "Host: evil.example\r\nAuthorization: Bearer one\r\n", 200, "caller=ann"},
      {"/mcp", "Host: 127.0.0.1\r\n", 401, R"({"error":"Unauthorized"})"},
      {"/mcp", "Host: 127.0.0.1\r\nOrigin: http://evil.example\r\n", 403,
       R"({"error":"Forbidden"})"},
      {"/mcp", "Host: 127.0.0.1\r\nOrigin: http://evil.example\r\nAuthorization: Bearer one\r\n",
       403, R"({"error":"Forbidden"})"},
      {"/list", "Host: x\r\nAuthorization: Bearer one\r\n", 200, "caller=ann"},
      {"/list", "Host: x\r\nAuthorization: Bearer two\r\n", 401, R"({"error":"Unauthorized"})"},
  };
  for (const Case& c : cases) {
    std::string body;
    EXPECT_EQ(Status(server.Port(), c.path, c.headers, &body), c.status) << c.headers;
    EXPECT_EQ(body, c.body) << c.headers;
  }
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.refusals, (std::vector<std::string>{"unauthorized /mcp", "forbidden /mcp",
                                                     "forbidden /mcp", "unauthorized /list"}));
}

}  // namespace
}  // namespace tarnwick::access
