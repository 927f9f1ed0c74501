#pragma once

// The JSON-RPC 2.0 and MCP records of the MCP front end, and their decoding and encoding.
// Plain data; the functions are pure and may be called from any thread.

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"

namespace tarnwick::mcp {

// One incoming message, decoded from one line.
struct JSONRPCRequest {
  std::string JSONRPC;  // read and ignored
  std::string Method;   // compared byte for byte
  // The params member as the client wrote it, decoded only by the method that reads it;
  // nullopt when the member is missing, a null Document for "params":null.
  std::optional<json::Document> Params;
  // The params as an untyped value (ids exact), converted once when the message is decoded, for
  // every reader of loose members (_meta, a progress token, a protocol version); nullopt when
  // the member is missing or holds a number no double can hold (1e400).
  std::optional<boost::json::value> paramsValue;
  // The id, never interpreted, only written back. An integer literal that fits 64 bits is
  // kept as that exact integer, any other number as a double. nullopt when the message has
  // no "id" member (a notification); a present null for "id":null.
  std::optional<boost::json::value> ID;
};

// The error member of a reply.
struct JSONRPCError {
  int64_t Code = 0;
  std::string Message;
  // The encoded JSON text of "data"; empty leaves it out (only the stateless revision's
  // refusals carry one).
  std::string data;
};

// One outgoing message. Exactly one of Result and Error is set in every reply we send.
struct JSONRPCResponse {
  std::string JSONRPC = "2.0";
  // The encoded JSON text of the result (records inside it keep their member order, which
  // an untyped value would sort); nullopt leaves "result" out.
  std::optional<std::string> Result;
  std::optional<JSONRPCError> Error;  // nullopt leaves "error" out
  boost::json::value ID;              // written as is; null when the request had none
};

// The behaviour hints of a tool (protocol versions from 2025-03-26 on).
struct ToolAnnotations {
  bool readOnlyHint = true;
  bool destructiveHint = false;
  bool idempotentHint = true;
  bool openWorldHint = false;
};

// One entry of the tool catalogue, written in this order; title and annotations only when
// set (they depend on the negotiated protocol version).
struct MCPTool {
  std::string Name;
  std::optional<std::string> title;
  std::string Description;
  boost::json::value InputSchema;
  std::optional<ToolAnnotations> annotations;
};

struct CallToolArguments {
  std::vector<std::string> Args;  // empty when missing or null
};

// The params of "tools/call".
struct CallToolParams {
  std::string Name;             // empty when missing
  CallToolArguments Arguments;  // empty when missing
};

// Decodes one line into `req`, which should be fresh. The line must hold exactly one JSON
// value, white space around it allowed. On a syntax error nothing is filled; on a member of
// the wrong type (or a non-object message) the error is returned and every other member is
// still filled, so the id decoded so far can be written back. The JSON value null decodes
// without error and fills nothing.
std::expected<void, std::string> DecodeRequest(std::string_view line, JSONRPCRequest& req);
// The same for a message already parsed (one member of a batch, say).
std::expected<void, std::string> DecodeRequest(const json::Document& message, JSONRPCRequest& req);

// Whether `message` is a response to us: an object without a "method" member that carries
// "result" or "error" (names exact), holding no number out of range.
bool IsResponse(const json::Document& message);

// Binds the params of a "tools/call" request. Fails when the params are missing or do not
// bind (a member of the wrong type, params that are neither an object nor null); params null
// or {} give an empty record.
std::expected<CallToolParams, std::string> DecodeCallToolParams(
    const std::optional<json::Document>& params);

// Appends the compact JSON text of a reply (no line end) to `out`: members "jsonrpc",
// "result" or "error", "id", in that order.
void EncodeResponse(const JSONRPCResponse& response, std::string& out);

// Writes one tool as an object with "name", "title" (when set), "description",
// "inputSchema" and "annotations" (when set) in that order.
void EncodeTool(const MCPTool& tool, json::Writer& writer);

}  // namespace tarnwick::mcp
