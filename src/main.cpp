// The entry: parses the command line, picks the front end and hands the process to it.

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "access/guard.h"
#include "access/tokens.h"
#include "api/handler.h"
#include "flags/flags.h"
#include "heap/trimmer.h"
#include "http/ring.h"
#include "http/server.h"
#include "log/log.h"
#include "mcp/http.h"
#include "mcp/server.h"
#include "observe/observe.h"
#include "tls/tls.h"

namespace {

// Whether a listen host ("", "0.0.0.0", "[::]", ...) means every address of the machine.
bool IsEveryAddress(std::string_view host) {
  if (host.empty()) return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  return !ec && address.is_unspecified();
}

// Counts through `inner` and tells `trimmer` of every closed connection, so the heap a burst
// of connections took goes back to the system once the burst is over.
class TrimAfterCloses final : public tarnwick::http::ServerObserver {
 public:
  TrimAfterCloses(tarnwick::http::ServerObserver& inner, tarnwick::heap::Trimmer& trimmer)
      : inner_(inner), trimmer_(trimmer) {}
  void ConnectionOpened() override { inner_.ConnectionOpened(); }
  void ConnectionClosed() override {
    inner_.ConnectionClosed();
    trimmer_.Note();
  }
  void RequestAnswered(int route, int status) override { inner_.RequestAnswered(route, status); }

 private:
  tarnwick::http::ServerObserver& inner_;
  tarnwick::heap::Trimmer& trimmer_;
};

// The HTTP front end: the routes (the API ones and /mcp behind their access checks), the
// listen address from Tailscale_Addr, the three time-outs, the tokens file's
// watcher, and an event loop per core. Returns only if serving ends without an error; every
// failure to load the tokens, listen or serve ends the process through the fatal line.
void ServeHTTP() {
  using namespace tarnwick;
  namespace asio = boost::asio;
  using access::Protect;

  auto policy = access::PolicyFromEnvironment();
  if (!policy) log::Fatal(policy.error());
  // A refused run (on the run endpoint or /mcp) is counted (and audited) like the handlers'
  // own refusals; the guard's refusals on the other routes are not runs. The body was never
  // read, so no alias or arguments are known.
  policy->onDenial = [](const http::Request& r, access::Denial why) {
    observe::Via via;
    if (r.Path() == "/api/run") {
      via = observe::Via::kHttp;
    } else if (r.Path() == "/mcp") {
      via = observe::Via::kMcp;
    } else {
      return;
    }
    // A request with a repeated field was never judged: no run was refused.
    if (why == access::Denial::kRepeatedField) return;
    observe::Refused(observe::Origin{.via = via, .caller = {}, .remote = r.Remote()},
                     why == access::Denial::kForbidden ? observe::RefusalReason::kForbidden
                                                        : observe::RefusalReason::kUnauthorized);
  };
  std::shared_ptr<access::TokenStore> tokens = policy->tokens;
  // TLS when the certificate files are set; OpenSSL is loaded only then.
  auto tlsSettings = tls::SettingsFromEnvironment();
  if (!tlsSettings) log::Fatal(tlsSettings.error());
  std::shared_ptr<tls::ServerContext> tlsContext;
  if (*tlsSettings) {
    auto opened = tls::ServerContext::Open(std::move(**tlsSettings));
    if (!opened) log::Fatal(opened.error());
    tlsContext = std::move(*opened);
  }
  policy->https = tlsContext != nullptr;
  const access::Guard guard(std::move(*policy));

  // The API routes sit behind the guard; the pages hold no secret and stay open, but may not
  // be framed by another site. Only a command run (the run endpoint, a tool call on /mcp)
  // works long enough for a client going away to matter: those handlers start the watch for
  // a gone peer themselves once a command is to run, so no route watches from the start.
  const http::RouteOptions kWatchInHandler{.watchPeer = false};
  http::Router mux;
  mux.Handle(
      "/api/run",
      guard.Wrap([](http::ResponseWriter& w, http::Request& r) { return api::RunHandler(w, r); },
                 Protect::kBrowser),
      kWatchInHandler);
  mux.Handle("/dashboard", access::DenyFraming([](http::ResponseWriter& w, http::Request& r) {
               return api::DashboardHandler(w, r);
             }),
             kWatchInHandler);
  mux.Handle("/dashboard/whitelist",
             access::DenyFraming([](http::ResponseWriter& w, http::Request& r) {
               return api::WhitelistHandler(w, r);
             }),
             kWatchInHandler);
  mux.Handle("/api/whitelist",
             guard.Wrap([](http::ResponseWriter& w,
                           http::Request& r) { return api::WhitelistAPIHandler(w, r); },
                        Protect::kToken),
             kWatchInHandler);
  mux.Handle(
      "/mcp",
      guard.Wrap([](http::ResponseWriter& w, http::Request& r) { return mcp::HTTPHandler(w, r); },
                 Protect::kBrowserAndHost),
      kWatchInHandler);
  // The figures, like the API routes, are for callers with a token when tokens are set.
  mux.Handle("/metrics",
             guard.Wrap([](http::ResponseWriter& w,
                           http::Request& r) { return api::MetricsHandler(w, r); },
                        Protect::kToken),
             kWatchInHandler);

  // Written before the address is known, so it always names 8084.
  log::Print("Starting listen server on 8084...");
  const char* host = std::getenv("Tailscale_Addr");
  const std::string addr = std::string(host != nullptr ? host : "") + ":8084";

  // One event loop (io_context) per core, each run by one thread; the acceptor on the first
  // hands the connections to all of them in turn. A connection stays on its loop, so it
  // needs no strand and wakes no other thread, and while a handler's blocking step (spawning
  // a child, rendering a page) holds one loop the other cores keep serving.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::any_io_executor> executors;
  for (unsigned i = 0; i < threads; ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    executors.push_back(loops.back()->get_executor());
  }
  // Each loop's sockets go through an io_uring where the kernel allows one; where it does
  // not, the loops run on epoll alone, and the log says so. The first loop's ring decides;
  // the others are set up by their own threads as they start, off the way to the first
  // answer (a connection that reaches a loop before its ring is served on epoll).
  auto installRing = [](asio::io_context& loop) {
    std::string why = http::Ring::Install(loop);
    if (!why.empty()) log::Print("HTTP runs on epoll: io_uring cannot be set up (" + why + ")");
    return why.empty();
  };
  const bool rings = installRing(*loops.front());
  asio::io_context& io = *loops.front();
  auto stopAll = [&loops] {
    for (auto& loop : loops) loop->stop();
  };
  http::ServerOptions options;
  options.readTimeout = std::chrono::seconds(10);
  options.writeTimeout = std::chrono::seconds(130);
  options.idleTimeout = std::chrono::seconds(60);
  observe::HttpObserver counter(mux);
  // Two seconds without a connection closing ends a burst.
  heap::Trimmer trimmer(io.get_executor(), std::chrono::seconds(2), [&executors] {
    for (const asio::any_io_executor& loop : executors) {
      asio::post(loop, [] { http::ReleaseCachedReadBuffers(); });
    }
  });
  TrimAfterCloses observer(counter, trimmer);
  options.observer = &observer;
  options.tls = tlsContext;
  http::Server server(io.get_executor(), std::move(mux), options);
  server.SetLoops(executors);
  if (auto listened = server.Listen(addr); !listened) {
    log::Fatal("Server failed to start: " + listened.error());
  }
  if (tlsContext) {
    log::Print(tlsContext->ClientCertificates()
                   ? "TLS on: port 8084 speaks only TLS and requires client certificates"
                   : "TLS on: port 8084 speaks only TLS");
  }
  const bool clientCertificates = tlsContext && tlsContext->ClientCertificates();
  if (!guard.TokensConfigured() && !clientCertificates &&
      IsEveryAddress(host != nullptr ? host : "")) {
    log::Print(
        "Warning: listening on every address with no access tokens: anyone who reaches port 8084 "
        "can run the whitelisted commands (set TARNWICK_TOKENS_FILE, or Tailscale_Addr to a "
        "private address)");
  }
  // A changed tokens file takes effect within two seconds.
  if (tokens)
    asio::co_spawn(io, access::TokenStore::Watch(tokens, std::chrono::seconds(1)), asio::detached);
  // Changed certificate files are used for new handshakes within two seconds.
  if (tlsContext) {
    asio::co_spawn(io, tls::ServerContext::Watch(tlsContext, std::chrono::milliseconds(500)),
                   asio::detached);
  }
  asio::co_spawn(io, server.Serve(), [&stopAll](std::exception_ptr thrown, std::string error) {
    if (thrown) {
      try {
        std::rethrow_exception(thrown);
      } catch (const std::exception& e) {
        error = e.what();
      } catch (...) {
        error = "unknown error";
      }
    }
    if (!error.empty()) log::Fatal("Server failed to start: " + error);
    stopAll();
  });
  // The other loops have no work of their own until a connection arrives.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;
  std::vector<std::thread> others;
  for (unsigned i = 1; i < threads; ++i) {
    keep.push_back(asio::make_work_guard(*loops[i]));
    others.emplace_back([&loop = *loops[i], rings, &installRing] {
      if (rings) installRing(loop);
      loop.run();
    });
  }
  io.run();
  for (std::thread& t : others) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnwick;
  log::SilenceLibraryStreams();

  std::string mode;
  flags::FlagSet flagSet(argc > 0 ? argv[0] : "tarnwick");
  flagSet.String("mode", &mode, "http", "运行模式");
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  flagSet.ParseOrExit(args);

  if (mode == "mcp") {
    log::Print("Agent MCP mode is Starting...");
    mcp::StartMCPLoop(cancel::Context::Background());
    return 0;
  }
  ServeHTTP();
}
