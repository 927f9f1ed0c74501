/*
 * Counts runs, refusals and HTTP answers as metrics and, when auditing is on, writes a JSON line
 * to standard error for each finished run and each refusal. One State, built on the first call of
 * S(), owns the registry and all series; the other code holds pointers and references into it. A
 * Run finds its alias's row when constructed, then OnStart and OnEnd count against that row, in
 * that order. HttpObserver counts into a flat array that a collector turns into samples at scrape
 * time.
 */
#include "observe/observe.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>

#include "config/whitelist.h"
#include "executor/executor.h"
#include "json/writer.h"

#ifndef TARNWICK_VERSION
#define TARNWICK_VERSION "unknown"
#endif

namespace tarnwick::observe {

namespace {

using metrics::Counter;
using metrics::Histogram;

// Enum values index arrays of these sizes and the name lists themselves, so each name list must
// keep the order of its enum.
constexpr std::size_t kVias = kViaNames.size();
constexpr std::size_t kOutcomes = kOutcomeNames.size();
constexpr std::size_t kRefusals = kRefusalNames.size();
// Status codes 100..999 (all the server lets a handler set), per route and "other".
constexpr int kFirstCode = 100, kLastCode = 999;
// 999 - 100 + 1 = 900 slots per route.
constexpr std::size_t kCodes = kLastCode - kFirstCode + 1;
// The extra slot, at index kRoutes.size(), gathers answers on routes not in kRoutes.
constexpr std::size_t kRouteSlots = kRoutes.size() + 1;

std::string Str(std::string_view s) { return std::string(s); }

}  // namespace

// The series of one alias, looked up once per run.
struct Run::Row {
  std::string alias;
  // The pointers are null until AddRow fills them; they point to series owned by the registry.
  std::array<Counter*, kVias> started{};
  std::array<std::array<Counter*, kOutcomes>, kVias> finished{};
  Histogram* duration = nullptr;
  Counter* bytes = nullptr;
};

namespace {

// Holds everything the process counts. The pointers lead into registry or are set in the
// constructor, and one collector captures this, so a State must stay at one address.
struct State {
  metrics::Registry registry;
  metrics::Family<Counter>* started;
  metrics::Family<Counter>* finished;
  metrics::Family<Histogram>* duration;
  metrics::Family<Counter>* bytes;
  // Null where that front end cannot give that reason; Refused checks for it.
  std::array<std::array<Counter*, kRefusals>, kVias> refusals{};
  metrics::Gauge* connections;
  // Answers by route slot and status code, flat: [route * kCodes + code - kFirstCode].
  std::unique_ptr<std::atomic<std::uint64_t>[]> http;

  // Rows of the built-in table, made at start and read-only afterwards, so a run finds its
  // row without a lock. A table of another caller (tests) gets its rows on first use.
  std::deque<Run::Row> rows;
  // Rows below this index come from the built-in table; RowFor adds later ones behind it.
  std::size_t fixedRows = 0;
  // Held by RowFor while it searches or extends the rows past fixedRows.
  std::mutex extraMu;

  bool audit = false;

  State();
  Run::Row& AddRow(std::string_view alias);
  Run::Row& RowFor(std::string_view alias);
};

// The order matters: AddRow uses the started, finished, duration and bytes families, so these must
// exist before the loop over the command table at the end.
State::State() : http(new std::atomic<std::uint64_t>[kRouteSlots * kCodes]) {
  for (std::size_t i = 0; i < kRouteSlots * kCodes; ++i) {
    http[i].store(0, std::memory_order_relaxed);
  }
  const char* auditEnv = std::getenv("TARNWICK_AUDIT");
  // Only the exact text "1" turns auditing on; "true" or "10" leaves it off. It is read once, so a
  // later change of the environment has no effect.
  audit = auditEnv != nullptr && std::string_view(auditEnv) == "1";

  // A sample value can only be a number, so the version is carried in a label.
  registry
      .AddGauge("tarnwick_build_info", "The running version; the value is always 1.", {"version"})
      .Add({TARNWICK_VERSION})
      .Set(1);
  started = &registry.AddCounter("tarnwick_runs_started_total",
                                 "Runs whose command was started, by alias and front end.",
                                 {"alias", "via"});
  finished = &registry.AddCounter("tarnwick_runs_finished_total",
                                  "Runs that ended, by alias, front end and outcome.",
                                  {"alias", "via", "outcome"});
  auto& refused = registry.AddCounter("tarnwick_refusals_total",
                                      "Run requests refused before a command started, by reason.",
                                      {"via", "reason"});
  // Only the reasons each front end can give.
  for (std::size_t v = 0; v < kVias; ++v) {
    for (std::size_t r = 0; r < kRefusals; ++r) {
      const auto reason = static_cast<RefusalReason>(r);
      const bool mcp = static_cast<Via>(v) == Via::kMcp;
      const bool mcpReason =
          reason == RefusalReason::kBusy || reason == RefusalReason::kInvalidParams ||
          reason == RefusalReason::kUnauthorized || reason == RefusalReason::kForbidden;
      const bool httpReason = reason != RefusalReason::kInvalidParams;
      // Skips pairs that cannot occur, which keeps series that would stay at zero out of the
      // scrape. For example, kInvalidParams gets a series for kMcp but none for the other front
      // ends, whose pointer stays null.
      if (mcp ? !mcpReason : !httpReason) continue;
      refusals[v][r] = &refused.Add({Str(kViaNames[v]), Str(kRefusalNames[r])});
    }
  }
  // Asks the limiter at each scrape, so no gauge has to be kept in step with it. Only
  // globalLimiter is read; slots taken from another limiter do not show.
  registry.AddCollector([](std::string& out) {
    metrics::AppendHeader(out, "tarnwick_runs_active",
                          "Runs holding one of the execution slots (HTTP and MCP together).",
                          "gauge");
    metrics::AppendSample(
        out, "tarnwick_runs_active", {}, {}, {}, {},
        metrics::FormatValue(static_cast<std::int64_t>(executor::globalLimiter.InUse())));
  });
  registry.AddGauge("tarnwick_run_slots", "Execution slots: runs allowed at the same time.")
      .Add({})
      .Set(executor::Limiter::kCapacity);
  duration = &registry.AddHistogram("tarnwick_run_duration_seconds",
                                    "Wall time of runs from start to end, by alias.", {"alias"});
  bytes = &registry.AddCounter("tarnwick_output_bytes_total",
                               "Output bytes of runs delivered to callers, by alias.", {"alias"});
  connections = &registry
                     .AddGauge("tarnwick_http_connections_open",
                               "HTTP connections accepted and not yet closed.")
                     .Add({});
  // Written by hand over the flat array instead of as a family, which would need a series for each
  // of the 900 codes of every route. Pairs never answered are skipped.
  registry.AddCollector([this](std::string& out) {
    static const std::string kLabels[] = {"route", "code"};
    metrics::AppendHeader(out, "tarnwick_http_requests_total",
                          "HTTP requests answered, by route and status code.", "counter");
    for (std::size_t r = 0; r < kRouteSlots; ++r) {
      const std::string route = r < kRoutes.size() ? Str(kRoutes[r]) : "other";
      for (std::size_t c = 0; c < kCodes; ++c) {
        const std::uint64_t n = http[r * kCodes + c].load(std::memory_order_relaxed);
        if (n == 0) continue;
        const std::string values[] = {route, std::to_string(kFirstCode + c)};
        metrics::AppendSample(out, "tarnwick_http_requests_total", kLabels, values, {}, {},
                              metrics::FormatValue(n));
      }
    }
  });
  metrics::AddProcessCollector(registry);

  for (const auto& [alias, row] : config::AllowedCommands) AddRow(alias);
  // Set after the last built-in row, so every row added from here on counts as an extra.
  fixedRows = rows.size();
}

// Creates every combination of front end and outcome at once, so the series show as zero before
// the first run. Must be called once per alias, as a second call would repeat the same label
// values. The returned reference stays valid because appending to a deque does not move its
// elements.
Run::Row& State::AddRow(std::string_view alias) {
  Run::Row& row = rows.emplace_back();
  row.alias = alias;
  for (std::size_t v = 0; v < kVias; ++v) {
    row.started[v] = &started->Add({row.alias, Str(kViaNames[v])});
    for (std::size_t o = 0; o < kOutcomes; ++o) {
      row.finished[v][o] = &finished->Add({row.alias, Str(kViaNames[v]), Str(kOutcomeNames[o])});
    }
  }
  // The histogram keeps a view of kDurationBuckets, so that array must last as long as the
  // registry.
  row.duration = &duration->Add({row.alias}, std::span<const double>(kDurationBuckets));
  row.bytes = &bytes->Add({row.alias});
  return row;
}

Run::Row& State::RowFor(std::string_view alias) {
  for (std::size_t i = 0; i < fixedRows; ++i) {
    if (rows[i].alias == alias) return rows[i];
  }
  // The search and the addition happen under one lock, so two threads bringing the same new alias
  // cannot both create its series.
  std::lock_guard lock(extraMu);
  for (std::size_t i = fixedRows; i < rows.size(); ++i) {
    if (rows[i].alias == alias) return rows[i];
  }
  return AddRow(alias);
}

// The language makes the first call build the State, once, even if several threads arrive
// together. The State constructor must not call S() itself, directly or through a helper.
State& S() {
  static State state;
  return state;
}

// "2026-01-02T03:04:05.678Z"
std::string Rfc3339(std::chrono::system_clock::time_point t) {
  // Seconds and fraction are both taken from one millisecond count, so they cannot disagree: 1500
  // gives second 1 and ".500", printed as 1970-01-01T00:00:01.500Z.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[40];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03dZ", static_cast<int>(ms % 1000));
  out += frac;
  return out;
}

// Counts bytes before JSON escaping, so the text written can be longer than kMaxAuditText. The
// result is a view and needs its source alive.
std::string_view Cut(std::string_view s) { return s.substr(0, kMaxAuditText); }

// One write(2) per line keeps lines from different threads whole.
void WriteLine(const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    // A short write continues with the remaining bytes and an interrupted one is tried again. Any
    // other failure drops the rest of the line without telling the caller, so a lost audit line
    // never disturbs a run.
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

// The order decides when several causes apply: cut output wins over our own ending of the run,
// which wins over what the child did. A child killed by a signal we caused is therefore kCanceled,
// not kKilled.
Outcome OutcomeOf(const executor::RunEnd& end, bool outputCut) {
  if (outputCut) return Outcome::kOutputCut;
  if (end.endedByUs) return Outcome::kCanceled;
  switch (end.kind) {
    case executor::EndKind::kOk:
      return Outcome::kOk;
    case executor::EndKind::kExitStatus:
      return Outcome::kExitError;
    case executor::EndKind::kSignal:
      return Outcome::kKilled;
    case executor::EndKind::kCancelled:
      return Outcome::kCanceled;
    case executor::EndKind::kLineTooLong:
      return Outcome::kLineTooLong;
    case executor::EndKind::kStartFailed:
    case executor::EndKind::kSystemError:
      break;
  }
  // Reached for kStartFailed and kSystemError. The switch has no default, so a compiler can warn
  // when a new EndKind is not handled.
  return Outcome::kStartFailed;
}

void SetRunEnd(AuditRecord& rec, const executor::RunEnd& end, Outcome outcome) {
  rec.outcome = outcome;
  // What the child did shows also when the run counts as ended by us.
  if (outcome == Outcome::kOk) {
    rec.exit = 0;
  } else if (end.kind == executor::EndKind::kExitStatus) {
    // A run we ended whose child exited with 143 is recorded as canceled, with exit 143 beside it.
    rec.exit = end.exitCode;
  } else if (end.kind == executor::EndKind::kSignal) {
    rec.signal = end.signal;
  }
}

// Builds the line anew with one argument fewer until it is short enough. With five arguments of
// which only three fit, the first three are shown and args_cut is true. A null args counts as an
// empty list, and fields that are not set are left out.
std::string AuditLine(const AuditRecord& rec) {
  const std::vector<std::string> none;
  const std::vector<std::string>& args = rec.args != nullptr ? *rec.args : none;
  // Starting from at most kMaxAuditArgs also bounds how often the line is rebuilt.
  std::size_t shown = std::min(args.size(), kMaxAuditArgs);
  for (;;) {
    std::string line;
    json::Writer w(line);
    w.BeginObject();
    w.Key("time").String(Rfc3339(rec.time));
    w.Key("via").String(kViaNames[static_cast<std::size_t>(rec.via)]);
    if (!rec.caller.empty()) w.Key("caller").String(Cut(rec.caller));
    if (!rec.remote.empty()) w.Key("remote").String(Cut(rec.remote));
    if (!rec.alias.empty()) w.Key("alias").String(Cut(rec.alias));
    w.Key("args").BeginArray();
    for (std::size_t i = 0; i < shown; ++i) w.String(Cut(args[i]));
    w.EndArray();
    if (shown < args.size()) w.Key("args_cut").Bool(true);
    if (rec.outcome) w.Key("outcome").String(kOutcomeNames[static_cast<std::size_t>(*rec.outcome)]);
    if (rec.refused) w.Key("refused").String(kRefusalNames[static_cast<std::size_t>(*rec.refused)]);
    if (rec.exit) w.Key("exit").Int(*rec.exit);
    if (!rec.signal.empty()) w.Key("signal").String(Cut(rec.signal));
    if (rec.durationMs) w.Key("duration_ms").Int(*rec.durationMs);
    if (rec.bytes) w.Key("bytes").Uint(*rec.bytes);
    w.EndObject();
    line.push_back('\n');
    // Every argument escaped at its worst (six bytes a byte) still leaves the line short
    // once few enough are shown; dropping them from the end keeps the first ones whole.
    if (line.size() < kMaxAuditLine || shown == 0) return line;
    --shown;
  }
}

bool AuditEnabled() { return S().audit; }

// An alias without a row gets one here, and its series then stay for the life of the process, so
// pass only aliases from a command table and never raw caller input.
Run::Run(const Origin& origin, std::string_view alias, const std::vector<std::string>& args)
    : row_(S().RowFor(alias)), origin_(origin) {
  // The texts are needed only for the audit line in OnEnd, so without auditing the arguments are
  // not copied.
  if (S().audit) {
    caller_ = origin.caller;
    remote_ = origin.remote;
    alias_ = alias;
    args_ = args;
  }
}

void Run::OnStart() {
  // Repeated calls are ignored, so a run counts once and keeps its first start time.
  if (started_) return;
  started_ = true;
  // The steady clock keeps the duration right when the system time is changed during the run.
  start_ = std::chrono::steady_clock::now();
  row_.started[static_cast<std::size_t>(origin_.via)]->Inc();
}

// Only the first call has an effect. It reads bytes_ and outputCut_ as they stand, so both must be
// final by then.
void Run::OnEnd(const executor::RunEnd& end) {
  if (finished_) return;
  finished_ = true;
  // A command that never started was no run: nothing to count, nothing to audit.
  if (!started_) return;
  const Outcome outcome = OutcomeOf(end, outputCut_);
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  const std::size_t via = static_cast<std::size_t>(origin_.via);
  row_.finished[via][static_cast<std::size_t>(outcome)]->Inc();
  row_.duration->Observe(std::chrono::duration<double>(elapsed).count());
  row_.bytes->Inc(bytes_);
  // The counts above are made whether or not auditing is on.
  if (!S().audit) return;

  AuditRecord rec;
  // This is the time of the end; the start is this minus duration_ms.
  rec.time = std::chrono::system_clock::now();
  rec.via = origin_.via;
  rec.caller = caller_;
  rec.remote = remote_;
  rec.alias = alias_;
  rec.args = &args_;
  SetRunEnd(rec, end, outcome);
  // Cut to whole milliseconds: a run of 1.9996 s is logged as 1999, while the histogram got the
  // full value.
  rec.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  rec.bytes = bytes_;
  WriteLine(AuditLine(rec));
}

void Refused(const Origin& origin, RefusalReason reason, std::string_view alias,
             const std::vector<std::string>& args) {
  State& s = S();
  // A pair without a series is not counted, but its audit line is still written.
  if (Counter* c =
          s.refusals[static_cast<std::size_t>(origin.via)][static_cast<std::size_t>(reason)]) {
    c->Inc();
  }
  if (!s.audit) return;
  AuditRecord rec;
  rec.time = std::chrono::system_clock::now();
  rec.via = origin.via;
  rec.caller = origin.caller;
  rec.remote = origin.remote;
  rec.alias = alias;
  // Borrowed from the caller; the record is used up before this function returns.
  rec.args = &args;
  rec.refused = reason;
  WriteLine(AuditLine(rec));
}

metrics::Registry& Registry() { return S().registry; }

std::string Scrape() {
  std::string out;
  // Only saves regrowing the string; a longer scrape still fits.
  out.reserve(16384);
  S().registry.Collect(out);
  return out;
}

// Builds a table from the router's route numbers to positions in kRoutes, so counting an answer
// needs no name comparison. If kRoutes[0] has number 3 and kRoutes[1] number 1, the table has four
// slots: other, 1, other, 0.
HttpObserver::HttpObserver(const http::Router& router) {
  int highest = -1;
  for (std::string_view route : kRoutes) highest = std::max(highest, router.Number(route));
  routeIndex_.assign(static_cast<std::size_t>(highest + 1), kRoutes.size());
  for (std::size_t i = 0; i < kRoutes.size(); ++i) {
    const int n = router.Number(kRoutes[i]);
    // A negative number means no slot to fill. Positions are stored through a byte, so kRoutes
    // must stay below 256 entries.
    if (n >= 0) routeIndex_[static_cast<std::size_t>(n)] = static_cast<std::uint8_t>(i);
  }
  counts_ = S().http.get();
  connections_ = S().connections;
}

// Each opened connection needs exactly one ConnectionClosed, or the gauge drifts for good.
void HttpObserver::ConnectionOpened() { connections_->Add(1); }
void HttpObserver::ConnectionClosed() { connections_->Add(-1); }

void HttpObserver::RequestAnswered(int route, int status) {
  // Negative or too large route numbers count as "other".
  const std::size_t r = route >= 0 && static_cast<std::size_t>(route) < routeIndex_.size()
                            ? routeIndex_[static_cast<std::size_t>(route)]
                            : kRoutes.size();
  // Keeps the index inside the route's own 900 slots; a status outside the range is not counted.
  if (status < kFirstCode || status > kLastCode) return;
  // For route position 2 and status 404 the index is 2 * 900 + 304 = 2104, the same layout the
  // collector in State reads.
  counts_[r * kCodes + static_cast<std::size_t>(status - kFirstCode)].fetch_add(
      1, std::memory_order_relaxed);
}

}  // namespace tarnwick::observe
