#include "http/server.h"

#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/idle.h"
#include "http/listen_address.h"
#include "http/session.h"
#include "log/log.h"

namespace tarnwick::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

void SetCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// The peer of a connected socket as "a.b.c.d:port" or "[v6]:port"; an IPv4-mapped IPv6
// address (an IPv4 client of a dual-stack socket) is shown as the IPv4 address it carries.
std::string FormatPeer(const tcp::socket& sock) {
  error_code ec;
  tcp::endpoint ep = sock.remote_endpoint(ec);
  if (ec) return {};
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string out = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  out += ':';
  out += std::to_string(ep.port());
  return out;
}

// A strand over the io_context's own executor type is small enough for any_io_executor to
// hold without allocating, which matters since executors are copied for every operation.
asio::any_io_executor ConnectionStrand(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) {
    return asio::make_strand(*io);
  }
  return asio::make_strand(executor);
}

bool IsTemporaryAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// The endpoint to bind for `addr` (a numeric address, or a name resolved, preferring an
// IPv4 address); an empty host is every IPv6 address, dual-stack. Fails with why.
std::expected<tcp::endpoint, std::string> Endpoint(const ListenAddress& addr,
                                                   const asio::any_io_executor& executor) {
  if (addr.host.empty()) return tcp::endpoint(tcp::v6(), addr.portNumber);
  error_code ec;
  asio::ip::address ip = asio::ip::make_address(std::string(addr.host), ec);
  if (!ec) return tcp::endpoint(ip, addr.portNumber);
  tcp::resolver resolver(executor);
  auto results = resolver.resolve(std::string(addr.host), std::string(addr.port),
                                  tcp::resolver::numeric_service, ec);
  if (ec || results.empty())
    return std::unexpected("lookup " + std::string(addr.host) + ": no such host");
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) return r.endpoint();
  }
  return results.begin()->endpoint();
}

// Opens, binds and listens `acceptor` on `endpoint`; dual-stack when `dualStack`, falling
// back to every IPv4 address on a machine without IPv6. Fails with why.
std::expected<void, std::string> Bind(tcp::acceptor& acceptor, tcp::endpoint endpoint,
                                      bool dualStack) {
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec && dualStack) {
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
    dualStack = false;
    ec.clear();
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return std::unexpected("socket: " + ec.message());
  SetCloseOnExec(acceptor.native_handle());
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    return std::unexpected("bind: " + ec.message());
  }
  return {};
}

}  // namespace

struct Server::Impl {
  Impl(asio::any_io_executor ex, std::shared_ptr<const ServerConfig> c)
      : executor(ex), config(std::move(c)), acceptor(ex), backoffTimer(ex) {}
  asio::any_io_executor executor;
  std::shared_ptr<const ServerConfig> config;
  tcp::acceptor acceptor;
  asio::steady_timer backoffTimer;
  std::string address;
  std::vector<asio::any_io_executor> loops;
  std::size_t nextLoop = 0;
};

Server::Server(asio::any_io_executor executor, Router router, ServerOptions options)
    : impl_(std::make_shared<Impl>(executor, std::make_shared<const ServerConfig>(ServerConfig{
                                                 std::move(router), std::move(options)}))) {
  PrepareParking(executor);
}

Server::~Server() = default;

std::expected<void, std::string> Server::Listen(std::string_view addr) {
  auto parsed = ParseListenAddress(addr);
  if (!parsed) return std::unexpected(parsed.error());
  const std::string prefix = "listen tcp " + std::string(addr) + ": ";
  auto endpoint = Endpoint(*parsed, impl_->executor);
  if (!endpoint) return std::unexpected(prefix + endpoint.error());
  auto bound = Bind(impl_->acceptor, *endpoint, parsed->host.empty());
  if (!bound) return std::unexpected(prefix + bound.error());
  impl_->address = std::string(addr);
  return {};
}

void Server::SetLoops(std::vector<asio::any_io_executor> loops) {
  for (const asio::any_io_executor& loop : loops) PrepareParking(loop);
  impl_->loops = std::move(loops);
}

std::uint16_t Server::Port() const {
  error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

asio::awaitable<std::string> Server::Serve() {
  std::shared_ptr<Impl> impl = impl_;
  const ServerOptions& opts = impl->config->options;
  Clock::duration backoff{0};
  for (;;) {
    // Round-robin rather than SO_REUSEPORT with an acceptor per loop: a port shared that way
    // could also be bound by a second copy of the service, which would silently take half
    // of the connections.
    asio::any_io_executor home = impl->loops.empty()
                                     ? ConnectionStrand(impl->executor)
                                     : impl->loops[impl->nextLoop++ % impl->loops.size()];
    auto [ec, socket] = co_await impl->acceptor.async_accept(home, kUseTuple);
    if (ec) {
      if (!IsTemporaryAcceptError(ec)) {
        co_return "accept tcp " + impl->address + ": " + ec.message();
      }
      backoff = backoff == Clock::duration{0} ? opts.acceptBackoffMin
                                              : std::min(backoff * 2, opts.acceptBackoffMax);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(backoff).count();
      log::Print("http: Accept error: " + ec.message() + "; retrying in " + std::to_string(ms) +
                 "ms");
      impl->backoffTimer.expires_after(backoff);
      co_await impl->backoffTimer.async_wait(kUseTuple);
      continue;
    }
    backoff = Clock::duration{0};
    SetCloseOnExec(socket.native_handle());
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Writes are tried directly first (see Stream::Send); asynchronous operations work the
    // same in this mode.
    socket.non_blocking(true, ignored);
    Connection connection{impl->config, FormatPeer(socket), nullptr,
                          OpenCount::Open(opts.observer)};
    SpawnSession(std::move(socket), std::move(connection), Clock::now());
  }
}

}  // namespace tarnwick::http
