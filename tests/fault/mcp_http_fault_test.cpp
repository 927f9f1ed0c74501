// The real binary's /mcp on 127.0.0.1:8084 under hostile load: batches bounded and run at
// once, a client that closes in the middle of a batch, clients that send batch after batch
// and never read. Every run here is "ping" pointed at 127.0.0.1, which takes three seconds:
// a child that was not killed is still there when the test looks.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstddef>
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
using http::testing::RawClient;
using http::testing::Response;
using tarnwick::testing::Eventually;
using tarnwick::testing::Service;
using tarnwick::testing::StartHTTPService;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Resident memory says nothing under a sanitizer (quarantine, shadow memory), and neither do
// response times: every access is instrumented, the service's and the test's.
constexpr bool kUninstrumented = false;
#else
constexpr bool kUninstrumented = true;
#endif

std::string Ping(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"ping","arguments":{"args":["127.0.0.1"]}}})";
}

// A batch of pings with ids 1..n.
std::string Pings(int n) {
  std::string out = "[";
  for (int id = 1; id <= n; ++id) out += (id > 1 ? "," : "") + Ping(id);
  return out + "]";
}

std::string McpRequest(std::string_view body) {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:8084\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

Response PostMcp(std::string_view body, std::chrono::milliseconds bound = 30s) {
  RawClient client(8084);
  EXPECT_TRUE(client.Send(McpRequest(body)));
  auto r = client.ReadResponse(false, bound);
  EXPECT_TRUE(r.has_value());
  return r.value_or(Response{});
}

// The sum of the samples of `family` on /metrics whose labels hold `label`.
double Metric(std::string_view family, std::string_view label) {
  RawClient client(8084);
  EXPECT_TRUE(client.Send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto r = client.ReadResponse();
  EXPECT_TRUE(r.has_value() && r->status == 200);
  double sum = 0;
  const std::string body = r ? r->body : "";
  for (std::size_t at = 0, end; (end = body.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string_view line = std::string_view(body).substr(at, end - at);
    if (!line.starts_with(std::string(family) + "{") || line.find(label) == std::string::npos) {
      continue;
    }
    sum += std::stod(std::string(line.substr(line.rfind(' ') + 1)));
  }
  return sum;
}

double Started() { return Metric("tarnwick_runs_started_total", R"(via="mcp")"); }
double Finished() { return Metric("tarnwick_runs_finished_total", R"(via="mcp")"); }

// The audit lines of runs (not refusals) in `err`.
std::size_t AuditedRuns(const std::string& err) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = err.find(R"("outcome":")", at)) != std::string::npos; ++at) ++n;
  return n;
}

class E2EMcpHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = StartHTTPService({"TARNWICK_AUDIT=1"});
    ASSERT_TRUE(service_->Alive()) << service_->Err();
  }
  void TearDown() override {
    EXPECT_TRUE(Eventually([this] { return service_->Children().empty(); }))
        << ::testing::PrintToString(service_->Children());
  }
  std::unique_ptr<Service> service_;
};

TEST_F(E2EMcpHostile, ABatchOfSixtyFiveIsRefusedWholeAndRunsNothing) {
  const Response r = PostMcp(Pings(65));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(
      r.body,
      R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: a batch holds at most 64 messages"},"id":null})");
  EXPECT_EQ(service_->Children(), std::vector<std::string>{});
  EXPECT_EQ(Started(), 0);
  EXPECT_EQ(AuditedRuns(service_->Err()), 0u);
}

TEST_F(E2EMcpHostile, TwentyFivePingsInOneBatchTakeAboutOnePing) {
  const auto start = std::chrono::steady_clock::now();
  const Response r = PostMcp(Pings(25));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.status, 200) << r.body;
  // One ping takes three seconds; twenty in a row would take a minute.
  EXPECT_LT(took, 10s);
  const boost::json::array replies = boost::json::parse(r.body).as_array();
  ASSERT_EQ(replies.size(), 25u);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replies[i].at("id"), static_cast<int>(i) + 1);
    if (i < 20) {
      EXPECT_EQ(replies[i].at("result").at("isError"), false);
      EXPECT_NE(replies[i].at("result").at("content").at(0).at("text").as_string().find(
                    "127.0.0.1 ping statistics"),
                boost::json::string::npos);
    } else {
      EXPECT_EQ(replies[i].at("error").at("code"), -32000);
    }
  }
  EXPECT_EQ(Started(), 20);
  EXPECT_EQ(AuditedRuns(service_->Err()), 20u);
}

TEST_F(E2EMcpHostile, AClientClosingMidBatchLeavesNoChildAndCountsOnlyWhatStarted) {
  {
    // Gone at once: the calls admitted before the service noticed may have started; the
    // others never do.
    RawClient client(8084);
    ASSERT_TRUE(client.Send(McpRequest(Pings(20))));
    client.Close(true);
  }
  // Ping would run for three seconds: every child is killed well before.
  EXPECT_TRUE(Eventually([this] { return service_->Children().empty(); }, 1500ms))
      << ::testing::PrintToString(service_->Children());
  EXPECT_TRUE(Eventually([] { return Finished() == Started(); }, 5s));
  const double started = Started();
  EXPECT_LT(started, 20);
  EXPECT_EQ(AuditedRuns(service_->Err()), static_cast<std::size_t>(started));

  {
    // Gone once every call runs: all twenty children are killed.
    RawClient client(8084);
    ASSERT_TRUE(client.Send(McpRequest(Pings(20))));
    ASSERT_TRUE(Eventually([this] { return service_->Children().size() == 20; }, 2s));
    client.Close();
  }
  EXPECT_TRUE(Eventually([this] { return service_->Children().empty(); }, 1500ms))
      << ::testing::PrintToString(service_->Children());
  EXPECT_TRUE(Eventually([&] { return Finished() == started + 20; }, 5s));
  EXPECT_EQ(Started(), started + 20);
}

TEST_F(E2EMcpHostile, ClientsThatSendBatchesAndNeverReadHoldLittleAndDelayNobody) {
  std::string tools = "[";
  for (int id = 1; id <= 64; ++id) {
    tools += (id > 1 ? "," : "") + std::string(R"({"jsonrpc":"2.0","id":)") + std::to_string(id) +
             R"(,"method":"tools/list"})";
  }
  tools += "]";
  const std::string request = McpRequest(tools);
  std::string pipelined;
  for (int i = 0; i < 40; ++i) pipelined += request;

  const long before = service_->Stats().rssKiB;
  std::vector<std::unique_ptr<RawClient>> readers;
  for (int i = 0; i < 20; ++i) {
    readers.push_back(std::make_unique<RawClient>(8084));
    ASSERT_TRUE(readers.back()->Send(pipelined));
  }
  std::this_thread::sleep_for(1s);  // every connection as far as its client lets it go

  std::vector<std::chrono::steady_clock::duration> waits;
  for (int i = 0; i < 7; ++i) {
    RawClient other(8084);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(other.Send("GET /api/whitelist HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto r = other.ReadResponse();
    waits.push_back(std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
  }
  std::sort(waits.begin(), waits.end());
  if (kUninstrumented) {
    EXPECT_LT(waits[waits.size() / 2], 50ms);
    // Each connection holds at most the answer it is writing; the kernel holds the rest.
    EXPECT_LT(service_->Stats().rssKiB - before, 16 * 1024) << "KiB before: " << before;
  }
  readers.clear();
}

}  // namespace
}  // namespace tarnwick::fault
