// The checks in front of a route, called directly through a recording exchange: the Host and
// Origin rules of the MCP route (with and without tokens), the order of the checks, the caller
// recorded for the handler, and the one report of each refusal.

#include "access/guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "api/api_test_util.h"
#include "support/recording_exchange.h"
#include "support/tokens_file.h"

namespace tarnwick::access {
namespace {

namespace asio = boost::asio;
using tarnwick::testing::RecordingExchange;

// Builds a Policy and a Guard from it, wraps a handler that echoes the caller on several routes,
// and runs single requests through the handler the router finds. Status() turns header text into a
// request and returns the answer, while refusals arrive by a second path: the onDenial callback
// made by Observed() appends them to a Seen. That callback holds a reference, so the Seen is
// declared before the guard. The final test sets no callback and crosses header forms with routes.
struct Seen {
  std::mutex mu;
  std::vector<std::string> refusals;  // "reason path"
  std::atomic<int> served = 0;
};

// "/mcp" and "/run" behind `guard`; the handler answers with the caller's name.
http::Router Routes(const Guard& guard) {
  http::Router router;
  // An anonymous caller gives a bare "caller=", so the body alone tells whether a name was
  // recorded for the handler.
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
  // Captures by reference, and the policy is later moved into a guard, so `seen` must outlive that
  // guard. An entry reads like "forbidden /mcp".
  p.onDenial = [&seen](const http::Request& r, Denial why) {
    std::lock_guard lock(seen.mu);
    seen.refusals.push_back(std::string(DenialName(why)) + " " + std::string(r.Path()));
  };
  return p;
}

// One POST of "{}" to `path` with `headers` (each ending in CRLF; a request without a Host
// line is HTTP/1.0), through the route's guarded handler.
int Status(const http::Router& routes, std::string_view path, std::string_view headers,
           std::string* body = nullptr) {
  RecordingExchange::Spec spec;
  spec.method = "POST";
  spec.target = path;
  spec.body = {"{}"};
  spec.version = headers.find("Host:") != std::string_view::npos ? 11 : 10;
  // For "Host: x\r\nOrigin: y\r\n" the first line ends at 7 and the next starts at 9. The CRLF
  // after the last line is required: without it find() returns npos, end + 2 wraps round to 1 and
  // the loop keeps coming back there.
  for (std::size_t at = 0; at < headers.size();) {
    const std::size_t end = headers.find("\r\n", at);
    const std::string_view line = headers.substr(at, end - at);
    // Only the first colon splits, so "Host: [::1]:8084" gives the name Host and leaves the colons
    // of the address and port in the value.
    const std::size_t colon = line.find(':');
    spec.headers.emplace_back(line.substr(0, colon), http::TrimSpace(line.substr(colon + 1)));
    at = end + 2;
  }
  spec.headers.emplace_back("Content-Length", "2");
  RecordingExchange ex(std::move(spec));
  ex.Run(routes.FindRoute(path)->handler);
  if (body != nullptr) *body = ex.Body();
  return ex.Status();
}

TEST(Guard, HostAndOriginOnTheMcpRouteWithoutTokens) {
  Seen seen;
  Guard guard(Observed(seen));
  const http::Router routes = Routes(guard);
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
    EXPECT_EQ(Status(routes, "/mcp", c.headers, &body), c.status) << c.headers;
    EXPECT_EQ(body, c.status == 200 ? "caller=" : R"({"error":"Forbidden"})") << c.headers;
  }
  // The run route does not look at Host without an Origin; the list route at neither.
  EXPECT_EQ(Status(routes, "/run", "Host: evil.example\r\n"), 200);
  // Origin and Host agree here, so the refusal comes from the host name itself: agreement alone
  // does not make a name acceptable.
  EXPECT_EQ(Status(routes, "/run", "Host: evil.example\r\nOrigin: http://evil.example\r\n"),
            403);
  EXPECT_EQ(Status(routes, "/list", "Host: evil.example\r\nOrigin: http://evil.example\r\n"),
            200);
  std::lock_guard lock(seen.mu);
  // Thirteen rows of the table answer 403 and the /run request with an Origin adds one, so 14
  // means one report for each refusal and none for a served request.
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
  const http::Router routes = Routes(guard);
  // The Origin check comes before the token check: a foreign Origin gives 403, not 401, when the
  // token is missing, and a right token does not lift it. A foreign Host alone passes once the
  // token is right.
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
    EXPECT_EQ(Status(routes, c.path, c.headers, &body), c.status) << c.headers;
    EXPECT_EQ(body, c.body) << c.headers;
  }
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.refusals, (std::vector<std::string>{"unauthorized /mcp", "forbidden /mcp",
                                                     "forbidden /mcp", "unauthorized /list"}));
}

// Every form of the bearer header on each protected route of the service (the run route, the
// whitelist document, the MCP route), through the guard as the service wires it: a refusal
// answers 401 with its challenge and never reaches the handler.
TEST(Guard, BearerHeaderFormsOnEveryProtectedRoute) {
  tarnwick::testing::TokensFile file;
  // Mixes the layouts the parser has to take: a comment, an empty line, runs of spaces, a leading
  // tab and trailing blanks. The line for bob holds only the digest of his token, the other two
  // hold the token itself.
  file.Write("# who may run commands\n\nann   s3cret-ann\n\tbob sha256:" +
                 tarnwick::testing::Hex(Sha256("bob-token")) + "  \ncy cy-token\n",
             0600);
  auto store = TokenStore::Open(file.Path());
  ASSERT_TRUE(store) << store.error();
  Policy policy;
  policy.tokens = *store;
  Guard guard(std::move(policy));
  http::Router routes;
  // Its body would differ from the JSON of a refusal, so comparing bodies below also shows that a
  // refused request did not get here.
  auto reached = [](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    co_await w.Write("caller=" + std::string(r.Caller()));
  };
  routes.Handle("/api/run", guard.Wrap(reached, Protect::kBrowser));
  routes.Handle("/api/whitelist", guard.Wrap(reached, Protect::kToken));
  routes.Handle("/mcp", guard.Wrap(reached, Protect::kBrowserAndHost));

  // The token is compared whole, so a prefix or an extra word fails. Presenting a stored digest
  // fails too, since only the text it was made from matches. The scheme name ignores case and may
  // be followed by several spaces, but a tab or nothing in between is refused.
  struct Case {
    std::string name, authorization, caller;  // caller: empty when refused
  } cases[] = {
      {"no token", "", ""},
      {"wrong token", "Bearer s3cret-bob", ""},
      {"a token's prefix", "Bearer s3cret", ""},
      {"right token", "Bearer s3cret-ann", "ann"},
      {"sha256: entry", "Bearer bob-token", "bob"},
      {"the digest itself as the token",
       "Bearer sha256:" + tarnwick::testing::Hex(Sha256("bob-token")), ""},
      {"scheme in odd case, several spaces", "bEaReR    s3cret-ann", "ann"},
      {"blanks around the value", "  Bearer cy-token  ", "cy"},
      {"tab before the token", "Bearer\ts3cret-ann", ""},
      {"no space", "Bearers3cret-ann", ""},
      {"scheme only", "Bearer", ""},
      {"other scheme", "Basic s3cret-ann", ""},
      {"extra word", "Bearer s3cret-ann extra", ""},
  };
  for (std::string_view route : {"/api/run", "/api/whitelist", "/mcp"}) {
    for (const Case& c : cases) {
      const std::string where = std::string(route) + ": " + c.name;
      RecordingExchange::Spec spec;
      spec.method = "POST";
      spec.target = route;
      // A loopback Host and no Origin satisfy the browser and host checks, so on each route the
      // outcome rests on the token alone.
      spec.headers = {{"Host", "127.0.0.1:8084"}};
      // The value as the server hands it over: without the blanks around it.
      if (!c.authorization.empty()) {
        spec.headers.emplace_back("Authorization", http::TrimSpace(c.authorization));
      }
      RecordingExchange ex(std::move(spec));
      ex.Run(routes.FindRoute(route)->handler);
      if (!c.caller.empty()) {
        EXPECT_EQ(ex.Status(), 200) << where;
        EXPECT_EQ(ex.Body(), "caller=" + c.caller) << where;
        continue;
      }
      EXPECT_EQ(ex.Status(), 401) << where;
      EXPECT_EQ(ex.Body(), R"({"error":"Unauthorized"})") << where;
      EXPECT_EQ(ex.Header("Content-Type"), "application/json") << where;
      EXPECT_EQ(ex.Header("WWW-Authenticate"), R"(Bearer realm="tarnwick")") << where;
    }
  }
}

}  // namespace
}  // namespace tarnwick::access
