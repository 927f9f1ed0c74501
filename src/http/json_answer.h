#pragma once

// The answers with a JSON status body that several handlers give: one place for how such an
// answer is written and for the constants the handlers share, so a route's refusals read the
// same whichever front end gives them. Any thread; the ResponseWriter rule of server.h holds.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string_view>

#include "http/server.h"

namespace tarnwick::http {

inline constexpr std::string_view kJsonType = "application/json";

// The most bytes a handler reads of a JSON request body: the run endpoint's first value, the
// MCP endpoint's whole message.
inline constexpr std::size_t kMaxJsonBody = std::size_t{1} << 20;
// The answer (413) to a body over that bound.
inline constexpr std::string_view kBodyTooLarge = R"({"error":"Request body too large"})";

// Sets the JSON content type and `status`, then writes `body`, a complete JSON text, into the
// answer (which goes out when the handler returns or flushes).
boost::asio::awaitable<void> AnswerJson(ResponseWriter& w, int status, std::string_view body);

}  // namespace tarnwick::http
