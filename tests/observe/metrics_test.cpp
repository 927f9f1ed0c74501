// The Prometheus figures: the exposition text of the registry, and through a real server
// on a loopback port, which counters each kind of run and refusal moves (and that no other
// moves), checked at the end by Debian's promtool.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "api/api_test_util.h"
#include "api/handler.h"
#include "executor/executor.h"
#include "http/test_client.h"
#include "mcp/http.h"
#include "metrics/registry.h"
#include "observe/observe.h"
#include "support/eventually.h"
#include "support/subprocess.h"

namespace tarnwick {
namespace {

using http::testing::MakeRequest;
using http::testing::RawClient;
using http::testing::TestServer;
using namespace std::chrono_literals;

// ---- the exposition text ----

TEST(MetricsExposition, FamiliesInOrderWithEscapedLabelsAndCumulativeBuckets) {
  metrics::Registry registry;
  // The help text holds a line feed and a backslash, both of which must come out escaped, since a
  // raw line feed would end the HELP line early.
  auto& runs = registry.AddCounter("t_runs_total", "Runs.\nSecond \\ line.", {"alias", "via"});
  runs.Add({"a\"b\\c\nd", "http"}).Inc(3);
  // Added but not counted, and still printed as 0: a series is visible from the moment it is added
  // unless its family hides zeros.
  runs.Add({"plain", "mcp"});
  auto& hidden = registry.AddCounter("t_hidden_total", "Mostly zero.", {"code"});
  // With this set, the 404 series below, which stays at zero, must be missing from the text, while
  // 200 is shown.
  hidden.HideZero();
  hidden.Add({"200"}).Inc();
  hidden.Add({"404"});
  // No label names and no label values, so the sample is written without braces.
  registry.AddGauge("t_level", "A level.").Add({}).Set(-2);
  // Static, so that the span handed to the histogram refers to storage that lives as long as the
  // program.
  static constexpr std::array<double, 3> kBounds = {0.005, 1, 2.5};
  auto& h = registry.AddHistogram("t_seconds", "Durations.", {"alias"})
                .Add({"x"}, std::span<const double>(kBounds));
  // Bounds are inclusive and buckets add up: 0.001 and 0.005 give 2 under 0.005, then 0.5 and 1.0
  // make 4 under 1, 2.5 adds none, and 3.0 and 100.0 appear first under +Inf, giving 6. The sum is
  // 104.506.
  for (double v : {0.001, 0.005, 0.5, 1.0, 3.0, 100.0}) h.Observe(v);

  std::string out;
  registry.Collect(out);
  EXPECT_EQ(out,
            "# HELP t_runs_total Runs.\\nSecond \\\\ line.\n"
            "# TYPE t_runs_total counter\n"
            "t_runs_total{alias=\"a\\\"b\\\\c\\nd\",via=\"http\"} 3\n"
            "t_runs_total{alias=\"plain\",via=\"mcp\"} 0\n"
            "# HELP t_hidden_total Mostly zero.\n"
            "# TYPE t_hidden_total counter\n"
            "t_hidden_total{code=\"200\"} 1\n"
            "# HELP t_level A level.\n"
            "# TYPE t_level gauge\n"
            "t_level -2\n"
            "# HELP t_seconds Durations.\n"
            "# TYPE t_seconds histogram\n"
            "t_seconds_bucket{alias=\"x\",le=\"0.005\"} 2\n"
            "t_seconds_bucket{alias=\"x\",le=\"1\"} 4\n"
            "t_seconds_bucket{alias=\"x\",le=\"2.5\"} 4\n"
            "t_seconds_bucket{alias=\"x\",le=\"+Inf\"} 6\n"
            "t_seconds_sum{alias=\"x\"} 104.506\n"
            "t_seconds_count{alias=\"x\"} 6\n");
}

TEST(MetricsExposition, ValueForms) {
  // Whole numbers carry no decimal point, exponents have a sign and at least two digits, and the
  // infinities and NaN use the spellings of the exposition format. Comparing as text lets NaN be
  // tested, as it is unequal to itself as a number.
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0"},
      {1, "1"},
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {1.5e-7, "1.5e-07"},
      {-3.25, "-3.25"},
      {INFINITY, "+Inf"},
      {-INFINITY, "-Inf"},
      {NAN, "NaN"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(metrics::FormatValue(in), want) << in;
}

// ---- counting through a real server ----

const std::string kEmit = api::testing::kFixtureDir + "/emit";

// 300 lines of 60,000 bytes: more than an MCP call may collect (16 MiB).
std::vector<std::string> FloodSteps() {
  std::vector<std::string> steps;
  // 300 lines of 60,001 bytes with the line feed make 18,000,300, above the bound of 16,777,216.
  // 279 lines come to 16,740,279 and a 280th would pass it, hence the 279 lines wanted for
  // m_flood. A line must also stay shorter than the 70,000 bytes by which m_long ends as
  // line_too_long.
  for (int i = 0; i < 300; ++i) {
    steps.push_back("repeat:60000:a");
    steps.push_back("out:\\n");
  }
  return steps;
}

// One alias per outcome a run can have.
const config::CommandTable& CountTable() {
  // Built once and kept, because the handlers and the static MCP catalogue are given this one
  // table. The doubled backslash leaves the two characters \n for the fixture to turn into a line
  // feed, so "out:hello\\n" counts as 6 bytes.
  static const config::CommandTable table{
      {"m_ok", {kEmit, {"out:hello\\n"}, false, ""}},
      {"m_exit", {kEmit, {"out:a\\n", "exit:3"}, false, ""}},
      {"m_killed", {kEmit, {"out:bye\\n", "raise:9"}, false, ""}},
      {"m_missing", {"/nonexistent/tarnwick-metrics-test", {}, false, ""}},
      {"m_long", {kEmit, {"out:ok\\n", "repeat:70000:a"}, false, ""}},
      {"m_slow", {kEmit, {"out:x\\n", "sleep:60000"}, false, ""}},
      {"m_flood", {kEmit, FloodSteps(), false, ""}},
  };
  return table;
}

// Series name with labels -> value, for every sample line of a scrape.
std::map<std::string, double> Parse(const std::string& text) {
  std::map<std::string, double> samples;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The last space is the one before the value; a label value may hold spaces of its own.
    const std::size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

// The series a run or a refusal may move: every tarnwick_ counter and the duration counts,
// but not the scrapes' own requests, the open connections or the slots in use.
bool Compared(const std::string& series) {
  if (!series.starts_with("tarnwick_")) return false;
  // Of the histogram just the count is kept. The sum and the buckets depend on how long a run
  // took, so no exact change could be asked of them.
  if (series.starts_with("tarnwick_run_duration_seconds_")) {
    return series.starts_with("tarnwick_run_duration_seconds_count");
  }
  // Taking a scrape is itself a request, and would otherwise show up as a change in every
  // comparison.
  if (series.find("route=\"/metrics\"") != std::string::npos) return false;
  return !series.starts_with("tarnwick_http_connections_open") &&
         !series.starts_with("tarnwick_runs_active");
}

std::map<std::string, double> Moved(const std::map<std::string, double>& before,
                                    const std::map<std::string, double>& after) {
  std::map<std::string, double> moved;
  for (const auto& [series, value] : after) {
    if (!Compared(series)) continue;
    auto it = before.find(series);
    // A series missing from the first scrape starts from zero. This is needed for families that
    // hide zeros, whose series first appear when they are counted.
    const double delta = value - (it == before.end() ? 0 : it->second);
    if (delta != 0) moved[series] = delta;
  }
  return moved;
}

// What one run should move: started, finished under its outcome, the duration count, and one HTTP
// request. The code is 200 whatever the outcome, so a failing command does not show in the HTTP
// figures.
std::map<std::string, double> RunMoves(const std::string& alias, const std::string& outcome,
                                       double bytes, const std::string& via = "http") {
  const std::string route = via == "http" ? "/api/run" : "/mcp";
  std::map<std::string, double> m = {
      {"tarnwick_runs_started_total{alias=\"" + alias + "\",via=\"" + via + "\"}", 1},
      {"tarnwick_runs_finished_total{alias=\"" + alias + "\",via=\"" + via + "\",outcome=\"" +
           outcome + "\"}",
       1},
      {"tarnwick_run_duration_seconds_count{alias=\"" + alias + "\"}", 1},
      {"tarnwick_http_requests_total{route=\"" + route + "\",code=\"200\"}", 1},
  };
  // Moved leaves out changes of zero, so a run without output must have no entry for bytes.
  if (bytes > 0) m["tarnwick_output_bytes_total{alias=\"" + alias + "\"}"] = bytes;
  return m;
}

// No run series is listed, so a refusal that also counted as a started run fails the comparison.
// Over MCP the callers pass code 200, as the refusal travels inside the JSON-RPC reply.
std::map<std::string, double> RefusalMoves(const std::string& reason, int code,
                                           const std::string& via = "http") {
  const std::string route = via == "http" ? "/api/run" : "/mcp";
  return {
      {"tarnwick_refusals_total{via=\"" + via + "\",reason=\"" + reason + "\"}", 1},
      {"tarnwick_http_requests_total{route=\"" + route + "\",code=\"" + std::to_string(code) +
           "\"}",
       1},
  };
}

// A "tools/call" over /mcp, answered with JSON.
std::string ToolCall(const std::string& name, const std::string& args = "") {
  // args is pasted between the braces of "arguments", so it must be a whole member such as
  // "args":["x"]; left empty, it gives an empty object.
  const std::string body = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":")" +
                           name + R"(","arguments":{)" + args + "}}}";
  return MakeRequest("POST", "/mcp",
                     "Content-Type: application/json\r\n"
                     "Accept: application/json, text/event-stream\r\n",
                     body);
}

std::string RunBody(const std::string& alias) { return R"({"alias":")" + alias + R"("})"; }

TEST(MetricsRun, ARunsEndChoosesTheOneFinishedSeriesItMoves) {
  using executor::RunEnd;
  // Marks a copy as ended by the service itself, which turns an end that would read "ok" or
  // "killed" into "canceled".
  const auto byUs = [](RunEnd end) {
    end.endedByUs = true;
    return end;
  };
  struct Case {
    std::string name;
    RunEnd end;
    bool outputCut;
    std::string outcome;
  };
  const Case cases[] = {
      {"ok", RunEnd{}, false, "ok"},
      {"exit status", RunEnd::Exited(false, 3), false, "exit_error"},
      {"signal", RunEnd::Exited(true, 9), false, "killed"},
      {"killed by us", byUs(RunEnd::Exited(true, 9)), false, "canceled"},
      {"a clean exit, then cancelled", byUs(RunEnd{}), false, "canceled"},
      {"cancelled by the runner", RunEnd::Cancelled(), false, "canceled"},
      {"line too long", RunEnd::LineTooLong(), false, "line_too_long"},
      {"start failed", RunEnd::StartFailed("pipe: too many open files"), false, "start_failed"},
      {"system error", RunEnd::SystemError("read: input/output error"), false, "start_failed"},
      {"output cut", byUs(RunEnd::Exited(true, 9)), true, "output_cut"},
  };
  const observe::Origin origin{.via = observe::Via::kMcp, .caller = {}, .remote = {}};
  for (const Case& c : cases) {
    // The counters are shared by the whole process and keep what earlier cases added, so changes
    // are compared and not totals.
    const auto before = Parse(observe::Scrape());
    {
      // The inner block destroys the Run before the second scrape, so anything it does on
      // destruction is included in the comparison.
      observe::Run run(origin, "m_value", {});
      run.OnStart();
      run.AddOutput(5);
      // The cut is reported before the end, because the outcome is settled when OnEnd is called.
      // The same end without the cut is the "killed by us" case and counts as canceled.
      if (c.outputCut) run.CutOutput();
      run.OnEnd(c.end);
      run.OnEnd(RunEnd{});  // told once; a second end changes nothing
    }
    // No HTTP series is listed: the Run is driven directly, without a server, and only its own
    // four series may move.
    const std::map<std::string, double> want = {
        {R"(tarnwick_runs_started_total{alias="m_value",via="mcp"})", 1},
        {R"(tarnwick_runs_finished_total{alias="m_value",via="mcp",outcome=")" + c.outcome + "\"}",
         1},
        {R"(tarnwick_run_duration_seconds_count{alias="m_value"})", 1},
        {R"(tarnwick_output_bytes_total{alias="m_value"})", 5},
    };
    EXPECT_EQ(Moved(before, Parse(observe::Scrape())), want) << c.name;
  }
  // A run whose command never started leaves no trace, whatever its end.
  const auto before = Parse(observe::Scrape());
  {
    observe::Run run(origin, "m_value", {});
    run.OnEnd(byUs(RunEnd::Cancelled()));
  }
  EXPECT_EQ(Moved(before, Parse(observe::Scrape())), (std::map<std::string, double>{}));
}

class MetricsCount : public ::testing::Test {
 protected:
  // Options() reads observer_, so the observer has to exist before the server is built. The order
  // of the member declarations ensures this, not the order written here.
  MetricsCount()
      : observer_(std::make_unique<observe::HttpObserver>(Routes())),
        server_(Routes(), Options()) {}

  // Called twice, for the observer and for the server, so that both know the same routes. It is
  // static because it uses no member while the object is still being built.
  static http::Router Routes() {
    http::Router router;
    router.Handle("/api/run", [](http::ResponseWriter& w, http::Request& r) {
      return api::RunHandler(w, r, CountTable());
    });
    router.Handle("/metrics", [](http::ResponseWriter& w, http::Request& r) {
      return api::MetricsHandler(w, r);
    });
    router.Handle("/mcp", [](http::ResponseWriter& w, http::Request& r) {
      // Made at the first /mcp request and kept for later ones, from the table that /api/run uses,
      // so both routes offer the same aliases.
      static const mcp::Catalogue catalogue(CountTable());
      return mcp::HTTPHandler(w, r, catalogue, executor::globalLimiter);
    });
    return router;
  }
  http::ServerOptions Options() {
    http::ServerOptions options;
    // A plain pointer: the fixture keeps ownership, and the observer must outlive the server.
    options.observer = observer_.get();
    return options;
  }

  std::string Scrape() {
    // Each scrape opens a connection of its own; Compared leaves out both that request and the
    // gauge of open connections.
    RawClient client(server_.Port());
    EXPECT_TRUE(client.Send(MakeRequest("GET", "/metrics")));
    auto response = client.ReadResponse();
    EXPECT_TRUE(response && response->status == 200);
    return response ? response->body : std::string();
  }

  // Sends `request` and reads the whole answer.
  void Send(const std::string& request) {
    // Reads to the end of the answer because a run is counted before its answer ends. A failed
    // ASSERT leaves this helper but not the calling test.
    RawClient client(server_.Port());
    ASSERT_TRUE(client.Send(request));
    auto response = client.ReadResponse();
    ASSERT_TRUE(response && response->complete) << request;
  }

  // Declared before server_ on purpose: members are built in this order and destroyed in reverse,
  // so the server is gone before the observer it points to.
  std::unique_ptr<observe::HttpObserver> observer_;
  TestServer server_;
};

TEST_F(MetricsCount, EachRunAndRefusalMovesExactlyItsCounters) {
  struct Case {
    std::string name;
    std::function<void()> act;
    std::map<std::string, double> moves;
  };
  // An opening quote and 1,048,592 letters: an unfinished JSON string however far it is read, so
  // the refusal must come from the size and not from a syntax error met on the way.
  const std::string tooLarge = "\"" + std::string((1u << 20) + 16, 'a');
  // The byte figures count the line feed: "hello\n" is 6, "bye\n" is 4. m_long counts 3, for
  // "ok\n" alone, as the line that was too long adds nothing. The cases share one server, so m_ok
  // is counted more than once and only changes can be compared.
  const std::vector<Case> cases = {
      {"ok", [&] { Send(MakeRequest("POST", "/api/run", "", RunBody("m_ok"))); },
       RunMoves("m_ok", "ok", 6)},
      {"exit_error", [&] { Send(MakeRequest("POST", "/api/run", "", RunBody("m_exit"))); },
       RunMoves("m_exit", "exit_error", 2)},
      {"killed", [&] { Send(MakeRequest("POST", "/api/run", "", RunBody("m_killed"))); },
       RunMoves("m_killed", "killed", 4)},
      {"start_failed", [&] { Send(MakeRequest("POST", "/api/run", "", RunBody("m_missing"))); },
       RunMoves("m_missing", "start_failed", 0)},
      {"line_too_long", [&] { Send(MakeRequest("POST", "/api/run", "", RunBody("m_long"))); },
       RunMoves("m_long", "line_too_long", 3)},
      {"canceled",
       [&] {
         // The client reads the first line, then goes away while the command sleeps.
         RawClient client(server_.Port());
         ASSERT_TRUE(client.Send(MakeRequest("POST", "/api/run", "", RunBody("m_slow"))));
         std::string seen;
         // Read byte by byte until the first line is complete. Leaving sooner could end the run
         // before its 2 bytes of output are counted.
         while (seen.find("x\n") == std::string::npos) {
           std::string more = client.ReadBytes(1);
           ASSERT_FALSE(more.empty()) << seen;
           seen += more;
         }
         client.Close(true);
       },
       RunMoves("m_slow", "canceled", 2)},
      {"busy",
       [&] {
         // Lives until the lambda returns, so the request is sent and answered within its
         // lifetime. The refusal then moves no series of m_ok, though the alias is valid.
         api::testing::AllSlotsTaken all;
         Send(MakeRequest("POST", "/api/run", "", RunBody("m_ok")));
       },
       RefusalMoves("busy", 429)},
      {"method", [&] { Send(MakeRequest("GET", "/api/run")); }, RefusalMoves("method", 400)},
      {"decode", [&] { Send(MakeRequest("POST", "/api/run", "", "{\"alias\":")); },
       RefusalMoves("decode", 400)},
      {"too_large", [&] { Send(MakeRequest("POST", "/api/run", "", tooLarge)); },
       RefusalMoves("too_large", 413)},
      {"build", [&] { Send(MakeRequest("POST", "/api/run", "", RunBody("not_there"))); },
       RefusalMoves("build", 400)},
      {"mcp ok", [&] { Send(ToolCall("m_ok")); }, RunMoves("m_ok", "ok", 6, "mcp")},
      {"mcp exit_error", [&] { Send(ToolCall("m_exit")); },
       RunMoves("m_exit", "exit_error", 2, "mcp")},
      {"mcp output_cut", [&] { Send(ToolCall("m_flood")); },
       // What was collected before the bound: 279 whole lines.
       RunMoves("m_flood", "output_cut", 279 * 60001.0, "mcp")},
      {"mcp unknown tool", [&] { Send(ToolCall("not_there")); },
       RefusalMoves("invalid_params", 200, "mcp")},
      {"mcp arguments refused", [&] { Send(ToolCall("m_ok", R"("args":["x"])")); },
       RefusalMoves("invalid_params", 200, "mcp")},
      {"mcp busy",
       [&] {
         api::testing::AllSlotsTaken all;
         Send(ToolCall("m_ok"));
       },
       RefusalMoves("busy", 200, "mcp")},
      {"not a run",
       [&] { Send(MakeRequest("GET", "/elsewhere")); },
       {{"tarnwick_http_requests_total{route=\"other\",code=\"404\"}", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = Parse(Scrape());
    c.act();
    // A run is counted before its answer ends, except when the client left first: then the
    // handler still has to notice, so wait for it (a liveness bound, not a measurement).
    std::map<std::string, double> moved;
    // Scrapes again on each try until the changes match. The last result stays in moved, so when
    // time runs out the check below prints what really moved.
    testing::Eventually([&] {
      moved = Moved(before, Parse(Scrape()));
      return moved == c.moves;
    });
    EXPECT_EQ(moved, c.moves);
  }

  // Every outcome and refusal above has shown up in one scrape: Prometheus' own checker
  // must accept it as it is served.
  api::testing::TempDir dir;
  const std::string file = dir.Path() + "/scrape.txt";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // promtool reads it.
  std::ofstream(file) << Scrape();
  auto checked = testing::RunProgram({"/bin/sh", "-c", "promtool check metrics < " + file});
  EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
  // promtool must be silent as well as succeed, so a remark that leaves the exit code at 0 still
  // fails the test.
  EXPECT_EQ(checked.out + checked.err, "");
}

TEST_F(MetricsCount, ScrapeIsGetOrHeadOnly) {
  RawClient client(server_.Port());
  ASSERT_TRUE(client.Send(MakeRequest("POST", "/metrics", "", "x")));
  auto response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 405);
  EXPECT_EQ(response->Header("Allow"), "GET, HEAD");
  // Sent on the same client as the refused POST, so the connection must have stayed usable after
  // the 405.
  ASSERT_TRUE(client.Send(MakeRequest("GET", "/metrics")));
  response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->Header("Content-Type"), std::string(metrics::kContentType));
  // Names ending in a space or an open brace are checked for presence alone, as their values vary.
  // Those ending in a line feed fix the value too: 20 slots, and one open connection, which is
  // this client's own.
  for (const char* family :
       {"tarnwick_build_info{version=", "tarnwick_run_slots 20\n", "tarnwick_runs_active ",
        "process_resident_memory_bytes ", "process_open_fds ", "process_cpu_seconds_total ",
        "process_start_time_seconds ", "tarnwick_http_connections_open 1\n"}) {
    EXPECT_NE(response->body.find(family), std::string::npos) << family;
  }
}

}  // namespace
}  // namespace tarnwick
