#include "http/server.h"

#include <boost/asio/ip/tcp.hpp>

namespace tarnwick::http {

namespace asio = boost::asio;

namespace detail {
class Connection {};
}  // namespace detail

std::optional<std::string_view> Request::Header(std::string_view) const { return std::nullopt; }

asio::awaitable<std::expected<std::string_view, std::string>> Request::ReadSome() {
  co_return std::string_view();
}

void ResponseWriter::SetHeader(std::string_view, std::string_view) {}
void ResponseWriter::WriteHeader(int) {}
asio::awaitable<bool> ResponseWriter::Write(std::string_view) { co_return false; }
asio::awaitable<bool> ResponseWriter::Flush() { co_return false; }

void Router::Handle(std::string path, Handler handler) {
  routes_.insert_or_assign(std::move(path), std::move(handler));
}

const Handler* Router::Find(std::string_view path) const {
  auto it = routes_.find(path);
  return it == routes_.end() ? nullptr : &it->second;
}

struct Server::Impl {};

Server::Server(asio::any_io_executor, Router, ServerOptions) : impl_(std::make_shared<Impl>()) {}
Server::~Server() = default;
std::expected<void, std::string> Server::Listen(std::string_view) {
  return std::unexpected("not implemented");
}
std::uint16_t Server::Port() const { return 0; }
asio::awaitable<std::string> Server::Serve() { co_return "not implemented"; }

}  // namespace tarnwick::http
