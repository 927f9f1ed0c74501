// POST /api/run through a real server on a loopback port: refusals, decoding, streaming on
// the wire, disconnects, the write deadline and the slot limit.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "api/api_test_util.h"
#include "api/handler.h"
#include "config/whitelist.h"
#include "executor/executor.h"
#include "http/test_client.h"
#include "support/eventually.h"

namespace tarnwick::api {
namespace {

using http::testing::MakeRequest;
using http::testing::RawClient;
using http::testing::Response;
using http::testing::TestServer;
using tarnwick::testing::Eventually;
using testing::AllSlotsTaken;
using testing::kFixtureDir;
using testing::StderrCapture;
using testing::TempDir;
using namespace std::chrono_literals;

const std::string kEmit = kFixtureDir + "/emit";
const std::string kGate = kFixtureDir + "/api_gate";
const std::string kMissing = "/nonexistent/tarnwick-api-test-program";

// Fixture commands for the shapes a run can take.
const config::CommandTable& TestTable() {
  static const config::CommandTable table{
      {"hello", {kEmit, {"out:hello\\n"}, false, ""}},
      {"two_lines", {kEmit, {"out:first\\n", "err:second\\n", "exit:2"}, false, ""}},
      {"missing", {kMissing, {}, false, ""}},
      // api_gate FIRST GATE SECOND: the test decides when the second line comes.
      {"gate", {kGate, {}, true, "^[a-zA-Z0-9/._-]+$"}},
      // A line, then a long pause in which the write deadline passes, then a line.
      {"late", {kEmit, {"out:early\\n", "sleep:4000", "out:late\\n", "sleep:60000"}, false, ""}},
  };
  return table;
}

// "/api/run" serves the fixture table, "/default/run" the service's own table.
http::Router Routes() {
  http::Router router;
  router.Handle("/api/run", [](http::ResponseWriter& w, http::Request& r) {
    return RunHandler(w, r, TestTable());
  });
  router.Handle("/default/run",
                [](http::ResponseWriter& w, http::Request& r) { return RunHandler(w, r); });
  return router;
}

std::string Post(std::string_view target, std::string_view body) {
  return MakeRequest("POST", target, "", body);
}

Response RoundTrip(std::uint16_t port, const std::string& request) {
  RawClient client(port);
  EXPECT_TRUE(client.Send(request));
  auto response = client.ReadResponse();
  EXPECT_TRUE(response.has_value()) << request;
  return response.value_or(Response{});
}

// Reads the header of a streamed answer, byte by byte so nothing of the body is taken.
std::string ReadHead(RawClient& client) {
  std::string head;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    std::string byte = client.ReadBytes(1);
    if (byte.empty()) break;
    head += byte;
  }
  return head;
}

std::string Chunk(std::string_view data) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx", data.size());
  return std::string(size) + "\r\n" + std::string(data) + "\r\n";
}

class RunHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(executor::globalLimiter.InUse(), 0); }
  void TearDown() override {
    EXPECT_TRUE(Eventually([] { return executor::globalLimiter.InUse() == 0; }))
        << "a slot was not given back";
  }
  TestServer server_{Routes()};
};

TEST_F(RunHandlerTest, RefusalsAnswerTheirFixedJsonBodyAndFreeTheSlot) {
  const std::string kMethod = R"({"error":"The Method failed"})";
  const std::string kDecoder = R"({"error":"The decoder failed"})";
  const std::string kBuild = R"({"error":"The buildcommand failed"})";
  struct Case {
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {MakeRequest("GET", "/default/run"), 400, kMethod},
      {MakeRequest("post", "/default/run", "", R"({"alias":"sys_disk"})"), 400, kMethod},
      {MakeRequest("PUT", "/default/run", "", R"({"alias":"sys_disk"})"), 400, kMethod},
      {Post("/default/run", ""), 400, kDecoder},
      {Post("/default/run", " \r\n\t "), 400, kDecoder},
      {Post("/default/run", R"({"alias":)"), 400, kDecoder},
      {Post("/default/run", R"({"alias" "sys_disk"})"), 400, kDecoder},
      {Post("/default/run", R"(["sys_disk"])"), 400, kDecoder},
      {Post("/default/run", R"("sys_disk")"), 400, kDecoder},
      {Post("/default/run", "7"), 400, kDecoder},
      {Post("/default/run", R"({"alias":1})"), 400, kDecoder},
      {Post("/default/run", R"({"alias":"sys_disk","args":"x"})"), 400, kDecoder},
      {Post("/default/run", R"({"alias":"ping","args":["127.0.0.1",1]})"), 400, kDecoder},
      // A body that cannot be read (a malformed chunk).
      {"POST /default/run HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
       kDecoder},
      {Post("/default/run", "null"), 400, kBuild},
      {Post("/default/run", "{}"), 400, kBuild},
      {Post("/default/run", R"({"args":["x"]})"), 400, kBuild},
      {Post("/default/run", R"({"alias":"nope"})"), 400, kBuild},
      {Post("/default/run", R"({"alias":"SYS_DISK"})"), 400, kBuild},
      {Post("/default/run", R"({"alias":"ls_all","args":["x"]})"), 400, kBuild},
      {Post("/default/run", R"({"alias":"ping","args":["-c","9"]})"), 400, kBuild},
      {Post("/default/run", R"({"alias":"ping","args":["a;b"]})"), 400, kBuild},
  };
  for (const Case& c : cases) {
    Response r = RoundTrip(server_.Port(), c.request);
    EXPECT_EQ(r.status, c.status) << c.request;
    EXPECT_EQ(r.body, c.body) << c.request;
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << c.request;
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.body.size())) << c.request;
    EXPECT_EQ(executor::globalLimiter.InUse(), 0) << c.request;
  }
}

// The method and the body are looked at before a slot is taken; everything that decodes gets
// 429 while all slots are taken, even what would not build.
TEST_F(RunHandlerTest, WhileAllSlotsAreTakenDecodedRequestsGet429) {
  const std::string kBusy = R"({"error":"Too many request"})";
  AllSlotsTaken slots;
  ASSERT_EQ(slots.Taken(), 20);
  struct Case {
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {Post("/default/run", R"({"alias":"sys_disk"})"), 429, kBusy},
      {Post("/api/run", R"({"alias":"hello"})"), 429, kBusy},
      {Post("/default/run", "{}"), 429, kBusy},
      {Post("/default/run", R"({"alias":"nope"})"), 429, kBusy},
      {MakeRequest("GET", "/default/run"), 400, R"({"error":"The Method failed"})"},
      {Post("/default/run", "not json at all"), 400, R"({"error":"The decoder failed"})"},
  };
  for (const Case& c : cases) {
    Response r = RoundTrip(server_.Port(), c.request);
    EXPECT_EQ(r.status, c.status) << c.request;
    EXPECT_EQ(r.body, c.body) << c.request;
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << c.request;
    EXPECT_EQ(r.Header("Retry-After"), std::nullopt) << c.request;
    EXPECT_EQ(executor::globalLimiter.InUse(), 20) << c.request;
  }
}

// A caller still sending its body holds no slot: twenty of them do not stop a run.
TEST_F(RunHandlerTest, CallersTricklingABodyHoldNoSlot) {
  std::vector<std::unique_ptr<RawClient>> trickling;
  for (int i = 0; i < 20; ++i) {
    trickling.push_back(std::make_unique<RawClient>(server_.Port()));
    ASSERT_TRUE(trickling.back()->Send(
        "POST /api/run HTTP/1.1\r\nHost: test\r\nContent-Length: 17\r\n\r\n{\"al"));
  }
  Response served = RoundTrip(server_.Port(), Post("/api/run", R"({"alias":"hello"})"));
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "hello\n");
  EXPECT_EQ(executor::globalLimiter.InUse(), 0);
  // Each still gets its run once the rest arrives.
  for (auto& c : trickling) ASSERT_TRUE(c->Send(R"(ias":"hello"})"));
  for (auto& c : trickling) {
    auto r = c->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello\n");
  }
}

TEST_F(RunHandlerTest, RunsStreamEachLineAndTheErrorTrailer) {
  const std::string kTrailer = "\n[ERROR] Command executed with error: ";
  struct Case {
    std::string body;
    std::vector<std::string> chunks;
  } cases[] = {
      {R"({"alias":"hello"})", {"hello\n"}},
      {R"({"ALIAS":"hello"})", {"hello\n"}},
      {R"({"alias":"hello","args":[]})", {"hello\n"}},
      {R"({"alias":"hello","args":null})", {"hello\n"}},
      {R"({"alias":"hello","other":{"x":[1,2]}})", {"hello\n"}},
      {R"({"alias":"hello"} trailing {{{ garbage)", {"hello\n"}},
      {R"( {"alias":"hello"}{"alias":"two_lines"})", {"hello\n"}},
      // stdout and stderr share the pipe; the exit status comes last.
      {R"({"alias":"two_lines"})", {"first\n", "second\n", kTrailer + "exit status 2 \n"}},
      {R"({"alias":"missing"})",
       {kTrailer + "fork/exec " + kMissing + ": no such file or directory \n"}},
  };
  for (const Case& c : cases) {
    Response r = RoundTrip(server_.Port(), Post("/api/run", c.body));
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_TRUE(r.chunked) << c.body;
    EXPECT_EQ(r.chunks, c.chunks) << c.body;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << c.body;
    EXPECT_TRUE(Eventually([] { return executor::globalLimiter.InUse() == 0; })) << c.body;
  }
}

TEST_F(RunHandlerTest, TheServicesOwnCommandsRun) {
  // ping without a target fails at once with its usage error: built from the fixed
  // arguments alone, started, and its failure streamed like any other.
  Response ping = RoundTrip(server_.Port(), Post("/default/run", R"({"alias":"ping"})"));
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body,
            "/bin/ping: usage error: Destination address required\n"
            "\n[ERROR] Command executed with error: exit status 1 \n");

  struct Case {
    std::string body;
    std::string start;
  } cases[] = {
      {R"({"alias":"sys_disk"})", "Filesystem"},
      {R"({"alias":"sys_disk","args":[]})", "Filesystem"},
      {R"({"alias":"sys_disk","args":null})", "Filesystem"},
      {R"({"alias":"sys_disk"} and then some text)", "Filesystem"},
      {R"({"ALIAS":"ls_all"})", "total "},
  };
  for (const Case& c : cases) {
    Response r = RoundTrip(server_.Port(), Post("/default/run", c.body));
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.body.rfind(c.start, 0), 0u) << c.body << "\n" << r.body;
    EXPECT_EQ(r.body.find("[ERROR]"), std::string::npos) << c.body << "\n" << r.body;
    EXPECT_EQ(r.body.back(), '\n') << c.body;
  }
}

// Sends `body` from a second thread: the server stops reading once it has answered, so a
// large body must not keep the test from reading that answer.
Response PostLarge(std::uint16_t port, const std::string& body) {
  RawClient client(port);
  std::string request = Post("/api/run", body);
  std::thread sender([&client, &request] { client.Send(request); });
  auto response = client.ReadResponse();
  // Wakes the sender should the server have stopped reading.
  ::shutdown(client.Fd(), SHUT_RDWR);
  sender.join();
  EXPECT_TRUE(response.has_value());
  return response.value_or(Response{});
}

TEST_F(RunHandlerTest, TheFirstValueMustEndWithinOneMebibyte) {
  const std::string kValue = R"({"alias":"hello"})";
  const std::string kTooLarge = R"({"error":"Request body too large"})";

  // Leading white space counts: the value ending on the last byte of the bound runs...
  Response fits = PostLarge(server_.Port(), std::string(kMaxRunBody - kValue.size(), ' ') + kValue);
  EXPECT_EQ(fits.status, 200);
  EXPECT_EQ(fits.body, "hello\n");

  // ...one byte more does not.
  Response over =
      PostLarge(server_.Port(), std::string(kMaxRunBody - kValue.size() + 1, ' ') + kValue);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, kTooLarge);
  EXPECT_EQ(over.Header("Content-Type"), "application/json");

  Response openString =
      PostLarge(server_.Port(), R"({"alias":")" + std::string(2 * kMaxRunBody, 'a'));
  EXPECT_EQ(openString.status, 413);
  EXPECT_EQ(openString.body, kTooLarge);

  // What follows a complete value is never read, whatever its length.
  Response junk = PostLarge(server_.Port(), kValue + std::string(2 * kMaxRunBody, 'x'));
  EXPECT_EQ(junk.status, 200);
  EXPECT_EQ(junk.body, "hello\n");
}

TEST_F(RunHandlerTest, LinesReachTheWireWhileTheChildRuns) {
  TempDir dir;
  const std::string gate = dir.Path() + "/open";
  RawClient client(server_.Port());
  ASSERT_TRUE(client.Send(
      Post("/api/run", R"({"alias":"gate","args":["tick",")" + gate + R"(","tock"]})")));

  std::string head = ReadHead(client);
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos)
      << head;
  // The child is still waiting at its gate, so this chunk was sent while it runs.
  EXPECT_EQ(client.ReadBytes(Chunk("tick\n").size()), Chunk("tick\n"));
  EXPECT_EQ(executor::globalLimiter.InUse(), 1);

  testing::WriteFile(gate, "");
  const std::string rest = Chunk("tock\n") + "0\r\n\r\n";
  EXPECT_EQ(client.ReadBytes(rest.size()), rest);
}

TEST_F(RunHandlerTest, AClientThatGoesAwayGetsItsChildKilledAndItsSlotBack) {
  TempDir dir;
  RawClient client(server_.Port());
  // The gate never opens: only the kill ends this child before its own 60 s bound.
  ASSERT_TRUE(client.Send(Post(
      "/api/run", R"({"alias":"gate","args":["tick",")" + dir.Path() + R"(/never","tock"]})")));
  ReadHead(client);
  ASSERT_EQ(client.ReadBytes(Chunk("tick\n").size()), Chunk("tick\n"));
  ASSERT_EQ(executor::globalLimiter.InUse(), 1);

  StderrCapture err;
  client.Close();
  // The slot comes back only after the runner has reaped the child, long before the
  // child's own bound even on a loaded machine.
  EXPECT_TRUE(Eventually([] { return executor::globalLimiter.InUse() == 0; }));
  EXPECT_EQ(err.Stop(), "");
}

TEST(RunHandlerDeadline, TheWriteDeadlineEndsTheRun) {
  ASSERT_EQ(executor::globalLimiter.InUse(), 0);
  http::ServerOptions options;
  options.writeTimeout = 2s;
  TestServer server(Routes(), options);
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send(Post("/api/run", R"({"alias":"late"})")));
  auto response = client.ReadResponse(false, 30s);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 200);
  // The line written after the deadline is lost and the body never ends.
  EXPECT_EQ(response->body, "early\n");
  EXPECT_FALSE(response->complete);
  // Without the kill the child would sleep for another minute.
  EXPECT_TRUE(Eventually([] { return executor::globalLimiter.InUse() == 0; }, 20s));
}

TEST_F(RunHandlerTest, TwentyRunsAtOnceAndTheTwentyFirstIsRefused) {
  TempDir dir;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<RawClient>(server_.Port()));
    const std::string args = R"(["run)" + std::to_string(i) + R"(",")" + dir.Path() + "/gate" +
                             std::to_string(i) + R"(","done"])";
    ASSERT_TRUE(clients.back()->Send(Post("/api/run", R"({"alias":"gate","args":)" + args + "}")));
  }
  for (int i = 0; i < 20; ++i) {
    ReadHead(*clients[i]);
    const std::string line = "run" + std::to_string(i) + "\n";
    ASSERT_EQ(clients[i]->ReadBytes(Chunk(line).size()), Chunk(line)) << i;
  }
  EXPECT_EQ(executor::globalLimiter.InUse(), 20);

  Response refused = RoundTrip(server_.Port(), Post("/api/run", R"({"alias":"hello"})"));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, R"({"error":"Too many request"})");

  testing::WriteFile(dir.Path() + "/gate0", "");
  const std::string rest = Chunk("done\n") + "0\r\n\r\n";
  EXPECT_EQ(clients[0]->ReadBytes(rest.size()), rest);
  ASSERT_TRUE(Eventually([] { return executor::globalLimiter.InUse() == 19; }));

  Response served = RoundTrip(server_.Port(), Post("/api/run", R"({"alias":"hello"})"));
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "hello\n");

  for (int i = 1; i < 20; ++i) testing::WriteFile(dir.Path() + "/gate" + std::to_string(i), "");
  for (int i = 1; i < 20; ++i) EXPECT_EQ(clients[i]->ReadBytes(rest.size()), rest) << i;
}

}  // namespace
}  // namespace tarnwick::api

namespace tarnwick::api {
namespace {

// A run's slot is free again once its answer is out: a client that sends its next run the
// moment it has read an answer (with or without the error trailer) never gets 429 from the
// run it just read, with every other slot held.
TEST_F(RunHandlerTest, TheNextRunAfterAnAnswerNeverMeetsItsOwnSlot) {
  for (int i = 0; i < executor::Limiter::kCapacity - 1; ++i) {
    ASSERT_TRUE(executor::globalLimiter.AcquireAttempt());
  }
  for (int round = 0; round < 200; ++round) {
    const std::string body = round % 2 == 0 ? R"({"alias":"hello"})" : R"({"alias":"two_lines"})";
    const Response r = RoundTrip(server_.Port(), Post("/api/run", body));
    ASSERT_EQ(r.status, 200) << "round " << round << ": " << r.body;
    ASSERT_TRUE(r.complete) << round;
  }
  for (int i = 0; i < executor::Limiter::kCapacity - 1; ++i) executor::globalLimiter.Release();
}

}  // namespace
}  // namespace tarnwick::api
