#include "mcp/http.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <cctype>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/request_head.h"
#include "json/reader.h"
#include "json/writer.h"

namespace tarnwick::mcp {

namespace asio = boost::asio;

namespace {

using http::AnswerJson;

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

// A "tools/call" admitted to run: its checks passed, it holds a slot and its command is
// built under `ctx`, a child of the request's context (so a client going away, or a write
// that fails or passes its deadline, kills it).
struct Admitted {
  CallRequest call;
  executor::SlotGuard slot;
  cancel::Context ctx = cancel::Context::Background();
  executor::Command cmd;
};

// One message of a batch: whether it owes a reply and, once it is there, the reply.
struct BatchEntry {
  bool owed = false;
  bool ready = false;
  std::string reply;
};

// What the members of a batch share with the calls running for it. Owned jointly, so a
// call that outlives the handler (the server going down) still finds it.
struct BatchState {
  explicit BatchState(const asio::any_io_executor& executor) : wake(executor) {}
  std::vector<BatchEntry> entries;
  // Cancelled whenever an entry becomes ready or a call ends; the writer waits on it.
  asio::steady_timer wake;
  int running = 0;
};

// What one message sent alone came to: nothing owed (202), a reply for the answer's body, or
// an answer already given as an SSE stream.
struct Handled {
  enum Kind : std::uint8_t { kNothingOwed, kReply, kStreamed };
  Kind kind = kNothingOwed;
  std::string reply;
  // The reply refuses a message that is not JSON-RPC at all (a bad request, not a 200).
  bool notJsonRpc = false;
};

// The messages of one POST to /mcp at one protocol version and era: their decisions, their
// calls (each with its own slot) and the answer they come to. Lives on the handler's frame.
class PostedMessages {
 public:
  PostedMessages(http::ResponseWriter& w, http::Request& r, const Catalogue& catalogue,
           executor::Limiter& limiter, Version version, Era era = Era::kLegacy)
      : w_(w), r_(r), catalogue_(catalogue), limiter_(limiter), version_(version), era_(era) {}

  // One message, decoded (`decoded` is DecodeRequest's result): what it came to. With
  // `stream`, a call that asks for progress answers on its own, as SSE.
  asio::awaitable<Handled> Handle(const JSONRPCRequest& req, bool decoded, bool response,
                                  bool stream) {
    auto first = decide(req, decoded, response);
    if (!first) co_return std::move(first.error());
    if (!*first) co_return Handled{};
    co_return co_await Call(req, stream);
  }

  // A batch of at most kMaxBatch messages, each as if it came alone: every call is admitted
  // (checked, given its own slot or refused as busy) in the batch's order and runs at once,
  // so the batch takes as long as its slowest call. The replies go out in order, each as
  // soon as it and those before it are there; a client that goes away, or a write that
  // fails, ends every call still running. 202 when no message owes a reply.
  asio::awaitable<void> Batch(const std::vector<json::Document>& batch) {
    auto executor = co_await asio::this_coro::executor;
    auto state = std::make_shared<BatchState>(executor);
    state->entries.resize(batch.size());
    bool anyOwed = false;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      BatchEntry& entry = state->entries[i];
      JSONRPCRequest req;
      const bool decoded = DecodeRequest(batch[i], req).has_value();
      auto first = decide(req, decoded, decoded && req.Method.empty() && IsResponse(batch[i]));
      if (!first) {
        entry = BatchEntry{.owed = true, .ready = true, .reply = std::move(first.error().reply)};
      } else if (*first) {
        auto admitted = admit(req);
        if (!admitted) {
          entry = BatchEntry{.owed = true, .ready = true, .reply = std::move(admitted.error())};
        } else {
          entry.owed = true;
          ++state->running;
          asio::co_spawn(executor, runInBatch(state, i, IdOf(req), std::move(*admitted)),
                         asio::detached);
          // Starting a child takes a moment of this loop; the other connections get theirs
          // between the calls of a long batch.
          co_await asio::post(executor, asio::use_awaitable);
        }
      }
      anyOwed = anyOwed || entry.owed;
    }
    if (!anyOwed) {
      w_.WriteHeader(202);
      co_return;
    }
    co_await writeInOrder(*state);
    // The calls still running (their client went away, a write failed: their context is
    // cancelled, so their children are being killed) are waited for: they must not outlive
    // the request that admitted them.
    while (state->running > 0) co_await waitFor(*state);
  }

  // A "tools/call" already decoded and answered at these messages' era, as Handle runs one.
  asio::awaitable<Handled> Call(const JSONRPCRequest& req, bool stream) {
    auto admitted = admit(req);
    if (!admitted) co_return Handled{.kind = Handled::kReply, .reply = std::move(admitted.error())};
    co_return co_await call(IdOf(req), std::move(*admitted), stream);
  }

 private:
  // The first decision on one message: an immediate answer (as the error), a message that
  // owes nothing (false), or a "tools/call" that owes a run (true).
  std::expected<bool, Handled> decide(const JSONRPCRequest& req, bool decoded, bool response) {
    if (!decoded) {
      return std::unexpected(Handled{.kind = Handled::kReply,
                                     .reply = ErrorText(IdOf(req), kParseError, "Parse error"),
                                     .notJsonRpc = true});
    }
    // Notifications and responses are taken in; a call without an id runs nothing, as
    // nobody could be told its result.
    if (!req.ID) return false;
    if (req.Method.empty() && response) return false;
    if (req.Method == "tools/call") return true;
    Version version = version_;
    auto reply = AnswerPlain(catalogue_, req, version);
    if (!reply) return false;
    return std::unexpected(Handled{.kind = Handled::kReply, .reply = std::move(*reply)});
  }

  observe::Origin origin() const {
    return observe::Origin{.via = observe::Via::kMcp, .caller = r_.Caller(), .remote = r_.Remote()};
  }

  // The checks, the slot and the screening of a call: the admitted call, or its refusal's
  // reply.
  std::expected<Admitted, std::string> admit(const JSONRPCRequest& req) {
    const boost::json::value& id = IdOf(req);
    auto checked = CheckCall(catalogue_.Table(), req);
    if (!checked) {
      NoteRefusedCall(origin(), false, nullptr);
      return std::unexpected(RefuseCall(id, checked.error()));
    }
    executor::SlotGuard slot = executor::SlotGuard::TryTake(limiter_);
    if (!slot.Held()) {
      NoteRefusedCall(origin(), true, &*checked);
      return std::unexpected(BusyCall(id));
    }
    r_.WatchPeer();
    const cancel::Context cmdCtx = r_.Context().WithCancel();
    auto cmd = BuildCall(catalogue_.Table(), *checked, cmdCtx);
    if (!cmd) {
      // Cancelled before its slot goes back, like every call that ends.
      cmdCtx.Cancel();
      NoteRefusedCall(origin(), false, &*checked);
      return std::unexpected(RefuseCall(id, cmd.error()));
    }
    return Admitted{.call = std::move(*checked),
                    .slot = std::move(slot),
                    .ctx = cmdCtx,
                    .cmd = std::move(*cmd)};
  }

  // Runs an admitted call alone: its reply in JSON, or with `stream` and a progress token
  // its progress and reply as SSE events.
  asio::awaitable<Handled> call(const boost::json::value& id, Admitted a, bool stream) {
    // On every way out the child is told to die; its slot goes back once it is reaped,
    // before the reply is written.
    const cancel::ScopedCancel cancelOnExit(a.ctx);
    // Counted once its command starts; should the call end by an exception, it finishes as
    // canceled.
    observe::Run run(origin(), a.call.name, a.call.args);

    if (!stream || !a.call.progressToken) {
      const Collected collected = co_await RunCall(a.ctx, std::move(a.cmd), nullptr, &run);
      a.slot.Release();
      co_return Handled{.kind = Handled::kReply, .reply = EndCall(id, collected, era_)};
    }
    w_.SetHeader("Content-Type", "text/event-stream");
    w_.SetHeader("Cache-Control", "no-cache");
    // A proxy in front (nginx, say) would otherwise hold the progress back.
    w_.SetHeader("X-Accel-Buffering", "no");
    w_.WriteHeader(200);
    co_await w_.Flush();
    Progress progress{.token = std::move(*a.call.progressToken),
                      .version = version_,
                      .send = [this](std::string line) { return event(std::move(line)); }};
    const Collected collected = co_await RunCall(a.ctx, std::move(a.cmd), &progress, &run);
    a.slot.Release();
    co_await event(EndCall(id, collected, era_));
    co_return Handled{.kind = Handled::kStreamed, .reply = {}};
  }

  // One call of a batch, beside the others: its reply lands in its entry.
  asio::awaitable<void> runInBatch(std::shared_ptr<BatchState> state, std::size_t index,
                                   boost::json::value id, Admitted a) {
    struct Done {
      BatchState& state;
      ~Done() {
        --state.running;
        state.wake.cancel();
      }
    } done{*state};
    const cancel::ScopedCancel cancelOnExit(a.ctx);
    // Made before the first suspension, while the request (whose caller and peer it copies)
    // is certainly alive.
    observe::Run run(origin(), a.call.name, a.call.args);
    Collected collected;
    try {
      collected = co_await RunCall(a.ctx, std::move(a.cmd), nullptr, &run);
    } catch (const std::exception& e) {
      // The runner closes its queues on every way out; should it still throw, the call
      // gets its failure rather than no reply at all.
      collected.text += "\n[ERROR] Command failed: ";
      collected.text += e.what();
      collected.text += '\n';
      collected.isError = true;
    }
    a.slot.Release();
    BatchEntry& entry = state->entries[index];
    entry.reply = EndCall(id, collected);
    entry.ready = true;
  }

  // Writes the owed replies of a batch as one JSON array, in order. What is written goes out
  // before waiting for a reply that is not there yet; a reply is dropped once written.
  asio::awaitable<void> writeInOrder(BatchState& state) {
    bool first = true;
    bool unsent = false;
    for (BatchEntry& entry : state.entries) {
      if (!entry.owed) continue;
      while (!entry.ready) {
        if (unsent) {
          if (!co_await w_.Flush()) co_return;
          unsent = false;
        }
        co_await waitFor(state);
      }
      if (first) {
        w_.SetHeader("Content-Type", http::kJsonType);
        w_.WriteHeader(200);
      }
      if (!co_await w_.Write(first ? "[" : ",") || !co_await w_.Write(entry.reply)) co_return;
      first = false;
      unsent = true;
      std::string().swap(entry.reply);
    }
    co_await w_.Write("]");
  }

  static asio::awaitable<void> waitFor(BatchState& state) {
    state.wake.expires_at(asio::steady_timer::time_point::max());
    (void)co_await state.wake.async_wait(asio::as_tuple(asio::use_awaitable));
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
  const Era era_;
};

// Whether `text`, a JSON array, has more than `max` members. Scans only as far as the
// answer needs (strings and nesting respected), so a long array is refused without being
// parsed; anything that is not a well-formed array start answers false and is left to the
// parser.
bool ArrayLongerThan(std::string_view text, std::size_t max) {
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < text.size() && blank(text[i])) ++i;
  if (i == text.size() || text[i] != '[') return false;
  ++i;
  std::size_t depth = 1;
  std::size_t members = 0;
  bool inMember = false;
  bool inString = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (blank(c)) continue;
    if (depth == 1 && !inMember) {
      if (c == ']') return false;
      inMember = true;
      if (++members > max) return true;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        ++depth;
        break;
      case ']':
      case '}':
        if (--depth == 0) return false;
        break;
      case ',':
        if (depth == 1) inMember = false;
        break;
      default:
        break;
    }
  }
  return false;
}

std::string_view TrimmedStart(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r')) {
    text.remove_prefix(1);
  }
  return text;
}

// The standard base64 alphabet's value of `c`, or -1.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// A header value as the client meant it: "=?base64?...?=" (the markers in lower case, the
// padding required) carries a value a plain header cannot, such as non-ASCII or edge blanks.
// nullopt when the encoded form does not decode.
std::optional<std::string> HeaderText(std::string_view value) {
  constexpr std::string_view kPrefix = "=?base64?";
  constexpr std::string_view kSuffix = "?=";
  if (value.size() < kPrefix.size() + kSuffix.size() || !value.starts_with(kPrefix) ||
      !value.ends_with(kSuffix)) {
    return std::string(value);
  }
  value = value.substr(kPrefix.size(), value.size() - kPrefix.size() - kSuffix.size());
  if (value.size() % 4 != 0) return std::nullopt;
  std::string text;
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '=') {
      // Padding only closes the last group, and only its last one or two places.
      const std::size_t rest = value.size() - i;
      if (rest > 2 || (rest == 2 && value[i + 1] != '=')) return std::nullopt;
      break;
    }
    const int v = Base64Value(value[i]);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      text += static_cast<char>(bits >> 16);
      text += static_cast<char>(bits >> 8);
      text += static_cast<char>(bits);
      bits = 0;
      count = 0;
    }
  }
  if (count == 1) return std::nullopt;
  if (count == 2) text += static_cast<char>(bits >> 4);
  if (count == 3) {
    text += static_cast<char>(bits >> 10);
    text += static_cast<char>(bits >> 2);
  }
  return text;
}

// The headers a gateway routes on must say what the body says: the protocol version, the
// method and, for a call, the tool. The text of the first one that is missing or disagrees,
// or nullopt. Values are compared exactly, after the blanks around them are dropped.
std::optional<std::string> HeaderMismatch(const http::Request& r, const JSONRPCRequest& req,
                                          const ModernFacts& facts) {
  auto check = [&](std::string_view name, const std::optional<std::string>& body,
                   bool encoded) -> std::optional<std::string> {
    const std::optional<std::string_view> header = r.Header(name);
    if (!header) return "Header mismatch: " + std::string(name) + " header is missing";
    const std::string_view value = http::TrimSpace(*header);
    const std::optional<std::string> text =
        encoded ? HeaderText(value) : std::optional<std::string>(value);
    if (!text || (body && *text != *body)) {
      return "Header mismatch: " + std::string(name) + " header does not match the body";
    }
    return std::nullopt;
  };
  // A body without a version of its own is refused for that afterwards.
  if (auto refused = check("MCP-Protocol-Version", facts.version, false)) return refused;
  if (auto refused = check("Mcp-Method", req.Method, false)) return refused;
  if (req.Method == "tools/call") {
    // A name that is not a text matches no header.
    if (auto refused = check("Mcp-Name", facts.toolName.value_or(std::string()), true)) {
      return refused;
    }
    if (!facts.toolName) return "Header mismatch: Mcp-Name header does not match the body";
  }
  return std::nullopt;
}

// One message of the stateless revision. Its answer stands alone: the headers first, then
// its _meta, version and method, then the answer or the call.
asio::awaitable<void> ServeModern(http::ResponseWriter& w, http::Request& r,
                                  const Catalogue& catalogue, executor::Limiter& limiter,
                                  const JSONRPCRequest& req, const ModernFacts& facts) {
  // Notifications are taken in; this revision sends none over HTTP (closing the stream is
  // the cancel), so none asks for anything here.
  if (!req.ID) {
    co_await Accepted(w);
    co_return;
  }
  const boost::json::value& id = *req.ID;
  if (auto mismatch = HeaderMismatch(r, req, facts)) {
    // Built before the co_await: g++ 12 destroys a braced temporary inside one twice.
    const ModernRefusal refusal{.code = kHeaderMismatch, .message = std::move(*mismatch), .data = {}};
    co_await AnswerJson(w, 400, ModernErrorText(id, refusal));
    co_return;
  }
  auto method = CheckModern(req, facts);
  if (!method) {
    co_await AnswerJson(w, method.error().code == kMethodNotFound ? 404 : 400,
                    ModernErrorText(id, method.error()));
    co_return;
  }
  if (*method != ModernMethod::kToolsCall) {
    co_await AnswerJson(w, 200, AnswerModern(catalogue, id, *method));
    co_return;
  }
  // Progress goes out as at the newest handshake version, with its "message".
  PostedMessages posted(w, r, catalogue, limiter, Version::k2025_11_25, Era::kModern);
  const std::optional<std::string_view> accept = r.Header("Accept");
  const bool stream = accept && ContainsFolded(*accept, "text/event-stream");
  const Handled handled = co_await posted.Call(req, stream);
  if (handled.kind == Handled::kReply) co_await AnswerJson(w, 200, handled.reply);
}

}  // namespace

asio::awaitable<void> HTTPHandler(http::ResponseWriter& w, http::Request& r,
                                  const Catalogue& catalogue, executor::Limiter& limiter) {
  if (r.Method() != "POST") {
    // No stream is offered for GET, and no session exists to DELETE.
    w.SetHeader("Allow", "POST");
    co_await AnswerJson(w, 405,
                        ErrorText(boost::json::value(), kInvalidRequest, "Method not allowed"));
    co_return;
  }
  // Without the header a client is taken to speak 2025-03-26, as the protocol asks.
  Version version = Version::k2025_03_26;
  const std::optional<std::string_view> header = r.Header("MCP-Protocol-Version");
  const std::optional<Version> named = header ? ParseVersion(*header) : std::nullopt;
  if (named) version = *named;
  // A version header of no handshake version is refused, unless the body is one message of
  // the stateless revision, which answers for itself.
  auto unsupported = [&]() {
    return ErrorText(boost::json::value(), kInvalidRequest,
                     "Bad Request: Unsupported protocol version: " + std::string(*header));
  };
  auto body = co_await ReadBody(r);
  if (header && !named && (!body || !*body)) {
    co_await AnswerJson(w, 400, unsupported());
    co_return;
  }
  if (!body) {
    co_await AnswerJson(w, 400, ErrorText(boost::json::value(), kParseError, "Parse error"));
    co_return;
  }
  if (!*body) {
    co_await AnswerJson(w, 413, http::kBodyTooLarge);
    co_return;
  }
  const std::string& text = **body;
  // A batch is bounded before it is parsed or run: a long one may not buy more work than a
  // handful of requests would. Otherwise the body is parsed once: a batch into its members, a
  // message into its request.
  const bool batchText = TrimmedStart(text).starts_with('[');
  const bool tooLong = batchText && ArrayLongerThan(text, kMaxBatch);
  auto parsed = tooLong ? std::expected<json::Document, std::string>(std::unexpected(""))
                        : json::Parse(text);
  const bool isBatch = parsed && parsed->kind() == json::Document::Kind::kArray;
  JSONRPCRequest req;
  bool decoded = false;
  if (parsed && !isBatch) {
    decoded = DecodeRequest(*parsed, req).has_value();
    if (decoded) {
      if (const ModernFacts facts = ReadModern(req); facts.modern) {
        co_await ServeModern(w, r, catalogue, limiter, req, facts);
        co_return;
      }
    }
  }
  if (header && !named) {
    co_await AnswerJson(w, 400, unsupported());
    co_return;
  }
  PostedMessages posted(w, r, catalogue, limiter, version);

  if (batchText) {
    if (tooLong) {
      co_await AnswerJson(w, 400, ErrorText(boost::json::value(), kInvalidRequest, kBatchTooLong));
      co_return;
    }
    if (!isBatch || !json::NumbersInRange(*parsed)) {
      co_await AnswerJson(w, 400, ErrorText(boost::json::value(), kParseError, "Parse error"));
      co_return;
    }
    const std::vector<json::Document> batch = json::Items(*parsed);
    if (batch.empty() || !AllowsBatches(version)) {
      co_await AnswerJson(w, 400,
                          ErrorText(boost::json::value(), kInvalidRequest, "Invalid Request"));
      co_return;
    }
    co_await posted.Batch(batch);
    co_return;
  }

  const std::optional<std::string_view> accept = r.Header("Accept");
  const bool stream = accept && ContainsFolded(*accept, "text/event-stream");
  const Handled handled =
      co_await posted.Handle(req, decoded, decoded && req.Method.empty() && IsResponse(*parsed),
                               stream);
  switch (handled.kind) {
    case Handled::kNothingOwed:
      co_await Accepted(w);
      break;
    case Handled::kReply:
      // Only a message that is not JSON-RPC at all is refused as a bad request.
      co_await AnswerJson(w, handled.notJsonRpc ? 400 : 200, handled.reply);
      break;
    case Handled::kStreamed:
      break;
  }
}

asio::awaitable<void> HTTPHandler(http::ResponseWriter& w, http::Request& r) {
  static const Catalogue kCatalogue(config::AllowedCommands);
  co_await HTTPHandler(w, r, kCatalogue, executor::globalLimiter);
}

}  // namespace tarnwick::mcp
