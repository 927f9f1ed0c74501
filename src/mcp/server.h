#pragma once

// The MCP front end: JSON-RPC 2.0, one message per line, on a pair of descriptors.
//
// Everything here runs on the one thread that runs the loop: it reads a line, decodes it,
// dispatches it, writes the reply, and only then reads the next line. A "tools/call" runs
// its command to the end on that thread. The output descriptor carries reply lines only.

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cancel/context.h"
#include "config/whitelist.h"
#include "executor/executor.h"
#include "mcp/model.h"

namespace tarnwick::mcp {

inline constexpr std::string_view kProtocolVersion = "2024-11-05";

// JSON-RPC error codes we answer with.
inline constexpr int64_t kParseError = -32700;
inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kInvalidParams = -32602;
inline constexpr int64_t kNoFreeSlot = -32000;

// Serves the process's standard input and output with the built-in whitelist and the
// process-wide slots; returns at end of input or on a read error. `ctx` is the parent of
// every tool call's own context. Call it from one thread only.
void StartMCPLoop(cancel::Context ctx);

// What the loop and its handlers work with. The loop owns neither descriptor; the table and
// the limiter must outlive it.
struct Session {
  int outFd;
  const config::CommandTable& table;
  executor::Limiter& limiter;
  cancel::Context ctx;
  // The encoded "tools/list" result: the table is fixed for the session, so the catalogue
  // is encoded once rather than for every request.
  std::string toolsList;
};

// The loop of StartMCPLoop on any pair of descriptors, with any command table and limiter.
void RunMCPLoop(cancel::Context ctx, int inFd, int outFd,
                const config::CommandTable& table = config::AllowedCommands,
                executor::Limiter& limiter = executor::globalLimiter);

// Write one reply line (the encoded reply and a line feed) to `outFd` with one write(2),
// retried on EINTR and continued after a partial write. A failed write is ignored.
// `resultJson` is the encoded JSON text of the result.
void sendResponse(int outFd, const boost::json::value& id, std::string resultJson);
void sendError(int outFd, const boost::json::value& id, int64_t code, std::string_view message);

// The catalogue: one tool per alias of `table`, in the table's walking order.
std::vector<MCPTool> ToolCatalogue(const config::CommandTable& table);

// Answers one "tools/call" request: checks the tool and its arguments, takes a slot without
// waiting, runs the command to its end on a small io_context on the calling thread, and
// writes exactly one reply. The slot is given back, after cancelling the call's context,
// only once the reply is written, on every way out.
void handleToolsCall(const Session& session, const JSONRPCRequest& req);

}  // namespace tarnwick::mcp
