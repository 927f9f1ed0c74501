/*
 * Translates between JSON text and the records of the MCP front end. On the way in, field tables
 * tell json::Bind which member fills which field; a request's params stay a document until
 * DecodeCallToolParams binds them. On the way out, text is appended to the caller's string or
 * writer, and a result or error data that is already encoded is copied in unchecked.
 */
#include "mcp/model.h"

#include <span>
#include <utility>

namespace tarnwick::mcp {

std::expected<void, std::string> DecodeRequest(const json::Document& message, JSONRPCRequest& req) {
  static const json::Field<JSONRPCRequest> kFields[] = {
      {"jsonrpc", &JSONRPCRequest::JSONRPC},
      {"method", &JSONRPCRequest::Method},
      {"params", &JSONRPCRequest::Params},
      {"id", &JSONRPCRequest::ID, json::Numbers::kExactIntegers},
  };
  auto bound = json::Bind(message, req, std::span<const json::Field<JSONRPCRequest>>(kFields));
  // A bind error is held back until this is done, so a message with one bad member can still get
  // its paramsValue. A failed conversion is not reported; it leaves paramsValue unset.
  if (req.Params) {
    if (auto value = json::ToValue(*req.Params, json::Numbers::kExactIntegers)) {
      req.paramsValue = std::move(*value);
    }
  }
  return bound;
}

std::expected<void, std::string> DecodeRequest(std::string_view line, JSONRPCRequest& req) {
  auto message = json::Parse(line);
  if (!message) return std::unexpected(std::move(message.error()));
  return DecodeRequest(*message, req);
}

// The kind is tested first, so an array is no response. {"id":1,"result":{}} passes; the same
// object with a "method" member does not.
bool IsResponse(const json::Document& message) {
  return message.kind() == json::Document::Kind::kObject && !json::HasMember(message, "method") &&
         (json::HasMember(message, "result") || json::HasMember(message, "error")) &&
         json::NumbersInRange(message);
}

std::expected<CallToolParams, std::string> DecodeCallToolParams(
    const std::optional<json::Document>& params) {
  // kFields keeps a span over this table, so it has to live as long and be defined first.
  static const json::Field<CallToolArguments> kArgumentFields[] = {
      {"args", &CallToolArguments::Args},
  };
  static const json::Field<CallToolParams> kFields[] = {
      {"name", &CallToolParams::Name},
      {"arguments", &CallToolParams::Arguments,
       std::span<const json::Field<CallToolArguments>>(kArgumentFields)},
  };
  // A request without params has nothing to decode, which is not an empty object.
  if (!params) return std::unexpected(std::string("json: unexpected end of JSON input"));
  CallToolParams decoded;
  auto bound = json::Bind(*params, decoded, std::span<const json::Field<CallToolParams>>(kFields));
  // Unlike in DecodeRequest, members bound before the error are dropped with the record.
  if (!bound) return std::unexpected(std::move(bound.error()));
  return decoded;
}

void EncodeResponse(const JSONRPCResponse& response, std::string& out) {
  // The envelope is written by hand so that the already encoded result can be spliced in.
  out += "{\"jsonrpc\":";
  json::AppendQuoted(out, response.JSONRPC);
  if (response.Result) {
    out += ",\"result\":";
    out += *response.Result;
  }
  if (response.Error) {
    out += ",\"error\":";
    // "data" is spliced in already encoded, so the object is closed by hand.
    json::Writer(out)
        .BeginObject()
        .Key("code")
        .Int(response.Error->Code)
        .Key("message")
        .String(response.Error->Message);
    if (!response.Error->data.empty()) {
      out += ",\"data\":";
      out += response.Error->data;
    }
    out += '}';
  }
  out += ",\"id\":";
  // A default ID is a null value, so the member is still written, as "id":null.
  json::Writer(out).Value(response.ID);
  out += '}';
}

void EncodeTool(const MCPTool& tool, json::Writer& writer) {
  writer.BeginObject().Key("name").String(tool.Name);
  if (tool.title) writer.Key("title").String(*tool.title);
  writer.Key("description").String(tool.Description).Key("inputSchema").Value(tool.InputSchema);
  // Tests whether annotations are set, not what they hold: a false hint is still written.
  if (const auto& a = tool.annotations) {
    writer.Key("annotations")
        .BeginObject()
        .Key("readOnlyHint")
        .Bool(a->readOnlyHint)
        .Key("destructiveHint")
        .Bool(a->destructiveHint)
        .Key("idempotentHint")
        .Bool(a->idempotentHint)
        .Key("openWorldHint")
        .Bool(a->openWorldHint)
        .EndObject();
  }
  writer.EndObject();
}

}  // namespace tarnwick::mcp
