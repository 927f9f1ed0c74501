#pragma once

// What the service tells an operator about its runs: the Prometheus figures (runs started
// and finished, refusals, durations, output bytes, slots, HTTP requests and connections,
// the process) and, when TARNWICK_AUDIT=1, one audit line per run and per refused run on
// standard error.
//
// The front ends call this where an outcome is decided: the HTTP handlers, the MCP tool
// calls and the access check; a run's end comes as executor::RunCommand reports it (a Run
// is its watcher), never as text. Label values come only from fixed sets (the enums below,
// the fixed routes, the aliases of the command table), never from what a caller sent.
//
// Threads: every free function and HttpObserver may be called from any thread; a Run has
// one owner (see there). Lifetime: the registry and its series are made at the first use
// and live until the process ends; nothing here must be used after main returns.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor/executor.h"
#include "http/server.h"
#include "metrics/registry.h"

namespace tarnwick::observe {

enum class Via : std::uint8_t { kHttp, kMcp };
inline constexpr std::array<std::string_view, 2> kViaNames = {"http", "mcp"};

enum class Outcome : std::uint8_t {
  kOk,
  kExitError,
  kKilled,
  kCanceled,
  kStartFailed,
  kLineTooLong,
  kOutputCut,
};
inline constexpr std::array<std::string_view, 7> kOutcomeNames = {
    "ok", "exit_error", "killed", "canceled", "start_failed", "line_too_long", "output_cut"};

enum class RefusalReason : std::uint8_t {
  kBusy,
  kMethod,
  kDecode,
  kBuild,
  kTooLarge,
  kUnauthorized,
  kForbidden,
  kInvalidParams,
};
inline constexpr std::array<std::string_view, 8> kRefusalNames = {
    "busy",      "method",       "decode",    "build",
    "too_large", "unauthorized", "forbidden", "invalid_params"};

// The routes the HTTP request counter names; every other path counts as "other".
inline constexpr std::array<std::string_view, 6> kRoutes = {
    "/api/run", "/api/whitelist", "/dashboard", "/dashboard/whitelist", "/metrics", "/mcp"};

// Buckets of tarnwick_run_duration_seconds, in seconds: 5 ms to 2 min.
inline constexpr std::array<double, 14> kDurationBuckets = {
    0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120};

// Who asked for a run, for the audit line. The views need only live through the call.
struct Origin {
  Via via = Via::kHttp;
  std::string_view caller;  // the access token's name; empty when no tokens are configured
  std::string_view remote;  // "address:port" of the peer; empty over standard input
};

// The outcome a run's end is counted as: output_cut when the caller cut its output at a
// bound, canceled when it was ended by us (end.endedByUs), else by its kind: ok, exit_error
// for an exit status, killed for a signal, line_too_long, and start_failed for a start that
// failed and for a system error of the runner.
Outcome OutcomeOf(const executor::RunEnd& end, bool outputCut = false);

// One run of a command, the watcher executor::RunCommand tells of its start and end. A caller
// makes it once the run is decided (slot held, command built) and hands it to RunCommand:
// only a command that starts counts the run started, and only a started run is counted
// finished (with its duration and output) and audited, once, at its end. A call whose
// command never started (its client went away first) leaves no trace. Not thread-safe
// itself: one owner, on the run's executor; it must outlive the RunCommand it watches.
class Run final : public executor::RunWatcher {
 public:
  Run(const Origin& origin, std::string_view alias, const std::vector<std::string>& args);
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  bool Started() const { return started_; }
  // Output bytes delivered to the caller.
  void AddOutput(std::size_t bytes) { bytes_ += bytes; }
  // The caller cut the output at its bound (and cancelled the run for it): the run ends
  // as output_cut.
  void CutOutput() { outputCut_ = true; }

  // The command is starting: counts the run started and starts its clock.
  void OnStart() override;
  // Counts the run finished with OutcomeOf(end, ...) and writes its audit line. Once only.
  void OnEnd(const executor::RunEnd& end) override;

 public:
  struct Row;  // the series of one alias (defined where they are kept)

 private:
  Row& row_;
  Origin origin_;
  std::string caller_, remote_, alias_;
  std::vector<std::string> args_;
  std::chrono::steady_clock::time_point start_;
  std::uint64_t bytes_ = 0;
  bool started_ = false;
  bool finished_ = false;
  bool outputCut_ = false;
};

// Counts a refused run and writes its audit line. `alias` and `args` are what the caller
// asked for, as far as it was read (empty when the request was not decoded).
void Refused(const Origin& origin, RefusalReason reason, std::string_view alias = {},
             const std::vector<std::string>& args = {});

// The registry of the process, with every family above and the process_* figures.
metrics::Registry& Registry();

// The exposition text of Registry().
std::string Scrape();

// An observer for an HTTP server whose paths were registered on `router`: counts
// connections and answers by route and status code, each with one atomic add. The router
// must hold every route when the observer is made (it keeps only their numbers).
class HttpObserver final : public http::ServerObserver {
 public:
  explicit HttpObserver(const http::Router& router);
  void ConnectionOpened() override;
  void ConnectionClosed() override;
  void RequestAnswered(int route, int status) override;

 private:
  // Router number -> index into kRoutes, or kRoutes.size() for "other".
  std::vector<std::uint8_t> routeIndex_;
  // The counters, one per route and status code, and the open connections.
  std::atomic<std::uint64_t>* counts_;
  metrics::Gauge* connections_;
};

// Audit lines: on when TARNWICK_AUDIT is "1" at the first use.
bool AuditEnabled();

// The fields of one audit line.
struct AuditRecord {
  std::chrono::system_clock::time_point time;
  Via via = Via::kHttp;
  std::string_view caller, remote, alias;
  const std::vector<std::string>* args = nullptr;
  std::optional<Outcome> outcome;  // a run
  std::optional<RefusalReason> refused;  // or a refusal
  std::optional<int> exit;
  std::string_view signal;
  std::optional<std::int64_t> durationMs;
  std::optional<std::uint64_t> bytes;
};

// Sets the outcome, exit and signal of a run's record from its end: "exit" 0 for ok, and the
// child's exit status or signal name whenever it had one, also when the run counts as
// canceled or output_cut.
void SetRunEnd(AuditRecord& record, const executor::RunEnd& end, Outcome outcome);

// The audit line of `record`: one JSON object and a line feed, shorter than kMaxAuditLine.
// At most kMaxAuditArgs arguments, each cut to kMaxAuditText bytes (also the alias, caller
// and remote); when the line would still be too long, trailing arguments are dropped and
// "args_cut" is true.
inline constexpr std::size_t kMaxAuditLine = 4096;
inline constexpr std::size_t kMaxAuditArgs = 16;
inline constexpr std::size_t kMaxAuditText = 256;
std::string AuditLine(const AuditRecord& record);

}  // namespace tarnwick::observe
