// The /mcp endpoint on an in-process server: the wire rules of Streamable HTTP (statuses,
// 202s, batches by version, the version header, SSE only when asked for), the body bound, the
// shared slots, and a client that closes its connection in the middle of a call.

#include "mcp/http.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "dialog.h"
#include "messages.h"
#include "http/test_client.h"
#include "support/service.h"

namespace tarnwick::mcp {
namespace {

using http::testing::MakeRequest;
using http::testing::RawClient;
using http::testing::Response;
using http::testing::TestServer;
using tarnwick::testing::Eventually;
using testing::Ended;
using namespace std::chrono_literals;
using testing::Call;
using testing::FamilyRow;

const config::CommandTable kTable{
    {"tick5", FamilyRow({"tick:5"})}, {"tick3s", FamilyRow({"tick:30"})},
    {"stay", FamilyRow({"stay"})},    {"leave", FamilyRow({"leave"})},
    {"quick", FamilyRow({"lines:1"})},
};

class McpHttp : public ::testing::Test {
 protected:
  http::Router Routes() {
    http::Router router;
    router.Handle("/mcp", [this](http::ResponseWriter& w, http::Request& r) {
      return HTTPHandler(w, r, catalogue_, limiter_);
    });
    return router;
  }

  Response Post(std::string_view body, std::string_view headers = "") {
    RawClient client(server_.Port());
    EXPECT_TRUE(client.Send(MakeRequest("POST", "/mcp", headers, body)));
    auto response = client.ReadResponse(false, 20s);
    EXPECT_TRUE(response.has_value()) << body;
    return response.value_or(Response{});
  }

  void TearDown() override {
    EXPECT_TRUE(Eventually([this] { return limiter_.InUse() == 0; })) << "a slot was kept";
  }

  const Catalogue catalogue_{kTable};
  executor::Limiter limiter_{2};
  TestServer server_{Routes()};
};

constexpr std::string_view kBothTypes = "Accept: application/json, text/event-stream\r\n";

// What `client` reads until `text` has arrived (or `bound` has passed, or the end).
std::string ReadUntilText(RawClient& client, std::string_view text,
                          std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::string seen;
  while (seen.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const std::string more = client.ReadBytes(1, left);
    if (more.empty()) break;
    seen += more;
  }
  return seen;
}

// A JSON array of `n` copies of `member`.
std::string Batch(const std::string& member, int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += member;
  }
  return out + "]";
}

TEST_F(McpHttp, WireRules) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string pong = R"({"jsonrpc":"2.0","result":{},"id":1})";
  const std::string note = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  const std::string invalid =
      R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"},"id":null})";
  const std::string tooLong =
      R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: a batch holds at most 64 messages"},"id":null})";
  struct Case {
    std::string name;
    std::string method;
    std::string headers;
    std::string body;
    int status;
    std::string want;  // the exact body
  };
  const std::vector<Case> cases = {
      {"ping", "POST", "", ping, 200, pong},
      {"ping with the SSE type accepted", "POST", std::string(kBothTypes), ping, 200, pong},
      {"a session id is ignored", "POST", "Mcp-Session-Id: abc\r\n", ping, 200, pong},
      {"every supported version header", "POST", "MCP-Protocol-Version: 2025-11-25\r\n", ping, 200,
       pong},
      {"unsupported version header", "POST", "MCP-Protocol-Version: 2026-01-01\r\n", ping, 400,
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Bad Request: Unsupported protocol version: 2026-01-01"},"id":null})"},
      {"unknown method", "POST", "", R"({"jsonrpc":"2.0","id":"x","method":"resources/list"})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":"x"})"},
      {"parse error", "POST", "", "{\"jsonrpc\":", 400,
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})"},
      {"a refused call", "POST", "", Call("4", "rm"), 200,
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Tool rm not found in whitelist"},"id":4})"},
      {"notification", "POST", "", note, 202, ""},
      {"cancel notification", "POST", "",
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})", 202, ""},
      {"response", "POST", "", R"({"jsonrpc":"2.0","id":9,"result":{}})", 202, ""},
      {"call without id runs nothing", "POST", "",
       R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"stay"}})", 202, ""},
      {"batch, no header", "POST", "", "[" + ping + "," + note + "]", 200, "[" + pong + "]"},
      {"batch, 2025-03-26", "POST", "MCP-Protocol-Version: 2025-03-26\r\n",
       "[" + ping + "," + ping + "]", 200, "[" + pong + "," + pong + "]"},
      {"batch of notifications", "POST", "", "[" + note + "]", 202, ""},
      {"batch, 2025-06-18", "POST", "MCP-Protocol-Version: 2025-06-18\r\n", "[" + ping + "]", 400,
       invalid},
      {"empty batch", "POST", "", " []", 400, invalid},
      {"batch of 64", "POST", "", Batch(ping, 64), 200, Batch(pong, 64)},
      {"batch of 65, calls included, runs nothing", "POST", "",
       " [" + Call("0", "stay") + "," + Batch(ping, 64).substr(1), 400, tooLong},
      {"batch of 65 across lines", "POST", "", Batch(ping + "\n", 65), 400, tooLong},
      {"a member's commas and brackets are not members", "POST", "",
       "[" + std::string(R"({"jsonrpc":"2.0","id":"],[,,,{,,,","method":"ping"})") + "," +
           Batch(ping, 63).substr(1),
       200,
       "[" + std::string(R"({"jsonrpc":"2.0","result":{},"id":"],[,,,{,,,"})") + "," +
           Batch(pong, 63).substr(1)},
      {"a member holding 100 values", "POST", "",
       R"([{"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":[)" + Batch("1", 100).substr(1) +
           "}}]",
       200, "[" + pong + "]"},
      {"GET", "GET", "", "", 405,
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Method not allowed"},"id":null})"},
      {"DELETE", "DELETE", "", "", 405,
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Method not allowed"},"id":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_.Port());
    ASSERT_TRUE(client.Send(MakeRequest(c.method, "/mcp", c.headers, c.body)));
    auto r = client.ReadResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.want);
    if (!c.want.empty()) {
      EXPECT_EQ(r->Header("Content-Type"), "application/json");
    }
    if (c.status == 405) {
      EXPECT_EQ(r->Header("Allow"), "POST");
    }
    EXPECT_EQ(r->Header("Mcp-Session-Id"), std::nullopt);
  }
  EXPECT_EQ(limiter_.InUse(), 0);
}

TEST_F(McpHttp, TheBodyBoundIsTheRunEndpointsAndAnswers413) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  Response fits = Post(std::string(kMaxHTTPBody - ping.size(), ' ') + ping);
  EXPECT_EQ(fits.status, 200);
  Response over = Post(std::string(kMaxHTTPBody - ping.size() + 1, ' ') + ping);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, R"({"error":"Request body too large"})");
}

TEST_F(McpHttp, TheVersionOfTheRequestDecidesTheCatalogue) {
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  struct Case {
    std::string header;
    bool annotations;
    bool titles;
  };
  for (const Case& c :
       {Case{"", true, false}, Case{"MCP-Protocol-Version: 2024-11-05\r\n", false, false},
        Case{"MCP-Protocol-Version: 2025-06-18\r\n", true, true}}) {
    SCOPED_TRACE(c.header);
    const Response r = Post(list, c.header);
    EXPECT_EQ(r.body.find("\"annotations\"") != std::string::npos, c.annotations);
    EXPECT_EQ(r.body.find("\"title\"") != std::string::npos, c.titles);
  }
  // initialize negotiates from its params, whatever the header says.
  const Response init = Post(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})");
  EXPECT_EQ(boost::json::parse(init.body).at("result").at("protocolVersion"), "2025-11-25");
}

TEST_F(McpHttp, ProgressComesAsAnSseStreamOnlyWhenAskedFor) {
  // SSE: the notifications, then the reply, then the end; no event ids.
  {
    const Response r =
        Post(Call("1", "tick5", R"({"progressToken":"t"})"), std::string(kBothTypes));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "text/event-stream");
    std::vector<boost::json::value> events;
    std::size_t at = 0;
    while ((at = r.body.find("event: message\ndata: ", at)) != std::string::npos) {
      at += 21;
      const std::size_t end = r.body.find("\n\n", at);
      ASSERT_NE(end, std::string::npos);
      events.push_back(boost::json::parse(r.body.substr(at, end - at)));
      at = end + 2;
    }
    EXPECT_EQ(r.body.find("id:"), std::string::npos);
    ASSERT_GE(events.size(), 2u) << r.body;
    std::uint64_t last = 0;
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i].at("method"), "notifications/progress");
      EXPECT_EQ(events[i].at("params").at("progressToken"), "t");
      const auto progress = events[i].at("params").at("progress").to_number<std::uint64_t>();
      EXPECT_GT(progress, last);
      last = progress;
    }
    EXPECT_EQ(events.back().at("id"), 1);
    EXPECT_EQ(events.back().at("result").at("isError"), false);
  }
  // No token, or a client that takes JSON only: one JSON reply.
  for (const auto& [body, headers] :
       {std::pair<std::string, std::string>{Call("2", "tick5"), std::string(kBothTypes)},
        {Call("3", "tick5", R"({"progressToken":"t"})"), "Accept: application/json\r\n"}}) {
    const Response r = Post(body, headers);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(boost::json::parse(r.body).at("result").at("isError"), false) << r.body;
  }
}

TEST_F(McpHttp, ABusyRefusalIsJsonAndTheSlotsAreShared) {
  ASSERT_TRUE(limiter_.AcquireAttempt());
  ASSERT_TRUE(limiter_.AcquireAttempt());
  const Response r = Post(Call("1", "tick5", R"({"progressToken":"t"})"), std::string(kBothTypes));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(
      r.body,
      R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Too many request(429),please retry in 15-30 seconds."},"id":1})");
  limiter_.Release();
  limiter_.Release();
}

TEST_F(McpHttp, AClientClosingItsConnectionKillsTheCallsChildAndFreesTheSlot) {
  RawClient client(server_.Port());
  ASSERT_TRUE(client.Send(
      MakeRequest("POST", "/mcp", kBothTypes, Call("1", "stay", R"({"progressToken":1})"))));
  // The SSE events carry the pids the fixture wrote.
  std::string seen;
  std::vector<int> pids;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pids.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    seen += client.ReadBytes(1, 1s);
    pids.clear();
    for (std::string_view word : {"child ", "descendant "}) {
      const auto at = seen.find(word);
      if (at == std::string::npos) continue;
      const auto end = seen.find_first_not_of("0123456789", at + word.size());
      if (end == std::string::npos) continue;
      pids.push_back(std::stoi(seen.substr(at + word.size())));
    }
  }
  ASSERT_EQ(pids.size(), 2u) << seen;
  EXPECT_EQ(limiter_.InUse(), 1);
  client.Close();
  for (int pid : pids) EXPECT_TRUE(Eventually([pid] { return Ended(pid); }, 5s)) << pid;
  EXPECT_TRUE(Eventually([this] { return limiter_.InUse() == 0; }, 5s));
}

TEST_F(McpHttp, ACallWhoseChildLeavesADescendantEndsAfterTheGrace) {
  const auto start = std::chrono::steady_clock::now();
  const Response r = Post(Call("1", "leave"));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 200);
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(limiter_.InUse(), 0);
}

}  // namespace
}  // namespace tarnwick::mcp

namespace tarnwick::mcp {
namespace {

// The calls of a batch run at once, each with its own slot: with two slots, two calls of a
// three-second command hold both together, the third is refused in its place, and every
// reply comes back in the batch's order.
TEST_F(McpHttp, TheCallsOfABatchRunAtOnceEachWithItsOwnSlot) {
  const std::string ping = R"({"jsonrpc":"2.0","id":"p","method":"ping"})";
  RawClient client(server_.Port());
  ASSERT_TRUE(client.Send(MakeRequest("POST", "/mcp", "",
                                      "[" + Call("1", "tick3s") + "," + Call("2", "tick3s") + "," +
                                          Call("3", "tick3s") + "," + ping + "]")));
  EXPECT_TRUE(Eventually([this] { return limiter_.InUse() == 2; }, 2s)) << "not at once";
  auto r = client.ReadResponse(false, 20s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  const boost::json::array replies = boost::json::parse(r->body).as_array();
  ASSERT_EQ(replies.size(), 4u) << r->body;
  for (int i : {0, 1}) {
    EXPECT_EQ(replies[i].at("id"), i + 1);
    EXPECT_EQ(replies[i].at("result").at("isError"), false) << r->body;
    EXPECT_NE(replies[i].at("result").at("content").at(0).at("text").as_string().find("tick 30"),
              boost::json::string::npos);
  }
  EXPECT_EQ(replies[2].at("id"), 3);
  EXPECT_EQ(replies[2].at("error").at("code"), kNoFreeSlot);
  EXPECT_EQ(replies[3].at("id"), "p");
  EXPECT_EQ(replies[3].at("result"), boost::json::object{});
}

// A reply that is there goes out at once, even while a later member still runs: the answer
// is never held whole.
TEST_F(McpHttp, ABatchSendsEachReplyOnceItAndThoseBeforeItAreThere) {
  const std::string ping = R"({"jsonrpc":"2.0","id":"p","method":"ping"})";
  RawClient client(server_.Port());
  ASSERT_TRUE(
      client.Send(MakeRequest("POST", "/mcp", "", "[" + ping + "," + Call("1", "tick3s") + "]")));
  const std::string first = ReadUntilText(client, R"("id":"p"})", 2s);
  EXPECT_NE(first.find(R"([{"jsonrpc":"2.0","result":{},"id":"p"})"), std::string::npos) << first;
  EXPECT_EQ(limiter_.InUse(), 1) << "the call should still run";
  const std::string rest = ReadUntilText(client, R"("id":1})", 20s);
  EXPECT_NE(rest.find(R"("id":1})"), std::string::npos) << rest;
}

// A client that goes away in the middle of a batch ends every call of it: each child (and
// each descendant holding its output) is killed and every slot given back.
TEST_F(McpHttp, AClientClosingMidBatchKillsEveryCallOfIt) {
  RawClient client(server_.Port());
  ASSERT_TRUE(client.Send(
      MakeRequest("POST", "/mcp", "", "[" + Call("1", "stay") + "," + Call("2", "stay") + "]")));
  ASSERT_TRUE(Eventually([this] { return limiter_.InUse() == 2; }, 5s));
  // Both children and both descendants are this process's own (the server runs in it).
  EXPECT_TRUE(Eventually([] { return tarnwick::testing::ChildrenOf(::getpid()).size() >= 2; }));
  client.Close();
  EXPECT_TRUE(Eventually([this] { return limiter_.InUse() == 0; }, 5s));
  EXPECT_TRUE(Eventually([] { return tarnwick::testing::ChildrenOf(::getpid()).empty(); }, 5s))
      << ::testing::PrintToString(tarnwick::testing::ChildrenOf(::getpid()));
}

// The slot of a call is free again before its answer is out: a client that sends its next
// call the moment it has read an answer never finds the last slot still held by the call it
// just read, whether that answer came as JSON or as the last SSE event.
TEST_F(McpHttp, TheNextCallAfterAnAnswerNeverMeetsItsOwnSlot) {
  ASSERT_TRUE(limiter_.AcquireAttempt());  // one of the two held throughout
  for (bool sse : {false, true}) {
    for (int round = 0; round < 200; ++round) {
      SCOPED_TRACE((sse ? "SSE round " : "JSON round ") + std::to_string(round));
      RawClient client(server_.Port());
      ASSERT_TRUE(
          client.Send(MakeRequest("POST", "/mcp", sse ? kBothTypes : "",
                                  Call("1", "quick", sse ? R"({"progressToken":1})" : ""))));
      // Read up to the reply itself, the way a client does that stops at the final message
      // (before the end of the SSE stream's framing).
      const std::string seen = ReadUntilText(client, R"("id":1})", 10s);
      ASSERT_NE(seen.find(R"("id":1})"), std::string::npos) << seen;
      ASSERT_EQ(seen.find("-32000"), std::string::npos) << seen;
    }
  }
  limiter_.Release();
}

}  // namespace
}  // namespace tarnwick::mcp
