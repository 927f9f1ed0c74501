#pragma once

// The five HTTP handlers of the service (run, whitelist document, metrics, and the two pages)
// and the records they exchange.
//
// Each handler follows the server's handler contract (http/server.h): it runs on the
// connection's coroutine, uses the Request and ResponseWriter only until it returns, and
// catches nothing of its own: every refusal is an answer, never an exception. The overloads
// without a table use config::AllowedCommands; the others exist so that tests can serve a
// table of their own (which must outlive the request). All handlers may run concurrently on
// any number of connections; they share only the read-only table, the execution slots, the
// run metrics and audit (observe/) and the logger.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "config/whitelist.h"
#include "http/json_answer.h"
#include "http/server.h"

namespace tarnwick::api {

// The body of POST /api/run: one JSON object, keys matched without regard to letter case.
struct RunRequest {
  std::string Alias;
  std::vector<std::string> Args;
};

// The public view of one alias on /api/whitelist: "allow_args", and "arg_pattern" only
// when the pattern is not empty.
struct WhitelistAPIPayload {
  bool AllowArgs = false;
  std::string ArgPattern;
};

// The most body bytes the first JSON value of a run request may take (leading white space
// included). A value still incomplete at that point is refused with 413 (http::kBodyTooLarge).
inline constexpr std::size_t kMaxRunBody = http::kMaxJsonBody;

// The fixed JSON error bodies.
inline constexpr std::string_view kBodyTooManyRequests = R"({"error":"Too many request"})";
inline constexpr std::string_view kBodyMethodFailed = R"({"error":"The Method failed"})";
inline constexpr std::string_view kBodyDecoderFailed = R"({"error":"The decoder failed"})";
inline constexpr std::string_view kBodyBuildFailed = R"({"error":"The buildcommand failed"})";
inline constexpr std::string_view kBodyMethodNotAllowed = R"({"error":"Method not allowed"})";
inline constexpr std::string_view kBodyNotEncoded =
    R"({"error":"The allowedcommand didn't encode"})";
inline constexpr std::string_view kBodyNotGet = R"({"error":"The request isn't Get"})";

// The plain-text answers (and log lines) of the pages.
inline constexpr std::string_view kTemplateNotFound = "Failed find the template file";
inline constexpr std::string_view kTemplateNotExecuted = "Failed execute the config";

// Where the pages read their templates at each request: relative to the working directory.
inline constexpr std::string_view kTemplateDir = "templates/";

// POST /api/run. Requires the method "POST" (400), reads the body only until its first JSON
// value is complete (400 on a decode failure, 413 when that value does not end within
// kMaxRunBody; what follows the value is never read), then takes an execution slot (429 when
// none is free; a caller still sending its body holds none), builds the command from `table`
// (400), and
// streams the child's output: one write and one flush per line, then the error trailer
// "\n[ERROR] Command executed with error: <error> \n" when the run failed. The run is
// bound to a child of the request's context, so a client that goes away (or the write
// deadline) kills the child. On every way out, an exception included, the run's context is
// cancelled and then the slot is given back. Logs nothing.
boost::asio::awaitable<void> RunHandler(http::ResponseWriter& w, http::Request& r);
boost::asio::awaitable<void> RunHandler(http::ResponseWriter& w, http::Request& r,
                                        const config::CommandTable& table);

// GET /api/whitelist: the argument policy of every alias of `table` as one JSON object
// (aliases in ascending byte order) plus a line feed, in one write; 405 for every other
// method. Content-Type "application/json" on every answer. Should the write fail, the 200 has
// already gone out: the late 500 only reaches the log, as the server's warning. Takes no slot, reads no body, logs nothing.
boost::asio::awaitable<void> WhitelistAPIHandler(http::ResponseWriter& w, http::Request& r);
boost::asio::awaitable<void> WhitelistAPIHandler(http::ResponseWriter& w, http::Request& r,
                                                 const config::CommandTable& table);

// /dashboard, any method: renders <templateDir>dashboard.html with no data. The template
// is read and parsed at every request (an edit takes effect at once); a missing,
// unreadable or unparsable file answers 500 kTemplateNotFound, a failed rendering 500
// kTemplateNotExecuted, each with a log line of the same text. Sets no Content-Type: the
// server sniffs it from the page. `templateDir` ends with "/" (or is empty).
boost::asio::awaitable<void> DashboardHandler(http::ResponseWriter& w, http::Request& r);
boost::asio::awaitable<void> DashboardHandler(http::ResponseWriter& w, http::Request& r,
                                              std::string templateDir);

// GET /dashboard/whitelist: renders <templateDir>whitelist.html with `table` (section
// "Commands" once per alias in ascending order with "Alias", "Path", "AllowArgs" ("true" or
// "false"), "ArgPattern" and the nested section "FixedArgs" with "Arg"). Every other
// method answers 400 with the JSON error body and reads no template. Otherwise as
// DashboardHandler.
boost::asio::awaitable<void> WhitelistHandler(http::ResponseWriter& w, http::Request& r);
boost::asio::awaitable<void> WhitelistHandler(http::ResponseWriter& w, http::Request& r,
                                              const config::CommandTable& table,
                                              std::string templateDir);

// GET /metrics: the service's figures in the Prometheus text exposition format (see
// observe/observe.h), written at once. HEAD gets the headers only; every other method
// answers 405 with the JSON error body and an Allow header. Takes no slot, logs nothing.
boost::asio::awaitable<void> MetricsHandler(http::ResponseWriter& w, http::Request& r);

}  // namespace tarnwick::api
