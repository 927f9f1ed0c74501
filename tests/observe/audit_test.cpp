// Audit lines: the pure line builder (fields, cuts, the 4 KiB bound), and the real binary
// with TARNWICK_AUDIT=1 and without it.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "executor/executor.h"
#include "http/test_client.h"
#include "observe/observe.h"
#include "support/eventually.h"
#include "support/service.h"

namespace tarnwick {
namespace {

using http::testing::MakeRequest;
using http::testing::RawClient;
using namespace std::chrono_literals;

// Milliseconds since the Unix epoch: At(0) prints as 1970-01-01T00:00:00.000Z and At(999) differs
// from it only in the .999.
std::chrono::system_clock::time_point At(std::int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

TEST(AuditLine, WholeLinesForRunsAndRefusals) {
  const std::vector<std::string> args = {"127.0.0.1", "a\"b<"};
  const std::vector<std::string> none;
  struct Case {
    observe::AuditRecord rec;
    std::string want;
  };
  // The record holds a pointer to the arguments, so the vectors above must outlive it. Every field
  // that applies to a finished run over HTTP is set, which makes this the reference for the order
  // of the members; the last digits of the time, 007, show that the milliseconds keep their zeros.
  observe::AuditRecord ok{.time = At(1765881296007),
                          .via = observe::Via::kHttp,
                          .caller = "ops",
                          .remote = "127.0.0.1:41000",
                          .alias = "ping",
                          .args = &args,
                          .outcome = observe::Outcome::kOk,
                          .refused = {},
                          .exit = 0,
                          .signal = {},
                          .durationMs = 3012,
                          .bytes = 420};
  // Unset fields vanish from the line, but a zero that was set stays: bytes is printed as 0. A run
  // ended by a signal carries the signal's name and no exit.
  observe::AuditRecord killed{.time = At(0),
                              .via = observe::Via::kMcp,
                              .caller = {},
                              .remote = {},
                              .alias = "sys_disk",
                              .args = &none,
                              .outcome = observe::Outcome::kKilled,
                              .refused = {},
                              .exit = {},
                              .signal = "killed",
                              .durationMs = 5,
                              .bytes = 0};
  // A request refused while decoding has no alias or arguments yet. The null args pointer still
  // prints as an empty list, just as the empty vector above does, so a reader of the log can count
  // on the member.
  observe::AuditRecord refused{.time = At(999),
                               .via = observe::Via::kHttp,
                               .caller = {},
                               .remote = "[::1]:5000",
                               .alias = {},
                               .args = nullptr,
                               .outcome = {},
                               .refused = observe::RefusalReason::kDecode,
                               .exit = {},
                               .signal = {},
                               .durationMs = {},
                               .bytes = {}};
  const std::vector<Case> cases = {
      {ok,
       R"({"time":"2025-12-16T10:34:56.007Z","via":"http","caller":"ops","remote":"127.0.0.1:41000","alias":"ping","args":["127.0.0.1","a\"b\u003c"],"outcome":"ok","exit":0,"duration_ms":3012,"bytes":420})"
       "\n"},
      {killed,
       R"({"time":"1970-01-01T00:00:00.000Z","via":"mcp","alias":"sys_disk","args":[],"outcome":"killed","signal":"killed","duration_ms":5,"bytes":0})"
       "\n"},
      {refused,
       R"({"time":"1970-01-01T00:00:00.999Z","via":"http","remote":"[::1]:5000","args":[],"refused":"decode"})"
       "\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(observe::AuditLine(c.rec), c.want);
}

TEST(AuditLine, ARunsOutcomeExitAndSignalComeFromItsEnd) {
  using executor::RunEnd;
  // Takes the end by value and returns the marked copy, so each case can wrap a fresh RunEnd in
  // one expression.
  const auto byUs = [](RunEnd end) {
    end.endedByUs = true;
    return end;
  };
  struct Case {
    std::string name;
    RunEnd end;
    bool outputCut;
    std::string fields;  // what follows "args":[]
  };
  // The cause outranks the way the process ended. Exit status 7 after our cancel reads "canceled"
  // but keeps its exit, while a clean exit after a cancel shows no exit at all. "killed by us" and
  // "output cut" have the same end; the outputCut flag alone turns "canceled" into "output_cut". A
  // system error shares "start_failed" with a failed start, and neither message reaches the line.
  const Case cases[] = {
      {"ok", RunEnd{}, false, R"("outcome":"ok","exit":0)"},
      {"exit status", RunEnd::Exited(false, 3), false, R"("outcome":"exit_error","exit":3)"},
      {"signal", RunEnd::Exited(true, 15), false,
       R"("outcome":"killed","signal":"terminated")"},
      {"cancelled by the runner", RunEnd::Cancelled(), false, R"("outcome":"canceled")"},
      {"killed by us", byUs(RunEnd::Exited(true, 9)), false,
       R"("outcome":"canceled","signal":"killed")"},
      {"an exit status, then cancelled", byUs(RunEnd::Exited(false, 7)), false,
       R"("outcome":"canceled","exit":7)"},
      {"a clean exit, then cancelled", byUs(RunEnd{}), false, R"("outcome":"canceled")"},
      {"line too long", RunEnd::LineTooLong(), false, R"("outcome":"line_too_long")"},
      {"start failed", RunEnd::StartFailed("fork/exec /x: no such file or directory"), false,
       R"("outcome":"start_failed")"},
      {"system error", RunEnd::SystemError("read: input/output error"), false,
       R"("outcome":"start_failed")"},
      {"output cut", byUs(RunEnd::Exited(true, 9)), true,
       R"("outcome":"output_cut","signal":"killed")"},
  };
  for (const Case& c : cases) {
    observe::AuditRecord rec;
    // Only the time, the route and the alias are filled in. Duration and bytes stay unset, so the
    // line must close straight after the fields that SetRunEnd adds.
    rec.time = At(0);
    rec.via = observe::Via::kMcp;
    rec.alias = "a";
    observe::SetRunEnd(rec, c.end, observe::OutcomeOf(c.end, c.outputCut));
    EXPECT_EQ(observe::AuditLine(rec),
              R"({"time":"1970-01-01T00:00:00.000Z","via":"mcp","alias":"a","args":[],)" +
                  c.fields + "}\n")
        << c.name;
  }
}

TEST(AuditLine, StaysUnderFourKiBWithTheFirstArgumentsWhole) {
  struct Case {
    std::vector<std::string> args;
    std::size_t shown;
    bool cut;
  };
  // The counts follow from the 4096-byte bound. A 256-byte argument takes 259 bytes with its
  // quotes and comma: 14 make 3626, but 15 make 3885, and the 256-byte alias lifts that to 4141. A
  // \x01 is written as six bytes, so one cut argument takes 1536: two fit, three would need 4608.
  // The two rows of "x" test the limit of 16 arguments by itself, where size plays no part.
  const std::vector<Case> cases = {
      // 16 arguments cut to 256 bytes each: 4 KiB of text alone, so some must go.
      {std::vector<std::string>(20, std::string(300, 'a')), 14, true},
      // Escaped at six bytes a byte: few fit.
      {std::vector<std::string>(16, std::string(300, '\x01')), 2, true},
      {std::vector<std::string>(17, "x"), 16, true},
      {std::vector<std::string>(16, "x"), 16, false},
  };
  // Longer than the 256 bytes kept of it, so the alias takes its greatest share of the line in
  // every case.
  const std::string alias(400, 'p');
  for (const Case& c : cases) {
    observe::AuditRecord rec{.time = At(0),
                             .via = observe::Via::kHttp,
                             .caller = {},
                             .remote = "127.0.0.1:1",
                             .alias = alias,
                             .args = &c.args,
                             .outcome = {},
                             .refused = observe::RefusalReason::kBuild,
                             .exit = {},
                             .signal = {},
                             .durationMs = {},
                             .bytes = {}};
    const std::string line = observe::AuditLine(rec);
    EXPECT_LT(line.size(), observe::kMaxAuditLine);
    // parse throws on malformed JSON, so this also shows that shortening did not break an escape
    // or leave a list open.
    const auto v = boost::json::parse(line).as_object();
    EXPECT_EQ(v.at("alias").as_string().size(), 256u);
    const auto& shown = v.at("args").as_array();
    EXPECT_EQ(shown.size(), c.shown) << line.size();
    for (const auto& a : shown) EXPECT_LE(a.as_string().size(), 256u);
    // The marker must be missing when nothing was dropped, or a complete list could not be told
    // from a shortened one.
    EXPECT_EQ(v.contains("args_cut"), c.cut);
  }
}

// ---- the binary ----

std::string Exchange(const std::string& request) {
  // A connection of its own for each request, to the port the service names in its start-up line.
  // The checks here are EXPECTs because an ASSERT cannot be used in a function that returns a
  // value; without a response the body comes back empty.
  RawClient client(8084);
  EXPECT_TRUE(client.Send(request));
  auto response = client.ReadResponse();
  EXPECT_TRUE(response && response->complete) << request;
  return response ? response->body : std::string();
}

std::string RunBody(const std::string& alias, const std::vector<std::string>& args) {
  std::string body = R"({"alias":")" + alias + R"(","args":[)";
  // The comma goes before every argument but the first, so {"-c", "9"} gives ["-c","9"] and an
  // empty list gives []. Nothing is escaped, so the arguments must not hold quotes or backslashes.
  for (std::size_t i = 0; i < args.size(); ++i) body += (i ? ",\"" : "\"") + args[i] + "\"";
  return body + "]}";
}

// The requests both tests send: one run that succeeds, one that fails, three refusals.
void SendMix() {
  // The order matters: OneLinePerRunAndRefusal compares the audit lines with its own list by
  // position, and Exchange reads one answer before the next request goes out. In that list
  // sys_disk is the request that runs; the ping arguments are refused at the build step.
  Exchange(MakeRequest("POST", "/api/run", "", RunBody("sys_disk", {})));
  Exchange(MakeRequest("POST", "/api/run", "", RunBody("ping", {"-c", "9"})));
  Exchange(MakeRequest("GET", "/api/run"));
  Exchange(MakeRequest("POST", "/api/run", "", "{\"alias\""));
  Exchange(MakeRequest("POST", "/api/run", "", RunBody("ls_all", {"/"})));
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the line feeds and also yields a last line that lacks one; empty text gives no
  // lines.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(E2EAudit, OneLinePerRunAndRefusal) {
  auto service = testing::StartHTTPService({"TARNWICK_AUDIT=1"});
  SendMix();
  std::vector<std::string> audit;
  // Err() is read afresh on each try, so the list is emptied first or lines would be counted
  // twice. Waiting stops at five or more, and the exact count is checked afterwards so that a
  // surplus line fails.
  testing::Eventually([&] {
    audit.clear();
    for (const std::string& line : Lines(service->Err())) {
      // The service's other log lines share this stream; the opening brace tells an audit line
      // from them.
      if (line.starts_with("{")) audit.push_back(line);
    }
    return audit.size() >= 5;
  });
  ASSERT_EQ(audit.size(), 5u) << service->Err();

  const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  struct Want {
    std::string alias, outcome, refused;
    std::vector<std::string> args;
  };
  // In the order of SendMix. An empty outcome marks a refusal. The wrong method and the broken
  // body are refused before an alias is known, so there the alias must be absent from the line.
  const std::vector<Want> wants = {
      {"sys_disk", "ok", "", {}}, {"ping", "", "build", {"-c", "9"}}, {"", "", "method", {}},
      {"", "", "decode", {}},     {"ls_all", "", "build", {"/"}},
  };
  for (std::size_t i = 0; i < wants.size(); ++i) {
    SCOPED_TRACE(audit[i]);
    const Want& want = wants[i];
    EXPECT_LT(audit[i].size(), 4096u);
    const auto v = boost::json::parse(audit[i]).as_object();
    EXPECT_TRUE(std::regex_match(std::string(v.at("time").as_string()), time));
    EXPECT_EQ(v.at("via"), "http");
    EXPECT_FALSE(v.contains("caller"));  // no tokens configured
    EXPECT_EQ(v.contains("alias"), !want.alias.empty());
    if (!want.alias.empty()) {
      EXPECT_EQ(v.at("alias"), want.alias.c_str());
    }
    std::vector<std::string> args;
    for (const auto& a : v.at("args").as_array()) args.emplace_back(a.as_string());
    EXPECT_EQ(args, want.args);
    if (!want.outcome.empty()) {
      EXPECT_EQ(v.at("outcome"), want.outcome.c_str());
      EXPECT_EQ(v.at("exit"), 0);
      // A quick run may round down to 0 ms, so zero is allowed here, while df must have printed
      // something.
      EXPECT_GE(v.at("duration_ms").as_int64(), 0);
      EXPECT_GT(v.at("bytes").as_int64(), 0);
      EXPECT_FALSE(v.contains("refused"));
    } else {
      EXPECT_EQ(v.at("refused"), want.refused.c_str());
      // No command ran, so figures about a run would be false even as zeros.
      for (const char* absent : {"outcome", "exit", "signal", "duration_ms", "bytes"}) {
        EXPECT_FALSE(v.contains(absent)) << absent;
      }
    }
  }
}

TEST(E2EAudit, OffLeavesTheLogAsItWas) {
  auto service = testing::StartHTTPService({"TARNWICK_AUDIT=0"});
  SendMix();
  // The last request has been answered, and the service writes its lines before answering.
  const std::vector<std::string> lines = Lines(service->Err());
  // Without auditing, the same five requests add nothing: the start-up line stands alone.
  ASSERT_EQ(lines.size(), 1u) << service->Err();
  // Just the end is compared, which leaves open what the logger puts in front.
  EXPECT_TRUE(lines[0].ends_with(" Starting listen server on 8084...")) << lines[0];
}

}  // namespace
}  // namespace tarnwick
