// Raw HTTP request bytes through the server's own connection code, with the service's
// four routes.
//
// One server runs for the whole fuzzing session on an ephemeral loopback port, on two
// threads as in the service. Each input is sent on a fresh loopback connection, which is
// then half-closed; the target reads until the server closes. The run endpoint serves a
// table with the service's aliases and patterns but executables under a directory that
// does not exist, so a run goes through decoding, building and the runner without running
// anything. Checked: the server closes the connection (within a generous bound), whatever
// it sends starts with an HTTP/1.1 status line, and no execution slot is still held once
// it has closed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/handler.h"
#include "config/whitelist.h"
#include "executor/executor.h"
#include "fuzz_util.h"
#include "http/server.h"
#include "log/log.h"

namespace {

namespace asio = boost::asio;
namespace http = tarnwick::http;
namespace api = tarnwick::api;
namespace config = tarnwick::config;
using namespace std::chrono_literals;

void Check(bool ok, const char* what) { tarnwick::fuzz::Check(ok, "fuzz_http_session", what); }

const config::CommandTable kTable = {
    {"sys_disk", {.Path = "/nonexistent/tarnwick-fuzz/df", .FixedArgs = {"-h"}}},
    {"ls_all", {.Path = "/nonexistent/tarnwick-fuzz/ls", .FixedArgs = {"-la"}}},
    {"ping",
     {.Path = "/nonexistent/tarnwick-fuzz/ping",
      .FixedArgs = {"-c", "4"},
      .AllowArgs = true,
      .ArgPattern = "^[a-zA-Z0-9.-]+$"}},
};

const std::string kTemplates = TARNWICK_SOURCE_DIR "/templates/";

// The server and its two threads; stopped and joined when the fuzzer exits normally.
class Service {
 public:
  Service() {
    http::Router mux;
    mux.Handle("/api/run", [](http::ResponseWriter& w, http::Request& r) {
      return api::RunHandler(w, r, kTable);
    });
    mux.Handle("/dashboard", [](http::ResponseWriter& w, http::Request& r) {
      return api::DashboardHandler(w, r, kTemplates);
    });
    mux.Handle("/dashboard/whitelist", [](http::ResponseWriter& w, http::Request& r) {
      return api::WhitelistHandler(w, r, kTable, kTemplates);
    });
    mux.Handle("/api/whitelist", [](http::ResponseWriter& w, http::Request& r) {
      return api::WhitelistAPIHandler(w, r, kTable);
    });
    http::ServerOptions options;
    // Every input ends with the client's half-close, so no deadline should ever matter;
    // short ones keep a wrong wait from looking like a hang of the fuzzer.
    options.readTimeout = 3s;
    options.idleTimeout = 3s;
    options.writeTimeout = 10s;
    server_ = std::make_unique<http::Server>(io_.get_executor(), std::move(mux), options);
    Check(server_->Listen("127.0.0.1:0").has_value(), "cannot listen on loopback");
    port_ = server_->Port();
    asio::co_spawn(io_, server_->Serve(), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Service() {
    io_.stop();
    for (std::thread& t : threads_) t.join();
    server_.reset();
  }
  std::uint16_t Port() const { return port_; }

 private:
  asio::io_context io_{2};
  std::unique_ptr<http::Server> server_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

// Sends `bytes`, half-closes, and returns everything until the server closes.
std::string Exchange(std::uint16_t port, std::string_view bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Check(fd >= 0, "socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "fuzz_http_session: connect: %s\n", std::strerror(errno));
    Check(false, "connect failed");
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close early, e.g. after a 400
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    Check(left.count() > 0, "the server did not close the connection");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;  // end, or a reset after an aborted answer
    got.append(buf, static_cast<std::size_t>(n));
  }
  // The server has closed its side. A reset instead of an orderly close leaves this side
  // no TIME_WAIT: at several hundred inputs a second those would use up the loopback
  // ports within a minute (the client sent the first FIN, so it would be the one waiting).
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The server's and the pages' diagnostics would drown the fuzzer's output.
  tarnwick::log::SilenceLibraryStreams();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static Service service;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string answer = Exchange(service.Port(), input);
  Check(answer.empty() || answer.starts_with("HTTP/1.1 "),
        "the server sent something other than a status line first");
  Check(tarnwick::executor::globalLimiter.InUse() == 0,
        "an execution slot is still held after the connection closed");
  return 0;
}
