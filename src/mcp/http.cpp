#include "mcp/http.h"

#include <algorithm>
#include <boost/json/array.hpp>
#include <cctype>
#include <optional>
#include <string>
#include <utility>

#include "json/reader.h"
#include "json/writer.h"

namespace tarnwick::mcp {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kJsonType = "application/json";

asio::awaitable<void> Answer(http::ResponseWriter& w, int status, std::string_view body) {
  w.SetHeader("Content-Type", kJsonType);
  w.WriteHeader(status);
  co_await w.Write(body);
}

asio::awaitable<void> Accepted(http::ResponseWriter& w) {
  w.WriteHeader(202);
  co_return;
}

bool ContainsFolded(std::string_view text, std::string_view word) {
  auto it = std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
  return it != text.end();
}

// A message without a method that carries "result" or "error" is a response to us; we never
// ask anything, so it is only taken in.
bool IsResponse(std::string_view text) {
  auto doc = json::ToValue(json::Parse(text).value_or(json::Document()));
  if (!doc) return false;
  const boost::json::object* obj = doc->if_object();
  return obj != nullptr && !obj->contains("method") &&
         (obj->contains("result") || obj->contains("error"));
}

// The whole body, at most kMaxHTTPBody bytes; nullopt when it is larger; an error text when
// it could not be read.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> ReadBody(http::Request& r) {
  std::string body;
  for (;;) {
    auto chunk = co_await r.ReadSome();
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (chunk->empty()) co_return std::optional<std::string>(std::move(body));
    if (body.size() + chunk->size() > kMaxHTTPBody) co_return std::optional<std::string>();
    body.append(*chunk);
  }
}

class Exchange {
 public:
  Exchange(http::ResponseWriter& w, http::Request& r, const Catalogue& catalogue,
           executor::Limiter& limiter, Version version)
      : w_(w), r_(r), catalogue_(catalogue), limiter_(limiter), version_(version) {}

  // One message: its reply, or nullopt when it owes none. With `stream`, a call that asks
  // for progress may answer on its own (SSE); then *streamed is set and nullopt returned.
  asio::awaitable<std::optional<std::string>> Handle(std::string_view text, bool stream,
                                                     bool* streamed) {
    JSONRPCRequest req;
    parseError_ = false;
    if (!DecodeRequest(text, req)) {
      parseError_ = true;
      co_return ErrorText(IdOf(req), kParseError, "Parse error");
    }
    // Notifications and responses are taken in; a call without an id runs nothing, as
    // nobody could be told its result.
    if (!req.ID) co_return std::nullopt;
    if (req.Method.empty() && IsResponse(text)) co_return std::nullopt;
    if (req.Method == "tools/call") co_return co_await call(req, stream, streamed);
    Version version = version_;
    co_return AnswerPlain(catalogue_, req, version);
  }

  // Whether the last message handled was not JSON-RPC at all.
  bool ParseError() const { return parseError_; }

 private:
  asio::awaitable<std::optional<std::string>> call(const JSONRPCRequest& req, bool stream,
                                                   bool* streamed) {
    const boost::json::value& id = IdOf(req);
    const observe::Origin origin{
        .via = observe::Via::kMcp, .caller = r_.Caller(), .remote = r_.Remote()};
    auto checked = CheckCall(catalogue_.Table(), req);
    if (!checked) {
      NoteRefusedCall(origin, false, nullptr);
      co_return RefuseCall(id, checked.error());
    }
    executor::SlotGuard slot(limiter_);
    if (!slot.Held()) {
      NoteRefusedCall(origin, true, &*checked);
      co_return BusyCall(id);
    }
    r_.WatchPeer();
    // Declared after the slot: on every way out the child is told to die before its slot
    // is free for someone else. A client that closes its connection cancels it too.
    const cancel::Context cmdCtx = r_.Context().WithCancel();
    const cancel::ScopedCancel cancelOnExit(cmdCtx);
    auto cmd = BuildCall(catalogue_.Table(), *checked, cmdCtx);
    if (!cmd) {
      NoteRefusedCall(origin, false, &*checked);
      co_return RefuseCall(id, cmd.error());
    }
    // Counted from here; should the call end by an exception, it finishes as canceled.
    observe::Run run(origin, checked->name, checked->args);

    if (!stream || !checked->progressToken) {
      const Collected collected = co_await RunCall(cmdCtx, std::move(*cmd), nullptr, &run);
      co_return EndCall(id, collected);
    }
    *streamed = true;
    w_.SetHeader("Content-Type", "text/event-stream");
    w_.SetHeader("Cache-Control", "no-cache");
    w_.WriteHeader(200);
    co_await w_.Flush();
    Progress progress{.token = std::move(*checked->progressToken),
                      .version = version_,
                      .send = [this](std::string line) { return event(std::move(line)); }};
    const Collected collected = co_await RunCall(cmdCtx, std::move(*cmd), &progress, &run);
    co_await event(EndCall(id, collected));
    co_return std::nullopt;
  }

  // One SSE event, sent at once. Events carry no id: nothing here can be resumed.
  asio::awaitable<void> event(std::string data) {
    std::string event;
    event.reserve(data.size() + 24);
    event += "event: message\ndata: ";
    event += data;
    event += "\n\n";
    co_await w_.Write(event);
    co_await w_.Flush();
  }

  http::ResponseWriter& w_;
  http::Request& r_;
  const Catalogue& catalogue_;
  executor::Limiter& limiter_;
  const Version version_;
  bool parseError_ = false;
};

std::string_view TrimmedStart(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r')) {
    text.remove_prefix(1);
  }
  return text;
}

}  // namespace

asio::awaitable<void> HTTPHandler(http::ResponseWriter& w, http::Request& r,
                                  const Catalogue& catalogue, executor::Limiter& limiter) {
  if (r.Method() != "POST") {
    // No stream is offered for GET, and no session exists to DELETE.
    w.SetHeader("Allow", "POST");
    co_await Answer(w, 405, ErrorText(boost::json::value(), kInvalidRequest, "Method not allowed"));
    co_return;
  }
  // Without the header a client is taken to speak 2025-03-26, as the protocol asks.
  Version version = Version::k2025_03_26;
  if (auto header = r.Header("MCP-Protocol-Version")) {
    auto named = ParseVersion(*header);
    if (!named) {
      co_await Answer(
          w, 400,
          ErrorText(boost::json::value(), kInvalidRequest,
                    "Bad Request: Unsupported protocol version: " + std::string(*header)));
      co_return;
    }
    version = *named;
  }
  auto body = co_await ReadBody(r);
  if (!body) {
    co_await Answer(w, 400, ErrorText(boost::json::value(), kParseError, "Parse error"));
    co_return;
  }
  if (!*body) {
    co_await Answer(w, 413, kBodyTooLarge);
    co_return;
  }
  const std::string& text = **body;
  Exchange exchange(w, r, catalogue, limiter, version);

  if (TrimmedStart(text).starts_with('[')) {
    auto parsed = json::Parse(text);
    auto value = parsed ? json::ToValue(*parsed, json::Numbers::kExactIntegers)
                        : std::expected<boost::json::value, std::string>(std::unexpected(""));
    if (!value) {
      co_await Answer(w, 400, ErrorText(boost::json::value(), kParseError, "Parse error"));
      co_return;
    }
    const boost::json::array& batch = value->as_array();
    if (batch.empty() || !AllowsBatches(version)) {
      co_await Answer(w, 400, ErrorText(boost::json::value(), kInvalidRequest, "Invalid Request"));
      co_return;
    }
    // Each message as if it came alone; calls run one after another and answer in JSON.
    std::string replies;
    for (const boost::json::value& message : batch) {
      bool streamed = false;
      auto reply = co_await exchange.Handle(json::Serialize(message), false, &streamed);
      if (!reply) continue;
      replies += replies.empty() ? '[' : ',';
      replies += *reply;
    }
    if (replies.empty()) {
      co_await Accepted(w);
      co_return;
    }
    replies += ']';
    co_await Answer(w, 200, replies);
    co_return;
  }

  const std::optional<std::string_view> accept = r.Header("Accept");
  const bool stream = accept && ContainsFolded(*accept, "text/event-stream");
  bool streamed = false;
  auto reply = co_await exchange.Handle(text, stream, &streamed);
  if (streamed) co_return;
  if (!reply) {
    co_await Accepted(w);
    co_return;
  }
  // Only a message that is not JSON-RPC at all is refused as a bad request.
  co_await Answer(w, exchange.ParseError() ? 400 : 200, *reply);
}

asio::awaitable<void> HTTPHandler(http::ResponseWriter& w, http::Request& r) {
  static const Catalogue kCatalogue(config::AllowedCommands);
  co_await HTTPHandler(w, r, kCatalogue, executor::globalLimiter);
}

}  // namespace tarnwick::mcp
