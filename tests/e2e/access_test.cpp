// The real binary on 127.0.0.1:8084 with access tokens and browser checks: who gets in on each
// protected route (/api/run, /api/whitelist, /mcp), that a refused request starts no child, the
// tokens file's refusals at start and its reload while running, and callers trickling a body
// holding no slot.
//
// A refused run request or tool call always asks for "ping 127.0.0.1": had it started a child,
// that child would still be running (ping takes three seconds) when the answer is checked.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "access/tokens.h"
#include "http/test_client.h"
#include "support/eventually.h"
#include "support/log_lines.h"
#include "support/service.h"
#include "support/subprocess.h"
#include "support/tokens_file.h"

namespace tarnwick::fault {
namespace {

using namespace std::chrono_literals;
using http::testing::RawClient;
using http::testing::Response;
using tarnwick::testing::Eventually;
using tarnwick::testing::LogMessages;
using tarnwick::testing::RunService;
using tarnwick::testing::Service;
using tarnwick::testing::StartHTTPService;
using tarnwick::testing::Hex;
using tarnwick::testing::TokensFile;

constexpr std::string_view kPingBody = R"({"alias":"ping","args":["127.0.0.1"]})";
constexpr std::string_view kDiskBody = R"({"alias":"sys_disk"})";
constexpr std::string_view kMcpPing =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"ping","arguments":{"args":["127.0.0.1"]}}})";
constexpr std::string_view kMcpDisk =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"sys_disk","arguments":{}}})";
const std::string kUnauthorized = R"({"error":"Unauthorized"})";
const std::string kForbidden = R"({"error":"Forbidden"})";

// One request on a fresh connection; `headers` each end in CRLF.
Response Send(std::string_view method, std::string_view target, std::string_view headers,
              std::string_view body = "") {
  RawClient c(8084);
  std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  if (headers.find("Host:") == std::string_view::npos) request += "Host: 127.0.0.1:8084\r\n";
  request += headers;
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n";
  request += body;
  EXPECT_TRUE(c.Send(request));
  auto r = c.ReadResponse(false, 60s);
  EXPECT_TRUE(r) << request;
  return r.value_or(Response{});
}

// The request for `route`: a run of ping (three seconds) or sys_disk, a tool call of the same,
// or a read of the whitelist.
Response SendTo(std::string_view route, std::string_view headers, bool quick) {
  if (route == "/api/run") return Send("POST", route, headers, quick ? kDiskBody : kPingBody);
  if (route == "/mcp") {
    return Send("POST", route, std::string(headers) + "Content-Type: application/json\r\n",
                quick ? kMcpDisk : kMcpPing);
  }
  return Send("GET", route, headers);
}

// Sends a request that would run ping for three seconds, or read the whitelist, and checks a
// refusal: status, body, challenge, and that the service started no child for it.
void ExpectRefused(Service& service, std::string_view route, std::string_view headers, int status,
                   const std::string& where) {
  Response r = SendTo(route, headers, false);
  EXPECT_EQ(r.status, status) << where;
  EXPECT_EQ(r.body, status == 401 ? kUnauthorized : kForbidden) << where;
  EXPECT_EQ(r.Header("Content-Type"), "application/json") << where;
  EXPECT_EQ(r.Header("WWW-Authenticate"),
            status == 401 ? std::optional<std::string>(R"(Bearer realm="tarnwick")") : std::nullopt)
      << where;
  EXPECT_EQ(service.Children(), std::vector<std::string>{}) << where;
}

// Checks an admitted request: a real run of sys_disk, or the whitelist document.
void ExpectServed(std::string_view route, std::string_view headers, const std::string& where) {
  Response r = SendTo(route, headers, true);
  EXPECT_EQ(r.status, 200) << where << "\n" << r.body;
  EXPECT_NE(r.body.find(route == "/api/whitelist" ? "\"sys_disk\"" : "Filesystem"),
            std::string::npos)
      << where << "\n"
      << r.body;
}

TEST(E2EAccess, TokensGuardEveryAPIRouteAndFollowTheFile) {
  TokensFile file;
  file.Write("# who may run commands\n\nann   s3cret-ann\n\tbob sha256:" +
             Hex(access::Sha256("bob-token")) + "  \ncy cy-token\n");
  auto service = StartHTTPService({"TARNWICK_TOKENS_FILE=" + file.Path()});
  ASSERT_TRUE(service->Alive());

  // Every form of the bearer header is in the guard's own table (tests/access/guard_test.cpp);
  // these few show each route behind the guard in the binary.
  struct Case {
    std::string name, headers;
    bool admitted;
  } cases[] = {
      {"no token", "", false},
      {"wrong token", "Authorization: Bearer s3cret-bob\r\n", false},
      {"right token", "Authorization: Bearer s3cret-ann\r\n", true},
      {"sha256: entry", "Authorization: Bearer bob-token\r\n", true},
  };
  for (std::string_view route : {"/api/run", "/api/whitelist", "/mcp"}) {
    for (const Case& c : cases) {
      const std::string where = std::string(route) + ": " + c.name;
      if (c.admitted) {
        ExpectServed(route, c.headers, where);
      } else {
        ExpectRefused(*service, route, c.headers, 401, where);
      }
    }
  }
  // The pages stay open, and may not be framed.
  for (std::string_view page : {"/dashboard", "/dashboard/whitelist"}) {
    Response r = Send("GET", page, "");
    EXPECT_EQ(r.status, 200) << page;
    EXPECT_EQ(r.Header("X-Frame-Options"), "DENY") << page;
    EXPECT_EQ(r.Header("Content-Security-Policy"), "frame-ancestors 'none'") << page;
  }

  // ann is removed: her token stops working without a restart; bob's goes on.
  file.Write("bob sha256:" + Hex(access::Sha256("bob-token")) + "\n");
  EXPECT_TRUE(Eventually(
      [] {
        return Send("GET", "/api/whitelist", "Authorization: Bearer s3cret-ann\r\n").status == 401;
      },
      10s));
  ExpectRefused(*service, "/api/run", "Authorization: Bearer s3cret-ann\r\n", 401,
                "removed caller");
  ExpectServed("/api/run", "Authorization: Bearer bob-token\r\n", "kept caller");

  // A bad new file keeps the last good list and says why, once.
  file.Write("bob sha256:" + Hex(access::Sha256("bob-token")) + "\ndan\n");
  EXPECT_TRUE(
      Eventually([&] { return service->Err().find("not reloaded") != std::string::npos; }, 10s));
  std::this_thread::sleep_for(2500ms);  // two more rounds of looking at the file
  ExpectServed("/api/run", "Authorization: Bearer bob-token\r\n", "after a bad file");
  // A file others may read is refused the same way.
  file.Write("eve eve-token\n", 0644);
  EXPECT_TRUE(
      Eventually([&] { return service->Err().find("others may read") != std::string::npos; }, 10s));
  ExpectRefused(*service, "/api/run", "Authorization: Bearer eve-token\r\n", 401, "mode 0644");

  const std::string path = file.Path();
  EXPECT_EQ(LogMessages(service->Err()),
            "Starting listen server on 8084...\n"
            "Access tokens file " +
                path +
                " reloaded: 1 caller\n"
                "Access tokens file " +
                path +
                " not reloaded, keeping the last good list: line 2: "
                "expected NAME SECRET\n"
                "Access tokens file " +
                path +
                " not reloaded, keeping the last good list: others "
                "may read or write it (make it mode 0640 or stricter)\n");
  for (std::string_view secret : {"s3cret", "bob-token", "cy-token", "eve-token"}) {
    EXPECT_EQ(service->Err().find(secret), std::string::npos) << secret;
  }
}

TEST(E2EAccess, ABadTokensFileStopsTheStart) {
  TokensFile file;
  const std::string digest = Hex(access::Sha256("x"));
  struct Case {
    std::string name, text;
    mode_t mode;
    std::string why;
    uid_t owner = 0;
  } cases[] = {
      {"owned by another user", "ann a\n", 0600,
       "owned by user 65534, neither root nor the service's user (chown it to one of them)", 65534},
      {"others may read", "ann a\n", 0644,
       "others may read or write it (make it mode 0640 or stricter)"},
      {"group may write", "ann a\n", 0660,
       "its group may write it (make it mode 0640 or stricter)"},
      {"no secret", "# callers\nann a\nbob\n", 0600, "line 3: expected NAME SECRET"},
      {"three fields", "ann a b\n", 0600, "line 1: expected NAME SECRET"},
      {"short digest", "ann sha256:abc\n", 0600, "line 1: sha256: needs 64 lower-case hex digits"},
      {"upper-case digest", "ann sha256:" + std::string(64, 'A') + "\n", 0600,
       "line 1: sha256: needs 64 lower-case hex digits"},
      {"bad name", "a/b x\n", 0600, "line 1: name may hold only letters, digits and . _ @ -"},
      {"name twice", "ann a\nann b\n", 0600, "line 2: caller ann given twice"},
      {"token twice", "ann x\nbob sha256:" + digest + "\n", 0600, "line 2: token given twice"},
      {"empty", "", 0600, "no caller"},
      {"comments only", "# nobody yet\n\n", 0640, "no caller"},
  };
  for (const Case& c : cases) {
    file.Write(c.text, c.mode);
    ASSERT_EQ(::chown(file.Path().c_str(), c.owner, static_cast<gid_t>(-1)), 0) << c.name;
    testing::RunOptions options;
    options.env = {"TARNWICK_TOKENS_FILE=" + file.Path(), "Tailscale_Addr=127.0.0.1"};
    testing::RunResult r = RunService({}, options);
    EXPECT_EQ(r.exitCode, 1) << c.name;
    EXPECT_EQ(LogMessages(r.err), "Access tokens file " + file.Path() + ": " + c.why + "\n")
        << c.name;
  }
  testing::RunOptions options;
  options.env = {"TARNWICK_TOKENS_FILE=/nonexistent/tarnwick-tokens"};
  testing::RunResult r = RunService({}, options);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(LogMessages(r.err),
            "Access tokens file /nonexistent/tarnwick-tokens: No such file or directory\n");
}

// Origin, Host and Sec-Fetch-Site against the run endpoint and /mcp, without tokens and with
// them.
TEST(E2EAccess, BrowserChecksOnTheRunAndMcpEndpoints) {
  struct Case {
    std::string name, headers;
    int status;  // 200: the run happens
  };
  const std::vector<Case> open = {
      {"curl: no Origin, no Sec-Fetch-Site, any Host", "Host: anything.example\r\n", 200},
      {"same origin", "Origin: http://127.0.0.1:8084\r\n", 200},
      {"same origin, localhost in any case",
       "Host: LocalHost:8084\r\nOrigin: http://localhost:8084\r\n", 200},
      {"same origin over IPv6", "Host: [::1]:8084\r\nOrigin: http://[::1]:8084\r\n", 200},
      {"configured host", "Host: tarnwick.lan:8084\r\nOrigin: http://tarnwick.lan:8084\r\n", 200},
      {"configured origin", "Origin: https://ops.example:8443\r\n", 200},
      {"same-origin fetch", "Origin: http://127.0.0.1:8084\r\nSec-Fetch-Site: same-origin\r\n",
       200},
      {"Sec-Fetch-Site: none (typed in)", "Sec-Fetch-Site: none\r\n", 200},
      {"foreign origin", "Origin: http://evil.example\r\n", 403},
      {"opaque origin", "Origin: null\r\n", 403},
      {"origin with another port", "Origin: http://127.0.0.1:8085\r\n", 403},
      {"origin without the port", "Origin: http://127.0.0.1\r\n", 403},
      {"https origin not configured", "Origin: https://127.0.0.1:8084\r\n", 403},
      {"rebound name", "Host: evil.example:8084\r\nOrigin: http://evil.example:8084\r\n", 403},
      {"cross-site fetch without Origin", "Sec-Fetch-Site: cross-site\r\n", 403},
      {"cross-site fetch with a good Origin",
       "Origin: http://127.0.0.1:8084\r\nSec-Fetch-Site: cross-site\r\n", 403},
  };
  {
    auto service = StartHTTPService({"TARNWICK_ALLOWED_HOSTS=other.lan, tarnwick.lan",
                                     "TARNWICK_ALLOWED_ORIGINS=https://ops.example:8443"});
    ASSERT_TRUE(service->Alive());
    for (std::string_view route : {"/api/run", "/mcp"}) {
      for (const Case& c : open) {
        // Without tokens, /mcp also wants a Host that names this service.
        const int status = route == "/mcp" && c.name.starts_with("curl") ? 403 : c.status;
        const std::string where = std::string(route) + ": " + c.name;
        if (status == 200) {
          ExpectServed(route, c.headers, where);
        } else {
          ExpectRefused(*service, route, c.headers, status, where);
        }
      }
    }
    // The Host rule of /mcp on its own.
    for (std::string_view host : {"127.0.0.1", "localhost:8084", "[::1]:8084", "tarnwick.lan"}) {
      ExpectServed("/mcp", "Host: " + std::string(host) + "\r\n", std::string(host));
    }
    for (std::string_view host : {"evil.example:8084", "evil.example", "127.0.0.1.evil.example"}) {
      ExpectRefused(*service, "/mcp", "Host: " + std::string(host) + "\r\n", 403,
                    std::string(host));
    }
    // Any method is checked first; the method's own refusal comes after.
    Response get = Send("GET", "/api/run", "Origin: http://evil.example\r\n");
    EXPECT_EQ(get.status, 403);
    get = Send("GET", "/api/run", "Origin: http://127.0.0.1:8084\r\n");
    EXPECT_EQ(get.status, 400);
    EXPECT_EQ(get.body, R"({"error":"The Method failed"})");
    // The read-only document is not a browser target.
    EXPECT_EQ(Send("GET", "/api/whitelist", "Origin: http://evil.example\r\n").status, 200);
  }

  // With tokens, the browser checks come first; then the token.
  TokensFile file;
  file.Write("ann s3cret-ann\n");
  auto service = StartHTTPService({"TARNWICK_TOKENS_FILE=" + file.Path()});
  ASSERT_TRUE(service->Alive());
  const std::string token = "Authorization: Bearer s3cret-ann\r\n";
  const std::vector<Case> withTokens = {
      {"foreign origin, right token", "Origin: http://evil.example\r\n" + token, 403},
      {"cross-site, right token", "Sec-Fetch-Site: cross-site\r\n" + token, 403},
      {"same origin, no token", "Origin: http://127.0.0.1:8084\r\n", 401},
      {"same origin, right token", "Origin: http://127.0.0.1:8084\r\n" + token, 200},
      {"foreign Host without Origin, right token", "Host: evil.example\r\n" + token, 200},
  };
  for (std::string_view route : {"/api/run", "/mcp"}) {
    for (const Case& c : withTokens) {
      const std::string where = std::string(route) + ": " + c.name;
      if (c.status == 200) {
        ExpectServed(route, c.headers, where);
      } else {
        ExpectRefused(*service, route, c.headers, c.status, where);
      }
    }
  }
  EXPECT_EQ(Send("GET", "/api/whitelist", "Origin: http://evil.example\r\n").status, 401);
}

// A request that names a field the checks read twice is refused 400 before any check (a
// proxy in front might join the two or judge by the other one); an absolute-form target's
// authority stands for the Host field.
TEST(E2EAccess, RepeatedFieldsAndAbsoluteTargets) {
  auto service = StartHTTPService({});
  ASSERT_TRUE(service->Alive());
  const std::string repeated = R"({"error":"Bad Request: repeated header field"})";
  struct Case {
    std::string name, target, headers;
    int status;  // 200: the run happens
  };
  const std::vector<Case> cases = {
      {"two Origin fields", "",
       "Origin: http://127.0.0.1:8084\r\nOrigin: http://127.0.0.1:8084\r\n", 400},
      {"cross-site then same-origin", "",
       "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Site: same-origin\r\n", 400},
      {"two Authorization fields", "", "Authorization: Bearer a\r\nAuthorization: Bearer a\r\n",
       400},
      {"two MCP-Protocol-Version fields", "",
       "MCP-Protocol-Version: 2025-06-18\r\nMCP-Protocol-Version: 2025-06-18\r\n", 400},
      {"absolute target naming this service, foreign Host", "http://127.0.0.1:8084",
       "Host: evil.example:8084\r\nOrigin: http://127.0.0.1:8084\r\n", 200},
      {"absolute target naming another host, own Host", "http://evil.example:8084",
       "Origin: http://127.0.0.1:8084\r\n", 403},
  };
  for (std::string_view route : {"/api/run", "/mcp"}) {
    for (const Case& c : cases) {
      const std::string where = std::string(route) + ": " + c.name;
      const std::string target = c.target + std::string(route);
      const bool mcp = route == "/mcp";
      const std::string headers =
          c.headers + (mcp ? "Content-Type: application/json\r\n" : std::string());
      Response r = Send("POST", target, headers, mcp ? kMcpDisk : kDiskBody);
      EXPECT_EQ(r.status, c.status) << where << "\n" << r.body;
      if (c.status == 400) {
        EXPECT_EQ(r.body, repeated) << where;
      } else if (c.status == 403) {
        EXPECT_EQ(r.body, kForbidden) << where;
      } else {
        EXPECT_NE(r.body.find("Filesystem"), std::string::npos) << where;
      }
    }
  }
  // Without tokens /mcp judges the Host it is named by: the target's authority wins.
  Response r = Send("POST", "http://127.0.0.1:8084/mcp",
                    "Host: evil.example\r\nContent-Type: application/json\r\n", kMcpDisk);
  EXPECT_EQ(r.status, 200) << r.body;
  r = Send("POST", "http://evil.example/mcp", "Content-Type: application/json\r\n", kMcpDisk);
  EXPECT_EQ(r.status, 403) << r.body;
  // Two Host fields never get that far: the server refuses them itself.
  for (std::string_view version : {"1.0", "1.1"}) {
    RawClient c(8084);
    ASSERT_TRUE(c.Send("POST /api/run HTTP/" + std::string(version) +
                       "\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\nContent-Length: 20\r\n\r\n" +
                       std::string(kDiskBody)));
    auto one = c.ReadResponse();
    ASSERT_TRUE(one.has_value()) << version;
    EXPECT_EQ(one->status, 400) << version;
  }
  EXPECT_EQ(service->Children(), std::vector<std::string>{});
}

// The guard's refusals of /mcp are counted and audited like those of the run endpoint.
TEST(E2EAccess, McpRefusalsAreCountedAndAudited) {
  TokensFile file;
  file.Write("ann s3cret-ann\n");
  auto service = StartHTTPService({"TARNWICK_TOKENS_FILE=" + file.Path(), "TARNWICK_AUDIT=1"});
  ASSERT_TRUE(service->Alive());
  ExpectRefused(*service, "/mcp", "", 401, "no token");
  ExpectRefused(*service, "/mcp", "Origin: http://evil.example\r\n", 403, "foreign origin");
  ExpectRefused(*service, "/api/run", "", 401, "no token on the run endpoint");
  const Response metrics = Send("GET", "/metrics", "Authorization: Bearer s3cret-ann\r\n");
  ASSERT_EQ(metrics.status, 200);
  for (std::string_view sample : {
           R"(tarnwick_refusals_total{via="mcp",reason="unauthorized"} 1)",
           R"(tarnwick_refusals_total{via="mcp",reason="forbidden"} 1)",
           R"(tarnwick_refusals_total{via="http",reason="unauthorized"} 1)",
       }) {
    EXPECT_NE(metrics.body.find(std::string(sample) + "\n"), std::string::npos) << sample;
  }
  const std::string err = service->Err();
  for (std::string_view line : {
           R"("via":"mcp","remote":"127.0.0.1:)",
           R"(,"args":[],"refused":"unauthorized"})",
           R"(,"args":[],"refused":"forbidden"})",
       }) {
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  }
  std::size_t mcpLines = 0;
  for (std::size_t at = 0; (at = err.find(R"("via":"mcp")", at)) != std::string::npos; ++at) {
    ++mcpLines;
  }
  EXPECT_EQ(mcpLines, 2u) << err;
  EXPECT_EQ(err.find("s3cret"), std::string::npos);
}

// Twenty callers sending a run body one byte a second hold no slot: a twenty-first runs.
TEST(E2EAccess, TricklingBodiesDoNotStopARun) {
  auto service = StartHTTPService({});
  ASSERT_TRUE(service->Alive());
  const std::string body(kPingBody);
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 20; ++i) {
    slow.push_back(std::make_unique<RawClient>(8084));
    ASSERT_TRUE(
        slow.back()->Send("POST /api/run HTTP/1.1\r\nHost: 127.0.0.1:8084\r\n"
                          "Content-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n"));
  }
  std::size_t sent = 0;
  auto trickle = [&] {
    for (auto& c : slow) c->Send(body.substr(sent, 1));
    ++sent;
  };
  trickle();
  std::this_thread::sleep_for(1s);
  trickle();
  ExpectServed("/api/run", "", "the twenty-first caller");
  std::this_thread::sleep_for(1s);
  trickle();
  EXPECT_EQ(service->Children(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarnwick::fault
