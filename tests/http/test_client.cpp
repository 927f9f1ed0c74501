/*
 * Runs the server under test inside the test process and talks to it over a plain blocking socket.
 * TestServer serves a free loopback port from two event loops, each on its own thread, until its
 * destructor stops and joins them. RawClient gathers what arrives in one buffer through fillOnce,
 * and its read methods cut their results off the front, so bytes past one answer wait for the next
 * read. ReadResponse parses an answer into a Response; MakeRequest builds the text to send.
 */
#include "test_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <utility>

#include "http/ring.h"

namespace tarnwick::http::testing {

using Clock = std::chrono::steady_clock;

TestServer::TestServer(Router router, ServerOptions options) {
  // Both loops read and write through an io_uring as the service's do, unless the run asks
  // for the reactor alone (TARNWICK_TEST_EPOLL set), so the server's tests cover both.
  if (std::getenv("TARNWICK_TEST_EPOLL") == nullptr) {
    for (auto& loop : loops_) {
      // Install returns an empty string on success and otherwise the reason, which is printed once
      // per process; the remaining loops are then left as they are.
      if (std::string why = Ring::Install(loop); !why.empty()) {
        static bool told = false;
        if (!std::exchange(told, true)) std::cerr << "test server on epoll: " << why << "\n";
        break;
      }
    }
  }
  // The acceptor lives on the last loop. The array destroys its loops from the last one, and
  // an accept still pending then holds a socket made for another loop: that loop must still
  // exist when the pending accept is destroyed.
  auto& acceptLoop = loops_.back();
  server_ = std::make_unique<Server>(acceptLoop.get_executor(), std::move(router), options);
  server_->SetLoops({acceptLoop.get_executor(), loops_.front().get_executor()});
  auto listened = server_->Listen("127.0.0.1:0");
  if (!listened) {
    ADD_FAILURE() << "Listen: " << listened.error();
    return;
  }
  port_ = server_->Port();
  // Only queued here: no thread runs the loop until the ones below start, so the setup above is
  // finished before a connection is served.
  boost::asio::co_spawn(acceptLoop, server_->Serve(), boost::asio::detached);
  for (auto& loop : loops_) {
    threads_.emplace_back([&loop] {
      // A loop without the acceptor has no work until a connection comes; it runs until stopped.
      auto keep = boost::asio::make_work_guard(loop);
      loop.run();
    });
  }
}

// Stopping makes run() return even with work pending. The server is destroyed after the join, when
// no loop thread can still use it, and before loops_, which is declared first and so destroyed
// last.
TestServer::~TestServer() {
  for (auto& loop : loops_) loop.stop();
  for (std::thread& t : threads_) t.join();
  server_.reset();
}

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for most negative values, so bytes above 0x7f go through unsigned char
    // first.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> Response::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalFold(key, name)) return value;
  }
  return std::nullopt;
}

std::string Response::HeadWithoutDate() const {
  std::string out = head;
  // The leading line break keeps a field such as "X-Date" from matching; the 8 added below skips
  // that break and "Date: ".
  std::size_t at = out.find("\r\nDate: ");
  if (at != std::string::npos) {
    at += 8;
    std::size_t end = out.find("\r\n", at);
    out.replace(at, end - at, "<date>");
  }
  return out;
}

RawClient::RawClient(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "connect: " << std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() { Close(); }

bool RawClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process. A short send is resumed from the first unsent byte.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawClient::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void RawClient::Close(bool reset) {
  if (fd_ < 0) return;
  if (reset) {
    // Linger on with a time of 0 makes close drop unsent data and send a reset.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(fd_);
  fd_ = -1;
}

long RawClient::fillOnce(Clock::time_point deadline) {
  if (eof_) return 0;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    // The cast truncates to whole milliseconds, so one is added: with 0.4 ms left, poll waits up
    // to 1 ms instead of returning at once.
    int r = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;  // an end or a reset both end the stream
      return 0;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return n;
  }
}

// size counts all buffered bytes, not new ones. On false, the bytes that did arrive stay in buf_.
bool RawClient::readUntil(std::size_t size, Clock::time_point deadline) {
  while (buf_.size() < size) {
    if (fillOnce(deadline) <= 0) return false;
  }
  return true;
}

std::string RawClient::ReadBytes(std::size_t n, std::chrono::milliseconds timeout) {
  readUntil(n, Clock::now() + timeout);
  std::string out = buf_.substr(0, n);
  buf_.erase(0, out.size());
  return out;
}

std::string RawClient::ReadToEnd(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (fillOnce(deadline) > 0) {
  }
  return std::exchange(buf_, std::string());
}

bool RawClient::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  long n;
  while ((n = fillOnce(deadline)) > 0) {
  }
  return n == 0;
}

bool RawClient::WaitReadable(std::chrono::milliseconds timeout) {
  if (!buf_.empty() || eof_) return true;
  return fillOnce(Clock::now() + timeout) >= 0;
}

std::optional<Response> RawClient::ReadResponse(bool headRequest,
                                                std::chrono::milliseconds timeout) {
  // One deadline covers the whole answer, header and body together.
  const auto deadline = Clock::now() + timeout;
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (fillOnce(deadline) <= 0) return std::nullopt;
  }
  Response r;
  r.head = buf_.substr(0, end + 4);
  buf_.erase(0, end + 4);

  std::string_view head = r.head;
  std::size_t lineEnd = head.find("\r\n");
  std::string_view statusLine = head.substr(0, lineEnd);
  // In "HTTP/1.1 200 OK" the code is at offsets 9 to 11; a shorter line leaves status 0.
  if (statusLine.size() >= 12) {
    std::from_chars(statusLine.data() + 9, statusLine.data() + 12, r.status);
  }
  head.remove_prefix(lineEnd + 2);
  while (!head.starts_with("\r\n")) {
    lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    std::size_t colon = line.find(':');
    std::string_view value = line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    head.remove_prefix(lineEnd + 2);
  }

  // These answers end at the header even if it names a Content-Length, so waiting for a body would
  // run into the timeout.
  const bool noBody =
      headRequest || (r.status >= 100 && r.status < 200) || r.status == 204 || r.status == 304;
  if (noBody) {
    r.complete = true;
    return r;
  }
  if (auto te = r.Header("Transfer-Encoding"); te && equalFold(*te, "chunked")) {
    r.chunked = true;
    for (;;) {
      std::size_t nl;
      while ((nl = buf_.find("\r\n")) == std::string::npos) {
        if (fillOnce(deadline) <= 0) return r;
      }
      std::size_t size = 0;
      // The size is hexadecimal, "1a" meaning 26, and parsing stops at the first other character.
      std::from_chars(buf_.data(), buf_.data() + nl, size, 16);
      // Waits for size line, data and both line breaks: "5\r\nhello\r\n" has nl = 1 and needs 1 +
      // 2 + 5 + 2 = 10 bytes. A cut chunk returns with complete false and the earlier chunks kept.
      if (!readUntil(nl + 2 + size + 2, deadline)) return r;
      if (size == 0) {
        buf_.erase(0, nl + 4);
        r.complete = true;
        return r;
      }
      r.chunks.push_back(buf_.substr(nl + 2, size));
      r.body += r.chunks.back();
      buf_.erase(0, nl + 2 + size + 2);
    }
  }
  if (auto cl = r.Header("Content-Length")) {
    std::size_t size = 0;
    std::from_chars(cl->data(), cl->data() + cl->size(), size);
    // body gets whatever arrived, at most size bytes; anything beyond it stays buffered for the
    // next answer.
    r.complete = readUntil(size, deadline);
    r.body = buf_.substr(0, size);
    buf_.erase(0, r.body.size());
    return r;
  }
  // Delimited by the end of the connection.
  while (fillOnce(deadline) > 0) {
  }
  // Without a length, only a seen end shows that the body is whole; after a timeout complete is
  // false.
  r.complete = eof_;
  r.body = std::exchange(buf_, std::string());
  return r;
}

std::string MakeRequest(std::string_view method, std::string_view target,
                        std::string_view extraHeaders, std::string_view body) {
  std::string out;
  // Both strings go in unescaped, so a malformed target reaches the server as the test wrote it.
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: test\r\n");
  out.append(extraHeaders);
  if (!body.empty())
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append("\r\n").append(body);
  return out;
}

}  // namespace tarnwick::http::testing
