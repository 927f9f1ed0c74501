// The stateless revision (2026-07-28) through the real binary, beside the handshake versions:
// over standard input (answers, refusals, the eras alternating line by line, progress and
// cancel of a real call) and over /mcp on 127.0.0.1:8084 (the same answers with their HTTP
// statuses, the header checks, SSE progress and the closed stream as the cancel).

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "dialog.h"
#include "mcp/core.h"
#include "http/test_client.h"
#include "support/eventually.h"
#include "support/service.h"
#include "support/subprocess.h"

namespace tarnwick::mcp {
namespace {

using http::testing::RawClient;
using http::testing::Response;
using tarnwick::testing::Eventually;
using tarnwick::testing::RunOptions;
using tarnwick::testing::RunResult;
using tarnwick::testing::RunService;
using tarnwick::testing::Service;
using namespace std::chrono_literals;

// Bare JSON members without surrounding braces, so a caller can append more, as the progress tests
// do with a progressToken, and Modern closes the object. In raw form it also serves the
// notifications that are written by hand because they carry no id.
constexpr std::string_view kEnvelope =
    R"("io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
    R"("io.modelcontextprotocol/clientInfo":{"name":"t","version":"1"},)"
    R"("io.modelcontextprotocol/clientCapabilities":{})";

// A request of the stateless revision: `params` members (may be empty) and `meta` members
// (kEnvelope unless told otherwise) inside params._meta.
std::string Modern(std::string_view id, std::string_view method, std::string_view params = "",
                   std::string_view meta = kEnvelope) {
  // The id goes in as JSON text: "7" becomes a number, while a text id must bring its own quotes,
  // as R"("d")" does. The params object is left open here so that _meta can join it as its last
  // member.
  std::string text = R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":")" +
                     std::string(method) + R"(","params":{)" + std::string(params);
  // The comma is needed only when something precedes _meta. With params "cursor":"x" the text
  // becomes {"cursor":"x","_meta":{...}}; with none it is {"_meta":{...}}, and a comma there would
  // make the JSON invalid.
  if (!params.empty()) text += ',';
  // The three closing braces end _meta, params and the request, in that order.
  return text + R"("_meta":{)" + std::string(meta) + "}}}";
}

// Replies are compared as text, so the order of members and the absence of blanks matter here as
// much as the values. Both transports are held to this same string.
const std::string kDiscover =
    R"({"resultType":"complete","supportedVersions":["2026-07-28"],"capabilities":{"tools":{}},)"
    R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"tarnwick","version":"1.0.0"}},)"
    R"("ttlMs":3600000,"cacheScope":"public"})";

// The 2025-11-25 catalogue of the built-in whitelist, as the legacy transcripts pin it.
const std::string kTools =
    R"([{"name":"ls_all","title":"List files","description":"执行安全命令:ls_all",)"
    R"("inputSchema":{"properties":{},"type":"object"},"annotations":{"readOnlyHint":true,)"
    R"("destructiveHint":false,"idempotentHint":true,"openWorldHint":false}},)"
    R"({"name":"ping","title":"Ping a host","description":"执行安全命令:ping",)"
    R"("inputSchema":{"properties":{"args":{"description":"自定义命令参数","items":{"type":)"
    R"("string"},"type":"array"}},"required":["args"],"type":"object"},"annotations":)"
    R"({"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,)"
    R"("openWorldHint":true}},)"
    R"({"name":"sys_disk","title":"Disk usage","description":"执行安全命令:sys_disk",)"
    R"("inputSchema":{"properties":{},"type":"object"},"annotations":{"readOnlyHint":true,)"
    R"("destructiveHint":false,"idempotentHint":true,"openWorldHint":false}}])";

// Wraps the catalogue in the members the stateless revision adds to a list result. It has to stay
// below kTools, because namespace-scope strings in one source file are initialized from top to
// bottom and this one copies the other.
const std::string kToolsList =
    R"({"resultType":"complete","tools":)" + kTools + R"(,"ttlMs":3600000,"cacheScope":"public"})";

// Builds the exact success line expected from the service, without a line end. The id comes last
// and, like the result, is inserted as ready JSON text; moving a member would break the text
// comparisons.
std::string Result(std::string_view id, std::string_view result) {
  return R"({"jsonrpc":"2.0","result":)" + std::string(result) + R"(,"id":)" + std::string(id) +
         "}";
}

// Builds the exact error reply. The code and data are JSON text, while the message is put between
// quotes unescaped, so it must not contain quotes or backslashes.
std::string Error(std::string_view id, std::string_view code, std::string_view message,
                  std::string_view data = "") {
  // The error object is opened here and closed only in the return statement, which lets the
  // optional data member be added in between.
  std::string error = R"({"code":)" + std::string(code) + R"(,"message":")" +
                      std::string(message) + "\"";
  // An empty data leaves the member out altogether. The unsupported version cases fill it with the
  // supported list and the requested version, the other errors go without.
  if (!data.empty()) error += R"(,"data":)" + std::string(data);
  return R"({"jsonrpc":"2.0","error":)" + error + R"(},"id":)" + std::string(id) + "}";
}

// One modern request and its one answer; the HTTP status it gets on /mcp, where the
// transport's headers agree with the body.
struct Case {
  // Shown with a failed expectation, since the loops over the cases share the same few assertion
  // lines.
  std::string name;
  // Must stay on a single line: on standard input a line end separates one message from the next.
  std::string request;
  // The whole reply without its line end; over HTTP it must equal the entire body.
  std::string reply;
  // Read only by the HTTP test. It can't be derived from the JSON-RPC code: -32602 goes with 400
  // when _meta is incomplete, but with 200 when a tool call is refused.
  int status;
};

// Returns a fresh list on each call, so the standard input test can append its extra case without
// affecting the HTTP test. No case gets as far as running a tool, which keeps every reply fixed
// and comparable as text.
std::vector<Case> Cases() {
  // Half an envelope: passed alone as meta it leaves out the protocol version, and joined with a
  // differing version it tests that value by itself.
  const std::string caps = R"("io.modelcontextprotocol/clientCapabilities":{})";
  // The other half, with the right version but no capabilities. Case 6 extends it with
  // capabilities of the wrong type and expects the same error as when they are absent.
  const std::string version = R"("io.modelcontextprotocol/protocolVersion":"2026-07-28")";
  return {
      {"discover", Modern("1", "server/discover"), Result("1", kDiscover), 200},
      {"discover with a text id", Modern(R"("d")", "server/discover"),
       Result(R"("d")", kDiscover), 200},
      {"tools/list", Modern("2", "tools/list"), Result("2", kToolsList), 200},
      {"tools/list ignores a cursor", Modern("3", "tools/list", R"("cursor":"x")"),
       Result("3", kToolsList), 200},
      {"no protocol version", Modern("4", "tools/list", "", caps),
       Error("4", "-32602",
             "Invalid params: _meta lacks io.modelcontextprotocol/protocolVersion"),
       400},
      {"no capabilities", Modern("5", "tools/list", "", version),
       Error("5", "-32602",
             "Invalid params: _meta lacks io.modelcontextprotocol/clientCapabilities"),
       400},
      {"capabilities not an object",
       Modern("6", "tools/list", "", version + R"(,"io.modelcontextprotocol/clientCapabilities":1)"),
       Error("6", "-32602",
             "Invalid params: _meta lacks io.modelcontextprotocol/clientCapabilities"),
       400},
      {"discover without an envelope", R"({"jsonrpc":"2.0","id":7,"method":"server/discover"})",
       Error("7", "-32602",
             "Invalid params: _meta lacks io.modelcontextprotocol/protocolVersion"),
       400},
      {"a handshake version",
       Modern("8", "tools/list", "",
              caps + R"(,"io.modelcontextprotocol/protocolVersion":"2025-11-25")"),
       Error("8", "-32022", "Unsupported protocol version",
             R"({"supported":["2026-07-28"],"requested":"2025-11-25"})"),
       400},
      {"ping", Modern("10", "ping"), Error("10", "-32601", "Method not found"), 404},
      {"initialize", Modern("11", "initialize"), Error("11", "-32601", "Method not found"), 404},
      {"logging/setLevel", Modern("12", "logging/setLevel", R"("level":"debug")"),
       Error("12", "-32601", "Method not found"), 404},
      {"resources/list", Modern("13", "resources/list"), Error("13", "-32601", "Method not found"),
       404},
      {"prompts/get", Modern("14", "prompts/get", R"("name":"p")"),
       Error("14", "-32601", "Method not found"), 404},
      {"unknown method", Modern("15", "tools/frobnicate"),
       Error("15", "-32601", "Method not found"), 404},
      {"a tool not in the whitelist", Modern("16", "tools/call", R"("name":"rm")"),
       Error("16", "-32602", "Tool rm not found in whitelist"), 200},
      {"arguments to a tool without any",
       Modern("17", "tools/call", R"("name":"sys_disk","arguments":{"args":["-h"]})"),
       Error("17", "-32602", "Tool sys_disk does not accept custom arguments"), 200},
      {"no arguments to ping", Modern("18", "tools/call", R"("name":"ping")"),
       Error("18", "-32602", "Tool ping requires arguments,but none were provided"), 200},
      {"an argument the screening refuses",
       Modern("19", "tools/call", R"("name":"ping","arguments":{"args":["-f"]})"),
       Error("19", "-32602", "The tool ping didn't use buildcommand"), 200},
  };
}

// A version with a blank after it is not ours: compared byte for byte. (Over HTTP no header
// can carry the blank, so there it disagrees with the header first.)
const Case kBlankVersion{
    "a version with a blank",
    Modern("9", "tools/list", "",
           R"("io.modelcontextprotocol/clientCapabilities":{},)"
           R"("io.modelcontextprotocol/protocolVersion":"2026-07-28 ")"),
    Error("9", "-32022", "Unsupported protocol version",
          R"({"supported":["2026-07-28"],"requested":"2026-07-28 "})"),
    400};

// Sends all the cases through one process in a single run. The replies are matched by position, so
// the test also requires them to come in the order of the requests.
TEST(McpModern, StandardInputAnswersEachRequestOnItsOwn) {
  std::vector<Case> cases = Cases();
  // Added here and not in Cases(), because the HTTP loop would copy the body's version into a
  // header, where the trailing blank is lost.
  cases.push_back(kBlankVersion);
  RunOptions options;
  std::string want;
  for (const Case& c : cases) {
    options.input += c.request + "\n";
    want += c.reply + "\n";
  }
  // A notification of the revision is never answered, nor is a call without an id run.
  options.input += R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{"_meta":{)" +
                   std::string(kEnvelope) + "}}}\n";
  // Written by hand because Modern always writes an id. The tool named is a real one that takes no
  // arguments, so an answer to this call would show up as extra output after the last case.
  options.input += R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"sys_disk","_meta":{)" +
                   std::string(kEnvelope) + "}}}\n";
  const RunResult r = RunService({"-mode", "mcp"}, options);
  EXPECT_EQ(r.exitCode, 0);
  // Line by line, so a failure names the case.
  std::size_t at = 0;
  // Cuts the output at line feeds: `at` is the start of the current line and `lf` its end, so the
  // substring excludes the line feed and the next line starts at lf + 1.
  for (const Case& c : cases) {
    const std::size_t lf = r.out.find('\n', at);
    // Has to be fatal. With no line feed left, lf + 1 would wrap round to 0 and the following
    // cases would be compared with the start of the output again.
    ASSERT_NE(lf, std::string::npos) << c.name << "\n" << r.out;
    EXPECT_EQ(r.out.substr(at, lf - at), c.reply) << c.name;
    at = lf + 1;
  }
  // Whatever remains after the last expected reply belongs to one of the two messages without an
  // id, so the remainder must be empty.
  EXPECT_EQ(r.out.substr(at), "") << "a notification was answered";
}

// Mixes handshake and stateless requests in one process to show that they don't disturb each
// other. The handshake version persists between lines: a stateless request in the middle leaves it
// as it was, and only another initialize changes it.
TEST(McpModern, TheErasAlternateOnOneStandardInput) {
  RunOptions options;
  // Sent twice with the same text and id, so a difference between the two answers can only come
  // from the handshake version in force at that point.
  const std::string legacyList = R"({"jsonrpc":"2.0","id":"l","method":"tools/list"})";
  options.input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{}}})"
      "\n" +
      Modern("2", "tools/list") + "\n" + legacyList + "\n" + Modern("3", "server/discover") +
      "\n" + R"({"jsonrpc":"2.0","id":4,"method":"ping"})" + "\n" +
      // The handshake has no version of the stateless revision to agree on.
      R"({"jsonrpc":"2.0","id":5,"method":"initialize","params":{"protocolVersion":"2026-07-28","capabilities":{}}})"
      "\n" +
      legacyList + "\n" + Modern(R"("c")", "tools/call", R"("name":"sys_disk")") + "\n";
  const RunResult r = RunService({"-mode", "mcp"}, options);
  ASSERT_EQ(r.exitCode, 0);
  // The text before and after the version in an initialize result. For example init + "2025-03-26"
  // + server is the first answer, where the requested version is echoed.
  const std::string init = R"({"capabilities":{"tools":{}},"protocolVersion":")";
  const std::string server = R"(","serverInfo":{"name":"tarnwick","version":"1.0.0"}})";
  // The catalogue after the 2025-03-26 handshake: it has annotations but no titles, unlike kTools,
  // which has both.
  const std::string legacy2025 =
      R"({"tools":[{"name":"ls_all","description":"执行安全命令:ls_all","inputSchema":{"properties":{},"type":"object"},"annotations":{"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false}},)"
      R"({"name":"ping","description":"执行安全命令:ping","inputSchema":{"properties":{"args":{"description":"自定义命令参数","items":{"type":"string"},"type":"array"}},"required":["args"],"type":"object"},"annotations":{"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":true}},)"
      R"({"name":"sys_disk","description":"执行安全命令:sys_disk","inputSchema":{"properties":{},"type":"object"},"annotations":{"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false}}]})";
  // The catalogue after the second initialize. That one asks for 2026-07-28 and is answered with
  // 2024-11-05, whose list carries neither titles nor annotations.
  const std::string legacy2024 =
      R"({"tools":[{"name":"ls_all","description":"执行安全命令:ls_all","inputSchema":{"properties":{},"type":"object"}},)"
      R"({"name":"ping","description":"执行安全命令:ping","inputSchema":{"properties":{"args":{"description":"自定义命令参数","items":{"type":"string"},"type":"array"}},"required":["args"],"type":"object"}},)"
      R"({"name":"sys_disk","description":"执行安全命令:sys_disk","inputSchema":{"properties":{},"type":"object"}}]})";
  // Covers the seven replies with fixed text. The tool call is sent last because its output
  // depends on the machine, so it can be left out here and examined separately.
  const std::string want = Result("1", init + "2025-03-26" + server) + "\n" +
                           Result("2", kToolsList) + "\n" + Result(R"("l")", legacy2025) + "\n" +
                           Result("3", kDiscover) + "\n" + Result("4", "{}") + "\n" +
                           Result("5", init + "2024-11-05" + server) + "\n" +
                           Result(R"("l")", legacy2024) + "\n";
  // Fatal because the next step takes the output from want.size() onwards: that would throw if the
  // output were shorter, and would parse the wrong text if an earlier reply differed.
  ASSERT_TRUE(r.out.starts_with(want)) << r.out;
  // The call runs the real df: its reply is the revision's, marked complete.
  const boost::json::value call = boost::json::parse(r.out.substr(want.size()));
  EXPECT_EQ(call.at("id"), "c");
  EXPECT_EQ(call.at("result").at("resultType"), "complete");
  EXPECT_EQ(call.at("result").at("isError"), false);
  EXPECT_NE(call.at("result").at("content").at(0).at("text").as_string().find("Filesystem"),
            std::string::npos);
}

// The next line of the service's standard output within `bound`, or "" at its end.
std::string NextLine(Service& service, std::chrono::milliseconds bound = 10s) {
  // The poll limits only the wait for the first bytes; once something is readable, ReadLine runs
  // without that bound. A timeout and a poll error both give "". The line returned keeps its line
  // feed, which callers must allow for when comparing.
  pollfd p{.fd = service.Out(), .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, static_cast<int>(bound.count())) <= 0) return "";
  return service.ReadLine();
}

// Appends the line end that completes a message. The function returns void because a fatal
// assertion needs that; such a failure leaves this function only, and the calling test goes on.
void Send(Service& service, const std::string& line) {
  const std::string bytes = line + "\n";
  // A short write counts as a failure and is not retried, since half a line would leave the
  // service waiting for the rest.
  ASSERT_EQ(::write(service.In(), bytes.data(), bytes.size()),
            static_cast<ssize_t>(bytes.size()));
}

// The pid of the service's child named `name`, or -1.
int ChildNamed(const Service& service, std::string_view name) {
  for (const std::string& child : service.Children()) {
    // An entry starts with the pid and ends with the name. stoi reads the leading digits and stops
    // at the first other character, so the entry needs no splitting. The first match wins.
    if (child.ends_with(name)) return std::stoi(child);
  }
  return -1;
}

// Runs the same dialog twice, each time with a new service: the cancel notification must work with
// the stateless envelope and also without it.
TEST(McpModern, StandardInputCallsSendProgressAndAreCancelled) {
  for (const bool withEnvelope : {true, false}) {
    SCOPED_TRACE(withEnvelope ? "cancel with the envelope" : "cancel without it");
    Service service({.args = {"-mode", "mcp"},
                     .env = {},
                     .in = Service::Stream::kPipe,
                     .out = Service::Stream::kPipe});
    // The progressToken in _meta is what asks for progress. It is a text here and a number in the
    // HTTP test, so both kinds must come back unchanged.
    Send(service, Modern("7", "tools/call",
                         R"("name":"ping","arguments":{"args":["127.0.0.1"]})",
                         std::string(kEnvelope) + R"(,"progressToken":"p")"));
    // Waiting for the first progress line also proves that ping has started, so the child can be
    // looked up right after. If no line comes in time, the parser throws on the empty text and the
    // test fails.
    const boost::json::value progress = boost::json::parse(NextLine(service));
    EXPECT_EQ(progress.at("method"), "notifications/progress");
    EXPECT_EQ(progress.at("params").at("progressToken"), "p");
    EXPECT_EQ(progress.at("params").at("progress"), 1);
    EXPECT_TRUE(progress.at("params").at("message").as_string().starts_with("PING 127.0.0.1"));
    const int child = ChildNamed(service, "ping");
    // Stops before the cancel when no child was found, because -1 is not the pid of a process
    // whose end could be watched.
    ASSERT_GT(child, 0) << "no ping child";
    const std::string meta =
        withEnvelope ? R"(,"_meta":{)" + std::string(kEnvelope) + "}" : std::string();
    // requestId is the number 7, the same JSON value as the id of the call. No id is sent here, so
    // no reply to the cancel itself is expected.
    Send(service, R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7)" +
                      meta + "}}");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Eventually([&] { return mcp::testing::Ended(child); }, 1s)) << "the child lived on";
    // Checks the elapsed time separately from the result of Eventually, so the end of the child is
    // held to one second measured from just after the cancel was sent.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // Nothing more for the cancelled call: the next line answers the next request.
    Send(service, Modern("8", "server/discover"));
    EXPECT_EQ(NextLine(service), Result("8", kDiscover) + "\n");
    // The input must be closed before waiting: its end is what lets the service finish, and the
    // exit status must still be 0 after a cancelled call.
    service.CloseIn();
    EXPECT_EQ(service.WaitEnd(), 0);
  }
}

// --- /mcp on the binary --------------------------------------------------------------------

struct HttpAnswer {
  // Stays 0 when no response was read, which equals none of the expected statuses, so the caller's
  // own check fails too.
  int status = 0;
  std::string body;
  Response response;
};

// POST /mcp with `headers` (each ending in CRLF) and `body`.
HttpAnswer Post(std::string_view headers, std::string_view body,
                std::chrono::milliseconds bound = 20s) {
  // Opens a new connection for each request, so no case depends on what an earlier one left
  // behind.
  RawClient client(tarnwick::testing::kServicePort);
  const std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:8084\r\n"
                              "Content-Type: application/json\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n" +
                              std::string(headers) + "\r\n" + std::string(body);
  // Expectations are used here and not fatal assertions, because those can't be used in a function
  // that returns a value. The empty answer returned below takes the place of stopping.
  EXPECT_TRUE(client.Send(request));
  auto response = client.ReadResponse(false, bound);
  EXPECT_TRUE(response.has_value()) << body;
  if (!response) return {};
  return {response->status, response->body, *response};
}

// The headers a client of the revision sends for `method` (and the tool `name`).
std::string Headers(std::string_view method, std::string_view name = "",
                    std::string_view version = "2026-07-28") {
  // An empty argument leaves its header out, which is how the cases for missing headers are made:
  // Headers("", "") sends the version but neither Mcp-Method nor Mcp-Name.
  std::string headers = "Accept: application/json, text/event-stream\r\n";
  if (!version.empty()) headers += "MCP-Protocol-Version: " + std::string(version) + "\r\n";
  if (!method.empty()) headers += "Mcp-Method: " + std::string(method) + "\r\n";
  if (!name.empty()) headers += "Mcp-Name: " + std::string(name) + "\r\n";
  return headers;
}

// Goes through the shared cases with headers that agree with the body, then through cases where
// the headers are the subject, and last a real call and a notification. All of them use one
// running service.
TEST(E2EMcpModern, HttpAnswersWithTheRevisionsStatuses) {
  auto service = tarnwick::testing::StartHTTPService();
  ASSERT_TRUE(service);
  for (const Case& c : Cases()) {
    // The headers are derived from the request itself, so a case added to Cases() needs no header
    // list of its own.
    const boost::json::value request = boost::json::parse(c.request);
    const std::string method(request.at("method").as_string());
    std::string name;
    // Only tools/call gets a name header. The prompts/get case also has a name in its params, yet
    // is expected to be refused as an unknown method without that header.
    if (method == "tools/call") name = request.at("params").at("name").as_string();
    // The version header says what the body says, when the body says it.
    std::string version = "2026-07-28";
    // Each level is looked up with if_contains because some cases lack it: the discover case
    // without an envelope has no params, and another has _meta without a version. Those keep the
    // default header, so the refusal must come from the body.
    if (const auto* named = request.as_object().if_contains("params")) {
      if (const auto* meta = named->as_object().if_contains("_meta")) {
        if (const auto* text = meta->as_object().if_contains(kMetaProtocolVersion)) {
          version = text->as_string();
        }
      }
    }
    // A session id is ignored, and none is ever sent back.
    const HttpAnswer a =
        Post(Headers(method, name, version) + "Mcp-Session-Id: s1\r\n", c.request);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.reply) << c.name;
    EXPECT_FALSE(a.response.Header("Mcp-Session-Id")) << c.name;
  }

  const std::string list = Modern("1", "tools/list");
  const std::string call = Modern("2", "tools/call", R"("name":"sys_disk")");
  // Complete apart from its version, which nothing here serves. Paired with different headers it
  // shows which check comes first.
  const std::string bad = Modern("3", "tools/list", "",
                                 R"("io.modelcontextprotocol/protocolVersion":"2099-01-01",)"
                                 R"("io.modelcontextprotocol/clientCapabilities":{})");
  // Builds the refusal for one header; `missing` selects between the two wordings. The id is that
  // of the body, so the service must have read the body before it refuses on the headers.
  auto mismatch = [](std::string_view id, std::string_view header, bool missing) {
    return Error(id, "-32020",
                 "Header mismatch: " + std::string(header) +
                     (missing ? " header is missing" : " header does not match the body"));
  };
  // Unlike Case, this spells out the headers, so they can be absent, disagree with the body or
  // carry extra blanks.
  struct HeaderCase {
    std::string name;
    std::string headers;
    std::string body;
    int status;
    std::string reply;
  };
  // The order of checks shows in the cases with the 2099-01-01 body: under a 2026-07-28 header it
  // gets -32020 for the mismatch, and only when the header says 2099-01-01 too does it get -32022.
  // Names and methods are compared with regard to case, after blanks around the header value are
  // dropped.
  const std::vector<HeaderCase> headerCases = {
      {"no version header", Headers("tools/list", "", ""), list, 400,
       mismatch("1", "MCP-Protocol-Version", true)},
      {"a handshake version header", Headers("tools/list", "", "2025-11-25"), list, 400,
       mismatch("1", "MCP-Protocol-Version", false)},
      {"a version header of no version", Headers("tools/list", "", "2099-01-01"), list, 400,
       mismatch("1", "MCP-Protocol-Version", false)},
      {"the header before the body's unsupported version", Headers("tools/list"), bad, 400,
       mismatch("3", "MCP-Protocol-Version", false)},
      {"header and body agree on a version not served", Headers("tools/list", "", "2099-01-01"),
       bad, 400,
       Error("3", "-32022", "Unsupported protocol version",
             R"({"supported":["2026-07-28"],"requested":"2099-01-01"})")},
      {"the blank version of the body", Headers("tools/list"), kBlankVersion.request, 400,
       mismatch("9", "MCP-Protocol-Version", false)},
      {"no method header", Headers("", ""), list, 400, mismatch("1", "Mcp-Method", true)},
      {"another method header", Headers("tools/call", "sys_disk"), list, 400,
       mismatch("1", "Mcp-Method", false)},
      {"method header in another case", Headers("Tools/List"), list, 400,
       mismatch("1", "Mcp-Method", false)},
      {"no name header", Headers("tools/call"), call, 400, mismatch("2", "Mcp-Name", true)},
      {"another name header", Headers("tools/call", "ls_all"), call, 400,
       mismatch("2", "Mcp-Name", false)},
      {"name header in another case", Headers("tools/call", "SYS_DISK"), call, 400,
       mismatch("2", "Mcp-Name", false)},
      {"an encoded name of another tool", Headers("tools/call", "=?base64?bHNfYWxs?="), call, 400,
       mismatch("2", "Mcp-Name", false)},
      {"an encoded name that does not decode", Headers("tools/call", "=?base64?c3lz*GlzYw==?="),
       call, 400, mismatch("2", "Mcp-Name", false)},
      {"blanks around the header values",
       "Accept: application/json\r\nMCP-Protocol-Version: \t2026-07-28 \r\n"
       "Mcp-Method:  tools/list\t\r\n",
       list, 200, Result("1", kToolsList)},
      {"an encoded name", Headers("tools/call", "=?base64?cm0=?="),
       Modern("4", "tools/call", R"("name":"rm")"), 200,
       Error("4", "-32602", "Tool rm not found in whitelist")},
  };
  for (const HeaderCase& c : headerCases) {
    const HttpAnswer a = Post(c.headers, c.body);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.reply) << c.name;
  }

  // A call that asks no progress answers in JSON, marked complete.
  const HttpAnswer ran =
      Post(Headers("tools/call", "=?base64?c3lzX2Rpc2s=?="), call);
  // Fatal, because the checks below parse the body and reach into its result, which a refusal does
  // not have.
  ASSERT_EQ(ran.status, 200);
  EXPECT_EQ(ran.response.Header("Content-Type"), "application/json");
  const boost::json::value result = boost::json::parse(ran.body).at("result");
  EXPECT_EQ(result.at("resultType"), "complete");
  EXPECT_EQ(result.at("isError"), false);
  EXPECT_NE(result.at("content").at(0).at("text").as_string().find("Filesystem"),
            std::string::npos);
  // A notification of the revision is taken in.
  EXPECT_EQ(Post(Headers("notifications/initialized"),
                 R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{"_meta":{)" +
                     std::string(kEnvelope) + "}}}")
                .status,
            202);
}

// The data of each SSE event in `body`.
std::vector<boost::json::value> Events(const std::string& body) {
  // Picks out the data lines and ignores the other fields of the stream. It suits events whose
  // JSON stands on one line.
  std::vector<boost::json::value> events;
  for (std::size_t at = body.find("data: "); at != std::string::npos;
       at = body.find("data: ", at)) {
    // Skips the six characters of "data: ". This leaves `at` on the JSON and also moves the next
    // search past the marker just found, without which the loop would not end.
    at += 6;
    events.push_back(boost::json::parse(body.substr(at, body.find('\n', at) - at)));
  }
  return events;
}

// First lets a streamed call run to its end, then sends the same request again and drops the
// connection midway. The first part shows what a complete stream looks like, the second that
// closing it ends the child.
TEST(E2EMcpModern, HttpCallsStreamProgressAndAClosedStreamCancels) {
  auto service = tarnwick::testing::StartHTTPService();
  ASSERT_TRUE(service);
  const std::string ping =
      Modern("5", "tools/call", R"("name":"ping","arguments":{"args":["127.0.0.1"]})",
             std::string(kEnvelope) + R"(,"progressToken":5)");
  const HttpAnswer a = Post(Headers("tools/call", "ping"), ping, 30s);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.response.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(a.response.Header("X-Accel-Buffering"), "no");
  const std::vector<boost::json::value> events = Events(a.body);
  // One progress event and the final reply are the least a finished call may send. With fewer,
  // front() and back() would be the same event, or there would be none to look at.
  ASSERT_GE(events.size(), 2u) << a.body;
  EXPECT_EQ(events.front().at("method"), "notifications/progress");
  EXPECT_EQ(events.front().at("params").at("progressToken"), 5);
  EXPECT_TRUE(
      events.front().at("params").at("message").as_string().starts_with("PING 127.0.0.1"));
  const boost::json::value& last = events.back();
  // Progress events carry the token and no id; the reply carries the id of the request and has to
  // be the last event of the stream.
  EXPECT_EQ(last.at("id"), 5);
  EXPECT_EQ(last.at("result").at("resultType"), "complete");
  EXPECT_EQ(last.at("result").at("isError"), false);

  // Closing the stream is the cancel: the child goes at once and its slot with it.
  RawClient client(tarnwick::testing::kServicePort);
  // Sent by hand and not through Post, which would wait for the whole response, whereas this test
  // must close the connection while the call is running.
  ASSERT_TRUE(client.Send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:8084\r\n" +
                          Headers("tools/call", "ping") +
                          "Content-Length: " + std::to_string(ping.size()) + "\r\n\r\n" + ping));
  // Waits until the service has begun to answer, so the close hits a stream in progress and not a
  // request that is still being taken in.
  ASSERT_TRUE(client.WaitReadable(10s));
  int child = -1;
  // The lambda stores the pid as it tests it, so the value that ended the wait is the one watched
  // after the close. The wait repeats while ChildNamed returns -1.
  ASSERT_TRUE(Eventually([&] { return (child = ChildNamed(*service, "ping")) > 0; }, 5s));
  client.Close();
  // The clock starts once the close is done, so the second allowed covers the service noticing it
  // and ending the child.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Eventually([&] { return mcp::testing::Ended(child); }, 1s)) << "the child lived on";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace tarnwick::mcp
