#pragma once

// The MCP front end over a pair of descriptors: JSON-RPC 2.0, one message per line.
//
// One thread reads and decodes the lines and answers every request that runs no command
// at once, in order. A "tools/call" that starts a command runs beside the reading, on a
// thread of the loop's own, so "ping", "tools/list" and further calls are answered while it
// runs; its reply, matched by id, comes when it ends. Every line out (reply or progress
// notification) is written whole and lines never interleave. The answers to lines that
// arrived together go out together, in one write(2) where the descriptor takes it, but no
// answer waits for a line still to come: before the reader waits for input, everything
// answered is written. The output descriptor carries those lines only.

#include <string_view>

#include "cancel/context.h"
#include "config/whitelist.h"
#include "executor/executor.h"
#include "mcp/core.h"
#include "mcp/model.h"

namespace tarnwick::mcp {

// The version answered to a client that names none or one we do not speak.
inline constexpr std::string_view kProtocolVersion = "2024-11-05";

// Serves the process's standard input and output with the built-in whitelist and its own
// slots (a standard-input process has no other taker of them); returns once input has ended
// and every running call has replied, or once standard output has gone away (running
// children are then killed). Descriptors 0 to 2 that are closed are first opened on
// /dev/null, so no descriptor the loop opens is ever taken for one of them. `ctx` is the
// parent of every tool call's own context. Call it from one thread only.
void StartMCPLoop(cancel::Context ctx);

// The loop of StartMCPLoop on any pair of descriptors, with any command table and limiter.
// Ignores SIGPIPE for the process, so a reader that went away shows as a failed write:
// then every running child is killed, no more input is read, and the loop returns once the
// calls are gone. Any other failed write drops that line only. The table and the limiter
// must outlive the call.
void RunMCPLoop(cancel::Context ctx, int inFd, int outFd,
                const config::CommandTable& table = config::AllowedCommands,
                executor::Limiter& limiter = executor::globalLimiter);

}  // namespace tarnwick::mcp
