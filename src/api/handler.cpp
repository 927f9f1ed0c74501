#include "api/handler.h"

#include <ctemplate/template.h>
#include <ctemplate/template_dictionary.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cancel/context.h"
#include "executor/executor.h"
#include "json/reader.h"
#include "json/writer.h"
#include "log/log.h"
#include "metrics/registry.h"
#include "observe/observe.h"
#include "process/process.h"

namespace tarnwick::api {

namespace asio = boost::asio;

namespace {

enum class BodyResult { kOk, kDecodeFailed, kTooLarge };

// Reads the request body only as far as its first JSON value reaches and binds that value
// into `req`. Bytes after the value are left unread for the server to discard.
asio::awaitable<BodyResult> ReadRunRequest(http::Request& r, RunRequest& req) {
  json::FirstValueParser parser(kMaxRunBody);
  while (!parser.Done()) {
    auto chunk = co_await r.ReadSome();
    if (!chunk) co_return BodyResult::kDecodeFailed;
    if (chunk->empty()) {
      if (!parser.Finish()) co_return BodyResult::kDecodeFailed;
      break;
    }
    auto used = parser.Write(*chunk);
    if (!used) {
      co_return used.error() == json::FirstValueParser::kTooLarge ? BodyResult::kTooLarge
                                                                  : BodyResult::kDecodeFailed;
    }
  }
  static const json::Field<RunRequest> kFields[] = {
      {"alias", &RunRequest::Alias},
      {"args", &RunRequest::Args},
  };
  if (!json::Bind(parser.Release(), req, kFields)) co_return BodyResult::kDecodeFailed;
  co_return BodyResult::kOk;
}

// Lines handed to the kernel in one write at most; a full queue holds kLogChanCapacity.
constexpr std::size_t kLinesPerWrite = 64;

// Copies every line of the run to the client as it arrives. Each line is its own chunk,
// sent as soon as it is there; the lines that are already waiting when a write starts go
// out together in that one write (no line waits for another). Write and flush failures are
// ignored on purpose: the lines must be drained until the runner closes the queue, or the
// runner (and through the pipe the child) would wait forever.
asio::awaitable<void> StreamLines(http::ResponseWriter& w, executor::LogChan& logChan,
                                  observe::Run& run) {
  bool delivered = true;
  std::vector<std::string> lines;
  std::vector<std::string_view> pieces;
  while (std::optional<std::string> line = co_await logChan.Take()) {
    lines.clear();
    lines.push_back(std::move(*line));
    while (lines.size() < kLinesPerWrite) {
      std::optional<std::string> more = logChan.TryTake();
      if (!more) break;
      lines.push_back(std::move(*more));
    }
    pieces.clear();
    for (std::string& l : lines) {
      l.push_back('\n');
      pieces.push_back(l);
    }
    delivered = co_await w.FlushEach(pieces) && delivered;
    if (delivered) {
      for (const std::string& l : lines) run.AddOutput(l.size());
    }
  }
}

// The whole file, read through a close-on-exec descriptor; nullopt when it cannot be
// opened or read (a directory included).
std::optional<std::string> ReadWholeFile(const std::string& path) {
  process::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return text;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
}

asio::awaitable<void> Refuse(http::ResponseWriter& w, std::string_view text) {
  w.WriteHeader(500);
  log::Print(text);
  co_await w.Write(text);
}

// Parses the template file afresh (no cache, so edits show at the next request) and
// renders it with `dict`. ctemplate's auto-escaping is switched on by the template's own
// first-line pragma; its context analysis runs at parse time, so a template it rejects is
// answered like a malformed one. The page is rendered whole before the first byte is
// written, so a failed rendering still gets a clean 500.
asio::awaitable<void> RenderPage(http::ResponseWriter& w, const std::string& path,
                                 const ctemplate::TemplateDictionary& dict) {
  std::unique_ptr<ctemplate::Template> tpl;
  if (std::optional<std::string> text = ReadWholeFile(path)) {
    tpl.reset(ctemplate::Template::StringToTemplate(*text, ctemplate::DO_NOT_STRIP));
  }
  if (!tpl) {
    co_await Refuse(w, kTemplateNotFound);
    co_return;
  }
  std::string page;
  if (!tpl->Expand(&page, &dict)) {
    co_await Refuse(w, kTemplateNotExecuted);
    co_return;
  }
  co_await w.Write(page);
}

}  // namespace

asio::awaitable<void> RunHandler(http::ResponseWriter& w, http::Request& r) {
  return RunHandler(w, r, config::AllowedCommands);
}

asio::awaitable<void> RunHandler(http::ResponseWriter& w, http::Request& r,
                                 const config::CommandTable& table) {
  const observe::Origin origin{
      .via = observe::Via::kHttp, .caller = r.Caller(), .remote = r.Remote()};
  if (r.Method() != "POST") {
    observe::Refused(origin, observe::RefusalReason::kMethod);
    co_await http::AnswerJson(w, 400, kBodyMethodFailed);
    co_return;
  }
  RunRequest req;
  switch (co_await ReadRunRequest(r, req)) {
    case BodyResult::kOk:
      break;
    case BodyResult::kDecodeFailed:
      observe::Refused(origin, observe::RefusalReason::kDecode);
      co_await http::AnswerJson(w, 400, kBodyDecoderFailed);
      co_return;
    case BodyResult::kTooLarge:
      observe::Refused(origin, observe::RefusalReason::kTooLarge);
      co_await http::AnswerJson(w, 413, http::kBodyTooLarge);
      co_return;
  }
  // The slot is taken only once the whole request is here, so callers that trickle a body
  // hold none while they do. The guard gives it back on every way out.
  executor::SlotGuard slot = executor::SlotGuard::TryTake(executor::globalLimiter);
  if (!slot.Held()) {
    observe::Refused(origin, observe::RefusalReason::kBusy, req.Alias, req.Args);
    co_await http::AnswerJson(w, 429, kBodyTooManyRequests);
    co_return;
  }
  // From here on a command may run: a client that goes away cancels it.
  r.WatchPeer();

  cancel::Context ctx = r.Context().WithCancel();
  // Cancelled on every way out of the handler. Declared after the slot guard, so the child
  // is told to die before its slot becomes free for someone else.
  const cancel::ScopedCancel cancelOnExit(ctx);

  auto cmd = executor::BuildCommand(ctx, req.Alias, req.Args, table);
  if (!cmd) {
    observe::Refused(origin, observe::RefusalReason::kBuild, req.Alias, req.Args);
    co_await http::AnswerJson(w, 400, kBodyBuildFailed);
    co_return;
  }
  // Counted once the runner starts the command, finished when RunCommand settles its end.
  observe::Run run(origin, req.Alias, req.Args);

  // The run lives on this connection's executor (its event loop, or its strand), which runs
  // one handler at a time, as the run's queues require.
  const executor::RunEnd end = co_await executor::RunCommand(
      std::move(*cmd), &run,
      [&w, &run](executor::LogChan& lines) { return StreamLines(w, lines, run); });
  // The child has been reaped and its output delivered, so the slot is given back before
  // the trailer and the last chunk go out: a client that sends its next run the moment it
  // has read this answer never meets a slot still held by this one.
  slot.Release();
  if (!end.Ok()) {
    std::string trailer = "\n[ERROR] Command executed with error: ";
    trailer += end.text;
    trailer += " \n";
    co_await w.Write(trailer);
    co_await w.Flush();
  }
}

asio::awaitable<void> MetricsHandler(http::ResponseWriter& w, http::Request& r) {
  if (r.Method() != "GET" && r.Method() != "HEAD") {
    w.SetHeader("Allow", "GET, HEAD");
    co_await http::AnswerJson(w, 405, kBodyMethodNotAllowed);
    co_return;
  }
  w.SetHeader("Content-Type", metrics::kContentType);
  // A scrape should show the service as it is now, never as a cache kept it.
  w.SetHeader("Cache-Control", "no-store");
  co_await w.Write(observe::Scrape());
}

namespace {

// The whitelist document of `table`. The table walks in ascending alias order, which is the
// order the document needs.
std::string EncodeWhitelist(const config::CommandTable& table) {
  std::string doc;
  json::Writer out(doc);
  out.BeginObject();
  for (const auto& [alias, row] : table) {
    const WhitelistAPIPayload payload{row.AllowArgs, row.ArgPattern};
    out.Key(alias).BeginObject().Key("allow_args").Bool(payload.AllowArgs);
    if (!payload.ArgPattern.empty()) out.Key("arg_pattern").String(payload.ArgPattern);
    out.EndObject();
  }
  out.EndObject();
  doc.push_back('\n');
  return doc;
}

}  // namespace

asio::awaitable<void> WhitelistAPIHandler(http::ResponseWriter& w, http::Request& r) {
  return WhitelistAPIHandler(w, r, config::AllowedCommands);
}

asio::awaitable<void> WhitelistAPIHandler(http::ResponseWriter& w, http::Request& r,
                                          const config::CommandTable& table) {
  if (r.Method() != "GET") {
    co_await http::AnswerJson(w, 405, kBodyMethodNotAllowed);
    co_return;
  }
  w.SetHeader("Content-Type", http::kJsonType);
  // The compiled-in table never changes while the process runs: its document is encoded
  // once.
  std::string encoded;
  std::string_view doc;
  if (&table == &config::AllowedCommands) {
    static const std::string kDoc = EncodeWhitelist(config::AllowedCommands);
    doc = kDoc;
  } else {
    encoded = EncodeWhitelist(table);
    doc = encoded;
  }
  if (!co_await w.Write(doc)) {
    // The 200 has gone out with the first byte, so this only reaches the log as the
    // server's warning; the broken connection takes no more output.
    w.WriteHeader(500);
    co_await w.Write(kBodyNotEncoded);
  }
}

asio::awaitable<void> DashboardHandler(http::ResponseWriter& w, http::Request& r) {
  return DashboardHandler(w, r, std::string(kTemplateDir));
}

asio::awaitable<void> DashboardHandler(http::ResponseWriter& w, http::Request& r,
                                       std::string templateDir) {
  const ctemplate::TemplateDictionary dict("dashboard");
  co_await RenderPage(w, templateDir + "dashboard.html", dict);
}

asio::awaitable<void> WhitelistHandler(http::ResponseWriter& w, http::Request& r) {
  return WhitelistHandler(w, r, config::AllowedCommands, std::string(kTemplateDir));
}

asio::awaitable<void> WhitelistHandler(http::ResponseWriter& w, http::Request& r,
                                       const config::CommandTable& table, std::string templateDir) {
  if (r.Method() != "GET") {
    co_await http::AnswerJson(w, 400, kBodyNotGet);
    co_return;
  }
  // Rows come out in the order they are added, so the table's alias order is kept.
  ctemplate::TemplateDictionary dict("whitelist");
  for (const auto& [alias, row] : table) {
    ctemplate::TemplateDictionary* rowDict = dict.AddSectionDictionary("Commands");
    rowDict->SetValue("Alias", alias);
    rowDict->SetValue("Path", row.Path);
    rowDict->SetValue("AllowArgs", row.AllowArgs ? "true" : "false");
    rowDict->SetValue("ArgPattern", row.ArgPattern);
    for (const std::string& arg : row.FixedArgs) {
      rowDict->AddSectionDictionary("FixedArgs")->SetValue("Arg", arg);
    }
  }
  co_await RenderPage(w, templateDir + "whitelist.html", dict);
}

}  // namespace tarnwick::api
