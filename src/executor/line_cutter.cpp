/*
 * Splits the fed bytes at line feeds, copying into the partial buffer only what a chunk leaves
 * unfinished. Each cut moves the chunk view past its line feed and puts any kept bytes in front of
 * the line. The too-long failure is sticky, so Next() and Finish() both test it first.
 */
#include "executor/line_cutter.h"

#include <algorithm>

#include "executor/executor.h"

namespace tarnwick::executor {

namespace {

std::string DropFinalCR(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

LineCutter::LineCutter() { partial_.reserve(kInitialBuffer); }

void LineCutter::Feed(std::string_view chunk) { chunk_ = chunk; }

void LineCutter::keep(std::string_view bytes) {
  std::size_t need = partial_.size() + bytes.size();
  if (need > partial_.capacity()) {
    // With a capacity of 4096 and 5000 bytes needed this gives 8192. Clipping at kMaxBuffer still
    // leaves room, since Next() lets through at most kMaxLine bytes, one fewer.
    std::size_t grown = std::max<std::size_t>(partial_.capacity(), kInitialBuffer);
    while (grown < need) grown *= 2;
    partial_.reserve(std::min(grown, kMaxBuffer));
  }
  partial_.append(bytes);
}

LineCutter::Result LineCutter::Next() {
  if (failed_) return std::unexpected(std::string(kErrLineTooLong));
  if (chunk_.empty()) return std::nullopt;
  std::size_t end = chunk_.find('\n');
  // A carriage return before the line feed counts towards the limit too.
  std::size_t length = partial_.size() + (end == std::string_view::npos ? chunk_.size() : end);
  // Without a line feed the line is already too long once it reaches kMaxLine + 1 bytes,
  // whatever follows; checking here keeps the buffer within kMaxBuffer.
  if (length > kMaxLine) {
    failed_ = true;
    partial_ = std::string();
    chunk_ = {};
    return std::unexpected(std::string(kErrLineTooLong));
  }
  if (end == std::string_view::npos) {
    keep(chunk_);
    chunk_ = {};
    return std::nullopt;
  }
  std::string line;
  if (partial_.empty()) {
    line.assign(chunk_.substr(0, end));
  } else {
    line.reserve(length);
    line.append(partial_).append(chunk_.substr(0, end));
    partial_.clear();
  }
  chunk_.remove_prefix(end + 1);
  return DropFinalCR(std::move(line));
}

LineCutter::Result LineCutter::Finish() {
  if (failed_) return std::unexpected(std::string(kErrLineTooLong));
  if (partial_.empty()) return std::nullopt;
  std::string last = std::move(partial_);
  // A moved-from string has unspecified contents; emptying it makes a second Finish() yield
  // nullopt.
  partial_ = std::string();
  return DropFinalCR(std::move(last));
}

}  // namespace tarnwick::executor
