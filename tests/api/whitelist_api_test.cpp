// GET /api/whitelist: the argument policy as JSON, its method rule, and its independence
// from the execution slots. What depends on the framing (Content-Length, HEAD) goes through
// a loopback server; the documents themselves come from the handler called directly.

#include <gtest/gtest.h>

#include <string>

#include "api/api_test_util.h"
#include "api/handler.h"
#include "config/whitelist.h"
#include "http/test_client.h"
#include "support/recording_exchange.h"

namespace tarnwick::api {
namespace {

using http::testing::MakeRequest;
using http::testing::RawClient;
using http::testing::Response;
using http::testing::TestServer;
using testing::AllSlotsTaken;
using tarnwick::testing::RecordingExchange;

const std::string kDefaultDocument =
    R"({"ls_all":{"allow_args":false},"ping":{"allow_args":true,"arg_pattern":"^[a-zA-Z0-9.-]+$"},"sys_disk":{"allow_args":false}})"
    "\n";

const config::CommandTable kEmptyTable{};

// Rows given out of order, with the pattern shapes the document treats differently.
const config::CommandTable kOddTable{
    {"zeta", {"/bin/true", {"--secret"}, false, "^kept$"}},
    {"alpha", {"/bin/true", {}, true, ""}},
    {"<b>&", {"/bin/true", {}, true, "^<a>&\"\\x$"}},
};

http::Router Routes() {
  http::Router router;
  router.Handle("/api/whitelist", [](http::ResponseWriter& w, http::Request& r) {
    return WhitelistAPIHandler(w, r);
  });
  router.Handle("/empty", [](http::ResponseWriter& w, http::Request& r) {
    return WhitelistAPIHandler(w, r, kEmptyTable);
  });
  router.Handle("/odd", [](http::ResponseWriter& w, http::Request& r) {
    return WhitelistAPIHandler(w, r, kOddTable);
  });
  return router;
}

class WhitelistAPIHandlerTest : public ::testing::Test {
 protected:
  Response Send(const std::string& request, bool head = false) {
    RawClient client(server_.Port());
    EXPECT_TRUE(client.Send(request));
    auto response = client.ReadResponse(head);
    EXPECT_TRUE(response.has_value()) << request;
    return response.value_or(Response{});
  }
  TestServer server_{Routes()};
};

TEST_F(WhitelistAPIHandlerTest, DefaultTableGivesThe124ByteDocumentEveryTime) {
  ASSERT_EQ(kDefaultDocument.size(), 124u);
  const std::string requests[] = {
      MakeRequest("GET", "/api/whitelist"),
      MakeRequest("GET", "/api/whitelist"),
      MakeRequest("GET", "/api/whitelist?alias=ping&x=1"),
      MakeRequest("GET", "/api/whitelist", "Accept: text/html\r\nX-Alias: ping\r\n"),
      MakeRequest("GET", "/api/whitelist", "", R"({"alias":"ping"})"),
  };
  for (const std::string& request : requests) {
    Response r = Send(request);
    EXPECT_EQ(r.status, 200) << request;
    EXPECT_EQ(r.body, kDefaultDocument) << request;
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << request;
    EXPECT_EQ(r.Header("Content-Length"), "124") << request;
  }
}

// The handler of `path` in Routes() called directly with GET; the exchange it answered.
void Get(RecordingExchange& ex, std::string_view path) {
  ex.Run(Routes().FindRoute(path)->handler);
}

TEST(WhitelistAPIHandler, TablesOfOtherShapes) {
  RecordingExchange empty("GET", "/empty");
  Get(empty, "/empty");
  EXPECT_EQ(empty.Body(), "{}\n");
  // Keys sorted by bytes; a missing pattern leaves out "arg_pattern", a pattern without
  // AllowArgs is still shown; "<", ">" and "&" escaped; paths and fixed args never shown.
  RecordingExchange odd("GET", "/odd");
  Get(odd, "/odd");
  EXPECT_EQ(
      odd.Body(),
      R"({"\u003cb\u003e\u0026":{"allow_args":true,"arg_pattern":"^\u003ca\u003e\u0026\"\\x$"},)"
      R"("alpha":{"allow_args":true},"zeta":{"allow_args":false,"arg_pattern":"^kept$"}})"
      "\n");
}

TEST_F(WhitelistAPIHandlerTest, OtherMethodsGet405) {
  const std::string kBody = R"({"error":"Method not allowed"})";
  ASSERT_EQ(kBody.size(), 30u);
  for (const char* method : {"POST", "PUT", "DELETE", "get", "Get"}) {
    Response r = Send(MakeRequest(method, "/api/whitelist", "", "{}"));
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.body, kBody) << method;
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << method;
  }
  Response head = Send(MakeRequest("HEAD", "/api/whitelist"), true);
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Header("Content-Type"), "application/json");
  EXPECT_EQ(head.Header("Content-Length"), "30");
}

TEST(WhitelistAPIHandler, AnswersWhileAllSlotsAreTaken) {
  AllSlotsTaken slots;
  ASSERT_EQ(slots.Taken(), 20);
  RecordingExchange ex("GET", "/api/whitelist");
  Get(ex, "/api/whitelist");
  EXPECT_EQ(ex.Status(), 200);
  EXPECT_EQ(ex.Body(), kDefaultDocument);
}

}  // namespace
}  // namespace tarnwick::api
