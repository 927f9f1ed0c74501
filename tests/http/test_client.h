#pragma once

// Helpers for tests of HTTP handlers and of the server: an in-process server on an
// ephemeral loopback port, and a blocking raw-socket client that shows the bytes and the
// chunk boundaries of each answer.

#include <array>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "http/server.h"

namespace tarnwick::http::testing {

using namespace std::chrono_literals;

// Runs a Server for `router` on "127.0.0.1:0" on two event loops of its own, each run by a
// thread (as the service does). The destructor stops the loops, joins the threads and drops
// every connection. Construction fails the current test (ADD_FAILURE) if listening fails.
class TestServer {
 public:
  explicit TestServer(Router router, ServerOptions options = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t Port() const { return port_; }

 private:
  std::array<boost::asio::io_context, 2> loops_;
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

// One answer as read off the wire.
struct Response {
  std::string head;  // status line and header fields, up to and including the empty line
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  bool chunked = false;
  std::vector<std::string> chunks;  // the data of each chunk, without the last (empty) one
  std::string body;                 // the whole body (chunks joined)
  bool complete = false;            // false when the connection ended before the body did

  // The first value of `name` (letter case ignored), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
  // head with the Date value replaced by "<date>" so whole headers can be compared.
  std::string HeadWithoutDate() const;
};

// A blocking TCP client on 127.0.0.1 for tests. Every read waits at most `timeout` (a
// generous liveness bound, never a measurement).
class RawClient {
 public:
  explicit RawClient(std::uint16_t port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

  // Sends all of `bytes`; false on failure.
  bool Send(std::string_view bytes);
  void ShutdownWrite();
  // Closes at once; with `reset` the peer sees a connection reset instead of an end.
  void Close(bool reset = false);

  // Reads one answer. `headRequest` says the request was HEAD (no body follows).
  // nullopt when no complete header arrived before the end or the timeout.
  std::optional<Response> ReadResponse(bool headRequest = false,
                                       std::chrono::milliseconds timeout = 10s);
  // Reads until `n` bytes are buffered, returning them (fewer on end or timeout).
  std::string ReadBytes(std::size_t n, std::chrono::milliseconds timeout = 10s);
  // Reads everything until the server closes (or the timeout), returning the bytes.
  std::string ReadToEnd(std::chrono::milliseconds timeout = 10s);
  // True when the server closes the connection (end or reset) within `timeout`; bytes
  // that arrive meanwhile are kept and returned by later reads.
  bool WaitClosed(std::chrono::milliseconds timeout = 10s);
  // True when some byte arrives or the connection ends within `timeout`.
  bool WaitReadable(std::chrono::milliseconds timeout);

 private:
  // Reads once more into buf_; 0 on end, -1 on timeout or error.
  long fillOnce(std::chrono::steady_clock::time_point deadline);
  bool readUntil(std::size_t size, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// A request with "Host: test" for `method` and `target`, HTTP/1.1, with `extraHeaders`
// (each ending in CRLF) and `body` (sent with Content-Length when not empty).
std::string MakeRequest(std::string_view method, std::string_view target,
                        std::string_view extraHeaders = "", std::string_view body = "");

}  // namespace tarnwick::http::testing
