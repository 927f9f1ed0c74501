#pragma once

// An Exchange in memory, for calling a handler directly: the request is given up front (its
// body arrives through ReadSome in the pieces given), and the answer is recorded as the
// handler writes it, with what it flushed piece by piece. No socket, no framing: what a
// handler decides is seen as it decided it (the status it set, its fields, its bytes).
//
//   RecordingExchange ex("GET", "/api/whitelist");
//   ex.Run(handler);
//   EXPECT_EQ(ex.Status(), 200);
//
// Threading: one test thread; Run drives the handler on an io_context of its own to its
// end. Lifetime: the views the handler gets are valid while the exchange lives.

#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/exchange.h"
#include "http/request_head.h"

namespace tarnwick::testing {

class RecordingExchange final : public http::Exchange {
 public:
  struct Spec {
    std::string method = "GET";
    std::string target = "/";
    int version = 11;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
    std::vector<std::string> body;  // the pieces ReadSome returns, in order
    // When set, ReadSome fails with this text after the pieces of `body`.
    std::optional<std::string> bodyError;
    std::string remote = "127.0.0.1:40000";
    std::string caller;  // the name a TLS client certificate would give
  };

  explicit RecordingExchange(Spec spec);
  // A request without fields or body.
  RecordingExchange(std::string method, std::string target)
      : RecordingExchange(specOf(std::move(method), std::move(target))) {}
  RecordingExchange(const RecordingExchange&) = delete;
  RecordingExchange& operator=(const RecordingExchange&) = delete;

  // Calls `handler` and runs it to its end; the request's context is cancelled afterwards,
  // as the server does. An exception the handler throws is passed on.
  void Run(const http::Handler& handler);

  // The status the handler set, 200 once it wrote without one, 0 for neither.
  int Status() const { return status_; }
  // The last value set for `name` (letter case ignored), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
  // The body bytes written, all of them.
  const std::string& Body() const { return body_; }
  // The bytes each Flush (and each piece of FlushEach) sent, in order; what was written
  // after the last flush is not among them.
  const std::vector<std::string>& Flushes() const { return flushes_; }
  // Whether the handler asked to watch for the client going away.
  bool WatchedPeer() const { return watchedPeer_; }
  // Whether the handler read the body to its end.
  bool BodyRead() const { return next_ >= spec_.body.size() && ended_; }

  // Exchange
  void WatchPeer() override { watchedPeer_ = true; }
  boost::asio::awaitable<std::expected<std::string_view, std::string>> ReadSome() override;
  void SetHeader(std::string_view name, std::string_view value) override;
  void WriteHeader(int status) override;
  boost::asio::awaitable<bool> Write(std::string_view data) override;
  boost::asio::awaitable<bool> Flush() override;
  boost::asio::awaitable<bool> FlushEach(std::span<const std::string_view> pieces) override;

 private:
  static Spec specOf(std::string method, std::string target) {
    Spec spec;
    spec.method = std::move(method);
    spec.target = std::move(target);
    return spec;
  }

  Spec spec_;
  std::vector<http::HeaderField> fields_;
  std::string pathStore_;
  std::vector<std::pair<std::string, std::string>> answerFields_;
  int status_ = 0;
  bool headerSent_ = false, watchedPeer_ = false, ended_ = false;
  std::size_t next_ = 0;
  std::string body_, unflushed_;
  std::vector<std::string> flushes_;
};

}  // namespace tarnwick::testing
