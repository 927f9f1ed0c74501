/*
 * Runs a handler against a request held in memory and keeps its answer. The constructor derives
 * the request facts from the spec, Run drives the coroutine to its end, and the overrides record
 * what it does in members that the accessors read later. Write adds bytes to the whole body and to
 * the unflushed part; Flush turns that part into one recorded piece and freezes the fields.
 */
#include "support/recording_exchange.h"

#include <boost/asio/co_spawn.hpp>
#include <exception>

#include "http/target.h"

namespace tarnwick::testing {

namespace asio = boost::asio;

RecordingExchange::RecordingExchange(Spec spec) : spec_(std::move(spec)) {
  for (const auto& [name, value] : spec_.headers) fields_.push_back({name, value});
  http::RequestFacts& request = facts();
  request.method = spec_.method;
  request.target = spec_.target;
  request.version = spec_.version;
  request.fields = fields_;
  request.remote = spec_.remote;
  const http::TargetResolution target = http::ResolveTarget(spec_.method, spec_.target, pathStore_);
  request.path = target.path;
  request.query = target.query;
  caller() = spec_.caller;
}

void RecordingExchange::Run(const http::Handler& handler) {
  context() = cancel::Context::Background().WithCancel();
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, handler(Writer(), Req()), [&failure](std::exception_ptr e) { failure = e; });
  io.run();
  // Cancelled before the rethrow, so the context ends for a failed handler too.
  context().Cancel();
  if (failure) std::rethrow_exception(failure);
}

std::optional<std::string> RecordingExchange::Header(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [n, v] : answerFields_) {
    // No early exit: SetHeader appends, so a repeated name yields its latest value.
    if (http::EqualFold(n, name)) found = v;
  }
  return found;
}

asio::awaitable<std::expected<std::string_view, std::string>> RecordingExchange::ReadSome() {
  // Pieces "ab" and "c" take two calls; the third returns an empty view and sets ended_. After
  // bodyError ended_ stays false, and so does BodyRead().
  if (next_ < spec_.body.size()) co_return std::string_view(spec_.body[next_++]);
  if (spec_.bodyError) co_return std::unexpected(*spec_.bodyError);
  ended_ = true;
  co_return std::string_view();
}

void RecordingExchange::SetHeader(std::string_view name, std::string_view value) {
  if (!headerSent_) answerFields_.emplace_back(name, value);
}

void RecordingExchange::WriteHeader(int status) {
  // The first status wins, including the 200 that an earlier Write or Flush implied.
  if (status_ == 0 && !headerSent_) status_ = status;
}

asio::awaitable<bool> RecordingExchange::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  body_ += data;
  unflushed_ += data;
  co_return true;
}

asio::awaitable<bool> RecordingExchange::Flush() {
  if (status_ == 0) status_ = 200;
  headerSent_ = true;
  // A flush with nothing pending still sends the header but records no empty piece.
  if (!unflushed_.empty()) flushes_.push_back(std::exchange(unflushed_, {}));
  co_return true;
}

asio::awaitable<bool> RecordingExchange::FlushEach(std::span<const std::string_view> pieces) {
  for (std::string_view piece : pieces) {
    co_await Write(piece);
    co_await Flush();
  }
  co_return true;
}

}  // namespace tarnwick::testing
