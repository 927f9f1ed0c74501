#pragma once

// The MCP front end over Streamable HTTP: the /mcp endpoint, stateless.
//
// Each POST carries one JSON-RPC message (or, for protocol versions up to 2025-03-26, a
// batch of at most kMaxBatch, whose calls run at once) and gets its answer on the same request:
// application/json with the reply, or, for a "tools/call" that asks for progress from a client that
// accepts text/event-stream, an SSE stream of the progress notifications followed by the reply.
// Nothing is kept between requests: no session id is issued and one that is sent is ignored; a
// "notifications/cancelled" cannot reach another request. A client that closes its
// connection kills the call's child. The slots are the caller's (the process-wide ones,
// shared with /api/run).

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string_view>

#include "executor/executor.h"
#include "http/json_answer.h"
#include "http/server.h"
#include "mcp/core.h"

namespace tarnwick::mcp {

// The largest request body, the same as the run endpoint's; a larger one gets 413
// (http::kBodyTooLarge).
inline constexpr std::size_t kMaxHTTPBody = http::kMaxJsonBody;

// The most messages one batch may hold; a longer one is refused whole, nothing run.
inline constexpr std::size_t kMaxBatch = 64;
inline constexpr std::string_view kBatchTooLong =
    "Invalid Request: a batch holds at most 64 messages";

// Serves one request to /mcp with the catalogue's table and `limiter`.
boost::asio::awaitable<void> HTTPHandler(http::ResponseWriter& w, http::Request& r,
                                         const Catalogue& catalogue, executor::Limiter& limiter);

// The same with the built-in whitelist and the process-wide slots.
boost::asio::awaitable<void> HTTPHandler(http::ResponseWriter& w, http::Request& r);

}  // namespace tarnwick::mcp
