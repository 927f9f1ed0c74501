#pragma once

// Runs the MCP loop over real pipes: the input bytes go in from a thread of their own, and
// everything the loop writes comes back as one string.

#include <string>

#include "cancel/context.h"
#include "config/whitelist.h"
#include "executor/executor.h"
#include "mcp/server.h"
#include "pipe_io.h"

namespace tarnwick::mcp::testing {

inline std::string Transcript(std::string input,
                              const config::CommandTable& table = config::AllowedCommands,
                              executor::Limiter* limiter = nullptr) {
  executor::Limiter own;
  Feeder in(std::move(input));
  Collector out;
  RunMCPLoop(cancel::Context::Background(), in.fd(), out.fd(), table, limiter ? *limiter : own);
  EXPECT_EQ(own.InUse(), 0) << "a slot was not given back";
  return out.Take();
}

// The reply lines the loop writes.
inline std::string Result(std::string_view id, std::string_view result) {
  return "{\"jsonrpc\":\"2.0\",\"result\":" + std::string(result) + ",\"id\":" + std::string(id) +
         "}\n";
}
inline std::string Error(std::string_view id, int code, std::string_view message) {
  return "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":" + std::to_string(code) + ",\"message\":\"" +
         std::string(message) + "\"},\"id\":" + std::string(id) + "}\n";
}

inline const std::string kParseErrorNull =
    "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"Parse error\"},\"id\":null}\n";

}  // namespace tarnwick::mcp::testing
