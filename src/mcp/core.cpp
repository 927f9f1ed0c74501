/*
 * Turns parsed MCP requests into JSON-RPC answer text, for the versions with an initialize
 * handshake and for the stateless modern revision. Catalogue writes the unchanging results once,
 * and AppendAnswerPlain or AnswerModern later splices the request's id around them. A modern
 * request goes through ReadModern and then CheckModern before it is answered. A tool call goes
 * through CheckCall, BuildCall, RunCall and EndCall in that order, and a refusal on the way
 * becomes an error answer. During a run, Collector gathers the output, limits its size and paces
 * the progress notifications.
 */
#include "mcp/core.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <exception>
#include <memory>
#include <utility>
#include <variant>

#include "json/reader.h"
#include "json/writer.h"

namespace tarnwick::mcp {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The position is the numeric value of Version, because VersionName and ParseVersion cast between
// the two. Keep the order in step with the enum: "2025-06-18" at index 2 must be the enumerator
// with value 2.
constexpr std::array<std::string_view, kVersionCount> kVersionNames = {"2024-11-05", "2025-03-26",
                                                                       "2025-06-18", "2025-11-25"};

// The alias is appended directly, so ls_all is described as "执行安全命令:ls_all".
constexpr std::string_view kDescriptionPrefix = "执行安全命令:";
constexpr std::string_view kArgsDescription = "自定义命令参数";

// What a host shows for a tool, and whether the tool reaches beyond this machine. Every
// tool only reads; an alias not listed here is assumed to reach out.
struct ToolFacts {
  // Compared byte for byte with the alias in the command table.
  std::string_view alias;
  std::string_view title;
  bool openWorld;
};
// An alias missing here still gets a tool entry, with the alias itself as its title.
constexpr ToolFacts kToolFacts[] = {
    {"sys_disk", "Disk usage", false},
    {"ls_all", "List files", false},
    {"ping", "Ping a host", true},
};

// The pointer refers to the static table and stays valid; nullptr is a normal answer that
// ToolCatalogue replaces with defaults.
const ToolFacts* FactsOf(std::string_view alias) {
  for (const ToolFacts& facts : kToolFacts) {
    if (facts.alias == alias) return &facts;
  }
  return nullptr;
}

boost::json::value InputSchema(bool allowArgs) {
  // A tool without arguments still declares an object schema, with no properties and no "required"
  // list.
  if (!allowArgs) {
    return boost::json::object{{"type", "object"}, {"properties", boost::json::object{}}};
  }
  // "args" is required here to match CheckCall, which refuses such a tool when the list is empty.
  // The schema sets no minimum length, so that rule is enforced only there.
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

// The params of a request as an untyped value (ids exact), or nullptr.
const boost::json::value* ParamsValue(const JSONRPCRequest& req) {
  // Points into `req`, so the request must outlive every use of the result.
  return req.paramsValue ? &*req.paramsValue : nullptr;
}

// A value that is not an object and a missing key both give nullptr, which lets callers look up
// nested members without checking kinds first. A member that is present but JSON null gives a
// non-null pointer.
const boost::json::value* Member(const boost::json::value& v, std::string_view key) {
  const boost::json::object* obj = v.if_object();
  if (obj == nullptr) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &it->value();
}

// The last `max` bytes of `text`, starting on a character boundary.
std::string_view Tail(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  // A byte of the form 10xxxxxx continues a UTF-8 character, so the start moves forward past such
  // bytes and the result never exceeds `max`. For "中b" (four bytes) with max 2, the start moves
  // from 2 to 3 and leaves "b".
  std::size_t start = text.size() - max;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return text.substr(start);
}

// Collects the run's output and sends its progress. Runs on the queues' executor.
class Collector {
 public:
  // `progress` and `run` are borrowed and may be null, for no notifications and no accounting;
  // when set, they must outlive the collector.
  Collector(cancel::Context cmdCtx, const Progress* progress, asio::any_io_executor executor,
            observe::Run* run)
      : cmdCtx_(std::move(cmdCtx)), progress_(progress), run_(run), timer_(std::move(executor)) {}

  // Takes every line of the run, sending progress as it goes.
  asio::awaitable<void> Collect(executor::LogChan& logChan) {
    for (;;) {
      std::optional<std::string> line;
      // Unannounced lines at this point mean the previous pass armed the timer, since sending
      // makes the two counts equal. Without them the timer holds no useful expiry, so the other
      // branch waits for a line alone.
      if (progress_ != nullptr && lines_ > sentLines_) {
        // Lines wait for their notification: take the next line or send when it is time.
        auto next =
            co_await (logChan.Take() || timer_.async_wait(asio::as_tuple(asio::use_awaitable)));
        // Index 1 means the timer finished first. Its wait yields the error code as a value, so a
        // timer cancelled because a line arrived does not throw.
        if (next.index() == 1) {
          co_await notify();
          continue;
        }
        line = std::move(std::get<0>(next));
      } else {
        line = co_await logChan.Take();
      }
      // An empty optional marks the end of the queue. Lines still unannounced get no final
      // notification, but their text is in the collected result.
      if (!line) break;
      add(*line);
      if (progress_ != nullptr && lines_ > sentLines_) {
        // last_ starts at the clock's epoch, so the first line is normally announced at once.
        // After a notification at time t, a line that comes before t + kProgressInterval waits,
        // and later ones join it in the same notification.
        if (std::chrono::steady_clock::now() >= last_ + kProgressInterval) {
          co_await notify();
        } else {
          // Each new line sets the same expiry again, as last_ has not moved, so a steady stream
          // of lines cannot push the notification back.
          timer_.expires_at(last_ + kProgressInterval);
        }
      }
    }
    // What the run counts is settled with its end, which comes next.
    if (run_ != nullptr) {
      // Counted before Finish adds any error text. Each kept line includes its line feed: "ab" and
      // "c" count as 5 bytes.
      run_->AddOutput(out_.text.size());
      if (overflow_) run_->CutOutput();
    }
  }

  // The collected text with the run's failure, if any, after it.
  Collected Finish(const executor::RunEnd& end) {
    // Overflow takes precedence over the run's own end, because add() cancelled the command and
    // that end may merely reflect the cancellation.
    std::optional<std::string_view> error;
    if (overflow_) {
      error = kErrOutputTooLarge;
    } else if (!end.Ok()) {
      error = end.text;
    }
    if (error) {
      // Kept lines already end in a line feed, so this one leaves a blank line before the error.
      // The error text comes on top of kMaxCallOutput and is not held to it.
      out_.text += "\n[ERROR] Command failed: ";
      out_.text += *error;
      out_.text += '\n';
      out_.isError = true;
    }
    // Moves the result out, so Finish is to be called once, after Collect has ended.
    return std::move(out_);
  }

 private:
  void add(const std::string& line) {
    if (overflow_) return;  // drained, no longer kept
    // The 1 is for the line feed; a line that fills the limit exactly is kept. The line that would
    // cross it is dropped whole, as are all lines after it, even short ones.
    if (out_.text.size() + line.size() + 1 > kMaxCallOutput) {
      // Kills the child; the runner then closes the queues and the loop above ends.
      overflow_ = true;
      cmdCtx_.Cancel();
      return;
    }
    out_.text += line;
    out_.text += '\n';
    // Counts kept lines only, so a dropped line never triggers a notification.
    ++lines_;
    // Without a message to send, pending_ stays empty and only the line count is reported.
    if (progress_ == nullptr || !HasProgressMessage(progress_->version)) return;
    if (!pending_.empty()) pending_ += '\n';
    pending_ += line;
    // Only the newest bytes are ever sent; keep the rest from growing.
    if (pending_.size() > 2 * kMaxProgressMessage) {
      // Cutting at twice the limit rather than at the limit avoids copying the tail again for
      // every further line.
      pending_ = std::string(Tail(pending_, kMaxProgressMessage));
    }
  }

  // Called only when lines_ is above sentLines_, so the progress value rises with each
  // notification, as the protocol requires.
  asio::awaitable<void> notify() {
    std::string message;
    const bool withMessage = HasProgressMessage(progress_->version);
    // pending_ may hold up to twice the limit, so it is cut once more here.
    if (withMessage) message = std::string(Tail(pending_, kMaxProgressMessage));
    pending_.clear();
    sentLines_ = lines_;
    // Taken before the send, so the interval runs from the start of one notification to the next
    // and includes a slow send.
    last_ = std::chrono::steady_clock::now();
    co_await progress_->send(
        ProgressText(progress_->token, lines_, withMessage ? &message : nullptr));
  }

  // Must share its cancellation with the context the command was built with, or cancelling here
  // would not stop the child.
  cancel::Context cmdCtx_;
  const Progress* progress_;
  observe::Run* run_;  // finished here when set
  asio::steady_timer timer_;
  Collected out_;
  // Never reset: after it is set, the queue is still drained but nothing more is kept.
  bool overflow_ = false;
  // Also the progress value sent to the client.
  std::uint64_t lines_ = 0;
  // The value of lines_ at the last notification.
  std::uint64_t sentLines_ = 0;
  // Lines since the last notification, joined by line feeds with none at the end.
  std::string pending_;
  std::chrono::steady_clock::time_point last_{};
};

// A failed command is still a JSON-RPC result, with isError true and the reason in the text; error
// answers are for calls that never ran.
std::string CallResultJson(const Collected& collected, Era era) {
  std::string result;
  json::Writer writer(result);
  writer.BeginObject();
  if (era == Era::kModern) writer.Key("resultType").String("complete");
  writer.Key("content")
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

// The cache hints of a result that only changes with the binary.
void CacheHints(json::Writer& writer) {
  // Writes two members into whatever object is open, so call it between BeginObject and EndObject,
  // with no array still open.
  writer.Key("ttlMs").Int(kModernTtlMs).Key("cacheScope").String("public");
}

}  // namespace

std::string_view VersionName(Version v) { return kVersionNames[static_cast<int>(v)]; }

std::optional<Version> ParseVersion(std::string_view name) {
  for (std::size_t i = 0; i < kVersionCount; ++i) {
    // Only an exact match counts; "2025-03-26" gives the version with value 1.
    if (kVersionNames[i] == name) return static_cast<Version>(i);
  }
  return std::nullopt;
}

// Missing params, a version that is not a string and an unknown one such as "2099-01-01" all fall
// back to the oldest version rather than fail the handshake.
Version Negotiate(const JSONRPCRequest& initialize) {
  if (auto params = ParamsValue(initialize)) {
    if (const boost::json::value* v = Member(*params, "protocolVersion")) {
      if (const boost::json::string* text = v->if_string()) {
        if (auto version = ParseVersion(std::string_view(*text))) return *version;
      }
    }
  }
  return Version::k2024_11_05;
}

// Tools come in the table's iteration order. Titles and annotations are left unset for versions
// that do not have them.
std::vector<MCPTool> ToolCatalogue(const config::CommandTable& table, Version version) {
  std::vector<MCPTool> tools;
  tools.reserve(table.size());
  for (const auto& [alias, row] : table) {
    MCPTool tool{.Name = alias,
                 .title = std::nullopt,
                 .Description = std::string(kDescriptionPrefix) + alias,
                 .InputSchema = InputSchema(row.AllowArgs),
                 .annotations = std::nullopt};
    const ToolFacts* facts = FactsOf(alias);
    if (HasTitles(version)) tool.title = facts ? std::string(facts->title) : alias;
    if (HasAnnotations(version)) {
      tool.annotations = ToolAnnotations{.readOnlyHint = true,
                                         .destructiveHint = false,
                                         .idempotentHint = true,
                                         .openWorldHint = facts ? facts->openWorld : true};
    }
    tools.push_back(std::move(tool));
  }
  return tools;
}

// Everything is built here for every version, so a later change in a tool's facts or schema needs
// a new Catalogue to become visible.
Catalogue::Catalogue(const config::CommandTable& table) : table_(table) {
  for (std::size_t i = 0; i < kVersionCount; ++i) {
    const auto version = static_cast<Version>(i);
    // Params (a paging cursor, say) are never read: the whole catalogue goes out at once,
    // and without "nextCursor", which makes some clients ask again for ever.
    json::Writer writer(toolsList_[i]);
    writer.BeginObject().Key("tools").BeginArray();
    for (const MCPTool& tool : ToolCatalogue(table, version)) EncodeTool(tool, writer);
    writer.EndArray().EndObject();
    // Announcing "tools" is what makes clients ask for the tool list at all.
    initialize_[i] = json::Serialize(boost::json::object{
        {"protocolVersion", VersionName(version)},
        {"capabilities", boost::json::object{{"tools", boost::json::object{}}}},
        {"serverInfo", boost::json::object{{"name", "tarnwick"}, {"version", "1.0.0"}}},
    });
  }

  // The stateless revision lists the tools as the newest handshake version does. Nothing can
  // be subscribed to, so "tools" announces no "listChanged".
  json::Writer list(modernToolsList_);
  list.BeginObject().Key("resultType").String("complete").Key("tools").BeginArray();
  for (const MCPTool& tool : ToolCatalogue(table, Version::k2025_11_25)) EncodeTool(tool, list);
  list.EndArray();
  // The array is closed first so that the hints belong to the result and not to the tool list.
  CacheHints(list);
  list.EndObject();

  json::Writer discover(discover_);
  discover.BeginObject()
      .Key("resultType")
      .String("complete")
      .Key("supportedVersions")
      .BeginArray()
      .String(kModernVersion)
      .EndArray()
      .Key("capabilities")
      .BeginObject()
      .Key("tools")
      .BeginObject()
      .EndObject()
      .EndObject()
      .Key("_meta")
      .BeginObject()
      .Key("io.modelcontextprotocol/serverInfo")
      .BeginObject()
      .Key("name")
      .String("tarnwick")
      .Key("version")
      .String("1.0.0")
      .EndObject()
      .EndObject();
  CacheHints(discover);
  discover.EndObject();
}

// Gathers facts without judging them; CheckModern does the refusing. The method server/discover or
// either of the two _meta keys marks a request as modern, even when the key's value is malformed,
// so that it can be refused in the modern form.
ModernFacts ReadModern(const JSONRPCRequest& req) {
  ModernFacts facts;
  facts.modern = req.Method == "server/discover";
  auto params = ParamsValue(req);
  if (!params) return facts;
  if (const boost::json::value* name = Member(*params, "name")) {
    if (const boost::json::string* text = name->if_string()) facts.toolName = std::string(*text);
  }
  const boost::json::value* meta = Member(*params, "_meta");
  const boost::json::object* fields = meta != nullptr ? meta->if_object() : nullptr;
  if (fields == nullptr) return facts;
  if (auto it = fields->find(kMetaProtocolVersion); it != fields->end()) {
    facts.modern = true;
    // A version of 5 sets hasVersion but leaves `version` empty, while a JSON null leaves both
    // unset.
    facts.hasVersion = !it->value().is_null();
    if (const boost::json::string* text = it->value().if_string()) {
      facts.version = std::string(*text);
    }
  }
  if (auto it = fields->find(kMetaClientCapabilities); it != fields->end()) {
    facts.modern = true;
    facts.hasCapabilities = it->value().is_object();
  }
  return facts;
}

// The order decides which error a client sees: a request with both an unsupported version and an
// unknown method is told about the version.
std::expected<ModernMethod, ModernRefusal> CheckModern(const JSONRPCRequest& req,
                                                       const ModernFacts& facts) {
  // A version that is not a text, or capabilities that are not an object, are as malformed
  // as missing ones.
  if (!facts.version) {
    return std::unexpected(ModernRefusal{
        kInvalidParams, "Invalid params: _meta lacks " + std::string(kMetaProtocolVersion), ""});
  }
  if (!facts.hasCapabilities) {
    return std::unexpected(ModernRefusal{
        kInvalidParams, "Invalid params: _meta lacks " + std::string(kMetaClientCapabilities),
        ""});
  }
  if (*facts.version != kModernVersion) {
    std::string data;
    // The temporary writer appends straight to `data`, so the text is complete when this statement
    // ends and can be moved out below.
    json::Writer(data)
        .BeginObject()
        .Key("supported")
        .BeginArray()
        .String(kModernVersion)
        .EndArray()
        .Key("requested")
        .String(*facts.version)
        .EndObject();
    return std::unexpected(
        ModernRefusal{kUnsupportedVersion, "Unsupported protocol version", std::move(data)});
  }
  if (req.Method == "server/discover") return ModernMethod::kDiscover;
  if (req.Method == "tools/list") return ModernMethod::kToolsList;
  if (req.Method == "tools/call") return ModernMethod::kToolsCall;
  // initialize and ping end here too, since this revision handles just the three methods above.
  return std::unexpected(ModernRefusal{kMethodNotFound, "Method not found", ""});
}

std::string ModernErrorText(const boost::json::value& id, const ModernRefusal& refusal) {
  std::string text;
  EncodeResponse(JSONRPCResponse{.Result = std::nullopt,
                                 .Error = JSONRPCError{.Code = refusal.code,
                                                       .Message = refusal.message,
                                                       .data = refusal.data},
                                 .ID = id},
                 text);
  return text;
}

// Every method but kDiscover gets the tool list, so kToolsCall must be taken down the call path
// before this point.
std::string AnswerModern(const Catalogue& catalogue, const boost::json::value& id,
                         ModernMethod method) {
  return ResultText(id, method == ModernMethod::kDiscover ? catalogue.DiscoverResult()
                                                          : catalogue.ModernToolsList());
}

std::string ResultText(const boost::json::value& id, std::string_view resultJson) {
  std::string text;
  AppendResultText(text, id, resultJson);
  return text;
}

void AppendResultText(std::string& out, const boost::json::value& id, std::string_view resultJson) {
  // EncodeResponse's envelope for a result, written straight into `out`: the catalogue's
  // results are long and answered often, so they are not copied into a response first.
  out += R"({"jsonrpc":"2.0","result":)";
  // Inserted unchecked, so it must be one complete JSON value. With "{}" and id 7 the answer is
  // {"jsonrpc":"2.0","result":{},"id":7}.
  out += resultJson;
  out += R"(,"id":)";
  // A new writer owes no comma, so it can continue text written by hand; it also quotes and
  // escapes a string id.
  json::Writer(out).Value(id);
  out += '}';
}

std::string ErrorText(const boost::json::value& id, int64_t code, std::string_view message) {
  std::string text;
  EncodeResponse(
      JSONRPCResponse{.Result = std::nullopt,
                      .Error = JSONRPCError{.Code = code, .Message = std::string(message), .data = {}},
                      .ID = id},
      text);
  return text;
}

// Returns a reference into `req` or to a static null, so do not pass a temporary request and keep
// the result.
const boost::json::value& IdOf(const JSONRPCRequest& req) {
  static const boost::json::value kNull;
  return req.ID ? *req.ID : kNull;
}

std::optional<std::string> AnswerPlain(const Catalogue& catalogue, const JSONRPCRequest& req,
                                       Version& version) {
  std::string text;
  if (!AppendAnswerPlain(text, catalogue, req, version)) return std::nullopt;
  return text;
}

// `version` is both input and output: initialize stores the negotiated version in it and
// tools/list reads it, so a caller must pass the same variable for the whole session. On false,
// `out` is unchanged.
bool AppendAnswerPlain(std::string& out, const Catalogue& catalogue, const JSONRPCRequest& req,
                       Version& version) {
  // initialize and tools/list are handled before the id check, so they are answered even without
  // an id, which is then written as null.
  if (req.Method == "initialize") {
    version = Negotiate(req);
    AppendResultText(out, IdOf(req), catalogue.InitializeResult(version));
    return true;
  }
  if (req.Method == "tools/list") {
    AppendResultText(out, IdOf(req), catalogue.ToolsList(version));
    return true;
  }
  // Notifications are never answered; an unknown request must be, or the client waits.
  if (!req.ID) return false;
  if (req.Method == "ping") {
    AppendResultText(out, *req.ID, "{}");
  } else {
    out += ErrorText(*req.ID, kMethodNotFound, "Method not found");
  }
  return true;
}

// Checks the params' shape, then the alias, then the argument rule, and stops at the first
// failure. Nothing is started here.
std::expected<CallRequest, CallRefusal> CheckCall(const config::CommandTable& table,
                                              const JSONRPCRequest& req) {
  auto params = DecodeCallToolParams(req.Params);
  if (!params) return std::unexpected(CallRefusal{kInvalidParams, "Invalid params"});
  CallRequest call{.name = std::move(params->Name),
                   .args = std::move(params->Arguments.Args),
                   .progressToken = std::nullopt};
  const config::CommandConfig* row = table.Find(call.name);
  if (row == nullptr) {
    return std::unexpected(
        CallRefusal{kInvalidParams, "Tool " + call.name + " not found in whitelist"});
  }
  if (row->AllowArgs && call.args.empty()) {
    return std::unexpected(CallRefusal{
        kInvalidParams, "Tool " + call.name + " requires arguments,but none were provided"});
  }
  if (!row->AllowArgs && !call.args.empty()) {
    return std::unexpected(
        CallRefusal{kInvalidParams, "Tool " + call.name + " does not accept custom arguments"});
  }
  // A progress token is a text or a number; anything else is not one, and asks for nothing.
  if (auto value = ParamsValue(req)) {
    if (const boost::json::value* meta = Member(*value, "_meta")) {
      if (const boost::json::value* token = Member(*meta, "progressToken")) {
        // The token is copied with its JSON kind, so 7 and "7" go back to the client as they came.
        // An unusable token does not refuse the call.
        if (token->is_string() || token->is_number()) call.progressToken = *token;
      }
    }
  }
  return call;
}

// The context given here must be the one later given to RunCall, whose collector cancels it when
// the output grows too large.
std::expected<executor::Command, CallRefusal> BuildCall(const config::CommandTable& table,
                                                    const CallRequest& call,
                                                    cancel::Context cmdCtx) {
  auto cmd = executor::BuildCommand(std::move(cmdCtx), call.name, call.args, table);
  // The screening's reason stays inside: the client learns only that it was refused.
  if (!cmd) {
    return std::unexpected(
        CallRefusal{kInvalidParams, "The tool " + call.name + " didn't use buildcommand"});
  }
  return std::move(*cmd);
}

// `call` may be null when the refusal came before the call was decoded; the record then has an
// empty name and no arguments.
void NoteRefusedCall(const observe::Origin& origin, bool busy, const CallRequest* call) {
  // Static so that both branches of the choice below name an existing vector and the arguments are
  // not copied.
  static const std::vector<std::string> kNone;
  observe::Refused(origin,
                   busy ? observe::RefusalReason::kBusy : observe::RefusalReason::kInvalidParams,
                   call != nullptr ? std::string_view(call->name) : std::string_view(),
                   call != nullptr ? call->args : kNone);
}

asio::awaitable<Collected> RunCall(cancel::Context cmdCtx, executor::Command cmd,
                                   const Progress* progress, observe::Run* run) {
  auto executor = co_await asio::this_coro::executor;
  // Lives in this coroutine's frame, which the lambda below relies on when it captures it by
  // reference; the run is awaited to its end before the frame goes.
  Collector collector(cmdCtx, progress, executor, run);
  const executor::RunEnd end = co_await executor::RunCommand(
      std::move(cmd), run,
      [&collector](executor::LogChan& lines) { return collector.Collect(lines); });
  // Collect has seen the last line by now, so the failure text lands after all output.
  co_return collector.Finish(end);
}

std::string RefuseCall(const boost::json::value& id, const CallRefusal& refusal) {
  return ErrorText(id, refusal.code, refusal.message);
}

std::string BusyCall(const boost::json::value& id) {
  return ErrorText(id, kNoFreeSlot, kBusyMessage);
}

std::string EndCall(const boost::json::value& id, const Collected& collected, Era era) {
  return ResultText(id, CallResultJson(collected, era));
}

// A null `message` leaves the member out altogether, for versions that do not know it.
std::string ProgressText(const boost::json::value& token, std::uint64_t progress,
                         const std::string* message) {
  std::string text;
  json::Writer w(text);
  w.BeginObject()
      .Key("jsonrpc")
      .String("2.0")
      .Key("method")
      .String("notifications/progress")
      .Key("params")
      .BeginObject()
      .Key("progressToken")
      .Value(token)
      .Key("progress")
      .Uint(progress);
  if (message != nullptr) w.Key("message").String(*message);
  w.EndObject().EndObject();
  return text;
}

// Gives the key to look up a running call by, in the form IdKey makes. Missing params or a missing
// requestId gives nullopt, while a JSON null id gives "null".
std::optional<std::string> CancelledRequestKey(const JSONRPCRequest& req) {
  auto params = ParamsValue(req);
  if (!params) return std::nullopt;
  const boost::json::value* id = Member(*params, "requestId");
  if (id == nullptr) return std::nullopt;
  return IdKey(*id);
}

// Serializing keeps the kinds apart: the number 1 gives 1 and the string "1" gives "1" with its
// quotes. A double 1.0 is written as 1 and so shares the integer's key.
std::string IdKey(const boost::json::value& id) { return json::Serialize(id); }

}  // namespace tarnwick::mcp
