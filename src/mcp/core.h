#pragma once

// The MCP protocol core, the same for every transport: version negotiation, the catalogue
// encoded once per version, the answers to the methods that run no command, the checks of a
// "tools/call", running a call with its progress and its output bound, and the one place
// where a call's outcome is settled. It knows nothing of where messages come from; the
// standard-input loop (server.h) and the /mcp endpoint (http.h) read messages, call in here
// and write what comes back.
//
// Everything here may be called from any thread; RunCall runs on the caller's executor.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cancel/context.h"
#include "config/whitelist.h"
#include "executor/executor.h"
#include "mcp/model.h"
#include "observe/observe.h"

namespace tarnwick::mcp {

// The protocol versions this server speaks, oldest first; later ones add to the wire.
enum class Version : std::uint8_t { k2024_11_05, k2025_03_26, k2025_06_18, k2025_11_25 };
inline constexpr std::size_t kVersionCount = 4;

std::string_view VersionName(Version v);
std::optional<Version> ParseVersion(std::string_view name);

// Tool annotations and the progress "message" came with 2025-03-26, tool titles with
// 2025-06-18, and batches went away with it.
inline bool HasAnnotations(Version v) { return v >= Version::k2025_03_26; }
inline bool HasProgressMessage(Version v) { return v >= Version::k2025_03_26; }
inline bool HasTitles(Version v) { return v >= Version::k2025_06_18; }
inline bool AllowsBatches(Version v) { return v <= Version::k2025_03_26; }

// The version an "initialize" request settles on: the client's params.protocolVersion when
// it is a text naming one of ours, otherwise 2024-11-05.
Version Negotiate(const JSONRPCRequest& initialize);

// JSON-RPC error codes we answer with.
inline constexpr int64_t kParseError = -32700;
inline constexpr int64_t kInvalidRequest = -32600;
inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kInvalidParams = -32602;
inline constexpr int64_t kNoFreeSlot = -32000;
// Codes the stateless revision added: the HTTP headers disagree with the body or are missing,
// and a protocol version we do not serve (with the versions we do as its data).
inline constexpr int64_t kHeaderMismatch = -32020;
inline constexpr int64_t kUnsupportedVersion = -32022;

inline constexpr std::string_view kBusyMessage =
    "Too many request(429),please retry in 15-30 seconds.";

// The most output one call collects; beyond it the child is killed.
inline constexpr std::size_t kMaxCallOutput = std::size_t{16} << 20;
inline constexpr std::string_view kErrOutputTooLarge = "output exceeds 16 MiB";
// At most this many progress notifications a second per call, each "message" at most this
// many bytes (the newest ones).
inline constexpr std::chrono::milliseconds kProgressInterval{100};
inline constexpr std::size_t kMaxProgressMessage = 4096;

// The stateless revision: no handshake; every request carries its protocol version and the
// client's capabilities in params._meta, and a client learns what we serve from
// "server/discover". It is served beside the four handshake versions, message by message.
inline constexpr std::string_view kModernVersion = "2026-07-28";
inline constexpr std::string_view kMetaProtocolVersion = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kMetaClientCapabilities =
    "io.modelcontextprotocol/clientCapabilities";
// How long, in milliseconds, a client or a gateway may reuse discover and the tool list: the
// whitelist is compiled in, so they only change with the binary.
inline constexpr std::int64_t kModernTtlMs = 3'600'000;

// Which wire a reply follows: that of the handshake versions, or the stateless revision's.
enum class Era : std::uint8_t { kLegacy, kModern };

// What the params of a message say about the stateless revision, read once.
struct ModernFacts {
  // The message belongs to the stateless revision: its params._meta holds the protocol
  // version or the client capabilities, or its method is "server/discover".
  bool modern = false;
  bool hasVersion = false;              // _meta's protocol version is there and not null
  std::optional<std::string> version;   // ... and is this text
  bool hasCapabilities = false;         // _meta's client capabilities are an object
  std::optional<std::string> toolName;  // params.name, when it is a text
};
ModernFacts ReadModern(const JSONRPCRequest& req);

// The methods the stateless revision is served with.
enum class ModernMethod : std::uint8_t { kDiscover, kToolsList, kToolsCall };

// A refused modern request: its code, message and, when not empty, the encoded "data".
struct ModernRefusal {
  int64_t code = 0;
  std::string message;
  std::string data;
};

// The checks of a modern request, in this order: its required _meta fields (-32602), its
// version, compared byte for byte with kModernVersion (-32022, with the requested and the
// supported versions), and its method (-32601: the handshake, "ping", logging, resources,
// prompts and unknown methods are not part of what we serve at this revision).
std::expected<ModernMethod, ModernRefusal> CheckModern(const JSONRPCRequest& req,
                                                       const ModernFacts& facts);
std::string ModernErrorText(const boost::json::value& id, const ModernRefusal& refusal);

// The catalogue: one tool per alias of `table`, in the table's walking order, with the
// members the version carries.
std::vector<MCPTool> ToolCatalogue(const config::CommandTable& table,
                                   Version version = Version::k2024_11_05);

// The encoded results that depend only on the table and the version, built once.
class Catalogue {
 public:
  explicit Catalogue(const config::CommandTable& table);
  const config::CommandTable& Table() const { return table_; }
  const std::string& ToolsList(Version v) const { return toolsList_[static_cast<int>(v)]; }
  const std::string& InitializeResult(Version v) const { return initialize_[static_cast<int>(v)]; }
  // The stateless revision's "server/discover" and "tools/list" results.
  const std::string& DiscoverResult() const { return discover_; }
  const std::string& ModernToolsList() const { return modernToolsList_; }

 private:
  const config::CommandTable& table_;
  std::array<std::string, kVersionCount> toolsList_;
  std::array<std::string, kVersionCount> initialize_;
  std::string discover_;
  std::string modernToolsList_;
};

// The answer to a modern "server/discover" or "tools/list" (a "tools/call" is run instead).
std::string AnswerModern(const Catalogue& catalogue, const boost::json::value& id,
                         ModernMethod method);

// Reply texts, without a line end.
std::string ResultText(const boost::json::value& id, std::string_view resultJson);
// The same text as ResultText, appended to `out` (no copy of the result on the way).
void AppendResultText(std::string& out, const boost::json::value& id, std::string_view resultJson);
std::string ErrorText(const boost::json::value& id, int64_t code, std::string_view message);

// The request's id, null when it has none.
const boost::json::value& IdOf(const JSONRPCRequest& req);

// Answers every method but "tools/call" and "notifications/cancelled", the way the
// standard-input loop always has: "initialize", "tools/list" and unknown requests, and
// "ping" with an id. Returns the reply, or nullopt when none is owed. "initialize" stores
// the negotiated version in `version`; "tools/list" lists the tools of `version`.
std::optional<std::string> AnswerPlain(const Catalogue& catalogue, const JSONRPCRequest& req,
                                       Version& version);
// The same, with the reply appended to `out`; false (and `out` as it was) when none is owed.
bool AppendAnswerPlain(std::string& out, const Catalogue& catalogue, const JSONRPCRequest& req,
                       Version& version);

// A refused call: the JSON-RPC error it gets.
struct CallRefusal {
  int64_t code = 0;
  std::string message;
};

// A "tools/call" that passed its checks, not yet holding a slot.
struct CallRequest {
  std::string name;
  std::vector<std::string> args;
  std::optional<boost::json::value> progressToken;  // params._meta.progressToken
};

// The checks before a slot is taken: params, tool, arguments.
std::expected<CallRequest, CallRefusal> CheckCall(const config::CommandTable& table,
                                              const JSONRPCRequest& req);

// Builds the call's command under `cmdCtx` (the argument screening).
std::expected<executor::Command, CallRefusal> BuildCall(const config::CommandTable& table,
                                                    const CallRequest& call,
                                                    cancel::Context cmdCtx);

// Progress of one call: the token, the version (which decides whether "message" goes),
// and how a notification line reaches the client.
struct Progress {
  boost::json::value token;
  Version version = Version::k2024_11_05;
  std::function<boost::asio::awaitable<void>(std::string notification)> send;
};

// What a finished run left: every line with a line feed after it, then the failure.
struct Collected {
  std::string text;
  bool isError = false;
};

// Counts a refused "tools/call" (busy, or invalid_params for every other refusal) and writes
// its audit line. `call` is what the checks read of it, or nullptr when they refused it.
void NoteRefusedCall(const observe::Origin& origin, bool busy, const CallRequest* call);

// Runs cmd to its end through executor::RunCommand on the caller's executor (which must not
// run two handlers at once: a strand or a one-thread io_context) and collects its output,
// at most kMaxCallOutput bytes (beyond that cmdCtx is cancelled and the text ends with the
// bound's failure). With `progress`, sends notifications while it runs: progress = lines so
// far, strictly rising, at most one per kProgressInterval, none after it returns. With
// `run`, that watches the run: started when the command starts, finished with its end
// (output_cut past the bound, otherwise as observe::OutcomeOf tells). When it returns the
// child has been reaped: its slot may be given back before the reply goes out.
boost::asio::awaitable<Collected> RunCall(cancel::Context cmdCtx, executor::Command cmd,
                                          const Progress* progress, observe::Run* run = nullptr);

// The reply to a "tools/call" that was refused (a check, the screening or the id), that found
// no free slot, or that ran to its end.
std::string RefuseCall(const boost::json::value& id, const CallRefusal& refusal);
std::string BusyCall(const boost::json::value& id);
// At the stateless revision the call's result is marked complete.
std::string EndCall(const boost::json::value& id, const Collected& collected,
                    Era era = Era::kLegacy);

// The progress notification line (no line end).
std::string ProgressText(const boost::json::value& token, std::uint64_t progress,
                         const std::string* message);

// params.requestId of a "notifications/cancelled", as a key comparable with IdKey.
std::optional<std::string> CancelledRequestKey(const JSONRPCRequest& req);
// A key for an id that matches by JSON type and value.
std::string IdKey(const boost::json::value& id);

}  // namespace tarnwick::mcp
