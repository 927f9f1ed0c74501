#include "mcp/server.h"

#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cerrno>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "mcp/line_scanner.h"

namespace tarnwick::mcp {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kDescriptionPrefix = "执行安全命令:";
constexpr std::string_view kArgsDescription = "自定义命令参数";

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A reply that cannot be written is dropped; the loop goes on with the next line.
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void sendReply(int outFd, const JSONRPCResponse& response) {
  std::string line;
  EncodeResponse(response, line);
  line += '\n';
  writeAll(outFd, line);
}

boost::json::value inputSchema(bool allowArgs) {
  if (!allowArgs) {
    return boost::json::object{{"type", "object"}, {"properties", boost::json::object{}}};
  }
  return boost::json::object{
      {"type", "object"},
      {"properties", boost::json::object{{"args",
                                          boost::json::object{
                                              {"type", "array"},
                                              {"items", boost::json::object{{"type", "string"}}},
                                              {"description", kArgsDescription},
                                          }}}},
      {"required", boost::json::array{"args"}},
  };
}

const boost::json::value& idOf(const JSONRPCRequest& req) {
  static const boost::json::value kNull;
  return req.ID ? *req.ID : kNull;
}

void handleInitialize(const Session& session, const JSONRPCRequest& req) {
  // The client's protocol version and capabilities make no difference to the answer.
  // Announcing "tools" is what makes clients ask for the tool list at all.
  static const std::string kResult = json::Serialize(boost::json::object{
      {"protocolVersion", kProtocolVersion},
      {"capabilities", boost::json::object{{"tools", boost::json::object{}}}},
      {"serverInfo", boost::json::object{{"name", "tarnwick"}, {"version", "1.0.0"}}},
  });
  sendResponse(session.outFd, idOf(req), kResult);
}

void handlePing(const Session& session, const JSONRPCRequest& req) {
  sendResponse(session.outFd, idOf(req), "{}");
}

// Params (a paging cursor, say) are not read: the whole catalogue goes out at once, and
// without "nextCursor", which makes some clients ask again for ever.
std::string encodeToolsList(const config::CommandTable& table) {
  std::string result;
  json::Writer writer(result);
  writer.BeginObject().Key("tools").BeginArray();
  for (const MCPTool& tool : ToolCatalogue(table)) EncodeTool(tool, writer);
  writer.EndArray().EndObject();
  return result;
}

void handleToolsList(const Session& session, const JSONRPCRequest& req) {
  sendResponse(session.outFd, idOf(req), session.toolsList);
}

// What a finished run left: every line with a line feed after it, then the failure.
struct Collected {
  std::string text;
  bool isError = false;
};

asio::awaitable<void> collect(std::shared_ptr<executor::LogChan> logChan,
                              std::shared_ptr<executor::ErrChan> errChan, Collected& out) {
  while (std::optional<std::string> line = co_await logChan->Take()) {
    out.text += *line;
    out.text += '\n';
  }
  // errChan is closed before logChan, so one look finds the run's error if it had one.
  if (std::optional<std::string> error = errChan->TryTake()) {
    out.text += "\n[ERROR] Command failed: ";
    out.text += *error;
    out.text += '\n';
    out.isError = true;
  }
}

// Runs cmd to its end on an io_context of its own, run on the calling thread.
Collected runToEnd(cancel::Context cmdCtx, executor::Command cmd) {
  Collected collected;
  asio::io_context io(1);
  {
    auto logChan =
        std::make_shared<executor::LogChan>(io.get_executor(), executor::kLogChanCapacity);
    auto errChan =
        std::make_shared<executor::ErrChan>(io.get_executor(), executor::kErrChanCapacity);
    asio::co_spawn(io, executor::ExecuteAndStream(cmdCtx, std::move(cmd), logChan, errChan),
                   [logChan, errChan](std::exception_ptr e) {
                     if (!e) return;
                     // The runner closes both queues on every way out; should it ever throw
                     // past that, close them here so the collector does not wait for ever.
                     std::string reason = "runner failed";
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       reason = ex.what();
                     } catch (...) {
                     }
                     errChan->TryPut(std::move(reason));
                     errChan->Close();
                     logChan->Close();
                   });
    asio::co_spawn(io, collect(logChan, errChan, collected), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io.run();
  }
  return collected;
}

std::string callResult(const Collected& collected) {
  std::string result;
  json::Writer(result)
      .BeginObject()
      .Key("content")
      .BeginArray()
      .BeginObject()
      .Key("text")
      .String(collected.text)
      .Key("type")
      .String("text")
      .EndObject()
      .EndArray()
      .Key("isError")
      .Bool(collected.isError)
      .EndObject();
  return result;
}

// Cancels a context when it goes out of scope.
struct CancelOnExit {
  const cancel::Context& ctx;
  ~CancelOnExit() { ctx.Cancel(); }
};

using Handler = void (*)(const Session&, const JSONRPCRequest&);

struct Route {
  std::string_view method;
  Handler handler;
  bool answersNotifications;  // also answered when the message has no id
};

constexpr Route kRoutes[] = {
    {"initialize", handleInitialize, true},
    {"tools/list", handleToolsList, true},
    {"tools/call", handleToolsCall, true},
    {"ping", handlePing, false},
};

void dispatch(const Session& session, const JSONRPCRequest& req) {
  for (const Route& route : kRoutes) {
    if (route.method != req.Method) continue;
    if (req.ID || route.answersNotifications) route.handler(session, req);
    return;
  }
  // Notifications are never answered; an unknown request must be, or the client waits.
  if (req.ID) sendError(session.outFd, *req.ID, kMethodNotFound, "Method not found");
}

}  // namespace

void sendResponse(int outFd, const boost::json::value& id, std::string resultJson) {
  sendReply(outFd,
            JSONRPCResponse{.Result = std::move(resultJson), .Error = std::nullopt, .ID = id});
}

void sendError(int outFd, const boost::json::value& id, int64_t code, std::string_view message) {
  sendReply(outFd,
            JSONRPCResponse{.Result = std::nullopt,
                            .Error = JSONRPCError{.Code = code, .Message = std::string(message)},
                            .ID = id});
}

std::vector<MCPTool> ToolCatalogue(const config::CommandTable& table) {
  std::vector<MCPTool> tools;
  tools.reserve(table.size());
  for (const auto& [alias, row] : table) {
    tools.push_back(MCPTool{.Name = alias,
                            .Description = std::string(kDescriptionPrefix) + alias,
                            .InputSchema = inputSchema(row.AllowArgs)});
  }
  return tools;
}

void handleToolsCall(const Session& session, const JSONRPCRequest& req) {
  const boost::json::value& id = idOf(req);
  auto params = DecodeCallToolParams(req.Params);
  if (!params) return sendError(session.outFd, id, kInvalidParams, "Invalid params");
  const std::string& name = params->Name;
  const std::vector<std::string>& args = params->Arguments.Args;

  const config::CommandConfig* row = session.table.Find(name);
  if (row == nullptr) {
    return sendError(session.outFd, id, kInvalidParams, "Tool " + name + " not found in whitelist");
  }
  if (row->AllowArgs && args.empty()) {
    return sendError(session.outFd, id, kInvalidParams,
                     "Tool " + name + " requires arguments,but none were provided");
  }
  if (!row->AllowArgs && !args.empty()) {
    return sendError(session.outFd, id, kInvalidParams,
                     "Tool " + name + " does not accept custom arguments");
  }

  executor::SlotGuard slot(session.limiter);
  if (!slot.Held()) {
    return sendError(session.outFd, id, kNoFreeSlot,
                     "Too many request(429),please retry in 15-30 seconds.");
  }
  // Declared after the slot, so on every way out the context is cancelled first and the
  // slot given back after it, both after the reply has been written.
  const cancel::Context cmdCtx = session.ctx.WithCancel();
  const CancelOnExit cancelFirst{cmdCtx};

  auto cmd = executor::BuildCommand(cmdCtx, name, args, session.table);
  if (!cmd) {
    // The screening's reason stays inside: the client learns only that it was refused.
    return sendError(session.outFd, id, kInvalidParams,
                     "The tool " + name + " didn't use buildcommand");
  }
  const Collected collected = runToEnd(cmdCtx, std::move(*cmd));
  sendResponse(session.outFd, id, callResult(collected));
}

void RunMCPLoop(cancel::Context ctx, int inFd, int outFd, const config::CommandTable& table,
                executor::Limiter& limiter) {
  const Session session{.outFd = outFd,
                        .table = table,
                        .limiter = limiter,
                        .ctx = ctx,
                        .toolsList = encodeToolsList(table)};
  LineScanner scanner(inFd);
  std::string_view line;
  for (;;) {
    switch (scanner.Next(&line)) {
      case LineScanner::Status::kEnd:
        return;
      case LineScanner::Status::kTooLong:
        // Nothing of the line was decoded, so there is no id to answer with.
        sendError(outFd, boost::json::value(), kParseError, "Parse error");
        continue;
      case LineScanner::Status::kLine:
        break;
    }
    JSONRPCRequest req;
    if (!DecodeRequest(line, req)) {
      sendError(outFd, idOf(req), kParseError, "Parse error");
      continue;
    }
    dispatch(session, req);
  }
}

void StartMCPLoop(cancel::Context ctx) { RunMCPLoop(std::move(ctx), STDIN_FILENO, STDOUT_FILENO); }

}  // namespace tarnwick::mcp
