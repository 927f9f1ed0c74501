#include "http/read_buffer.h"

#include <cstring>

#include "http/server.h"

namespace tarnwick::http {

namespace {

// A connection's read buffer to begin with; it doubles for a longer head.
constexpr std::size_t kInitialSize = 8 * 1024;
// Read buffers kept for reuse per thread.
constexpr std::size_t kCachedBuffers = 64;

// Idle keep-alive connections hold no read buffer, so a connection takes one for each
// request and gives it back after the answer. Straight through the allocator, that free of
// 8 KiB let malloc trim the heap and grow it again for the next request: a brk or madvise,
// a TLB shoot-down on every core and fresh zeroed pages, per request. Each loop runs on one
// thread, so a small per-thread cache of buffers needs no lock; its bound keeps what an idle
// server holds small.
thread_local std::vector<std::vector<char>> cachedBuffers;

}  // namespace

void ReleaseCachedReadBuffers() { std::vector<std::vector<char>>().swap(cachedBuffers); }

std::span<char> ReadBuffer::Room() {
  if (rpos_ == wpos_) rpos_ = wpos_ = 0;
  if (buf_.empty()) {
    if (cachedBuffers.empty()) {
      buf_.resize(kInitialSize);
    } else {
      buf_ = std::move(cachedBuffers.back());
      cachedBuffers.pop_back();
    }
  } else if (wpos_ == buf_.size()) {
    if (rpos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + rpos_, wpos_ - rpos_);
      wpos_ -= rpos_;
      rpos_ = 0;
    } else {
      buf_.resize(buf_.size() * 2);
    }
  }
  return {buf_.data() + wpos_, buf_.size() - wpos_};
}

void ReadBuffer::Append(char c) {
  Room()[0] = c;
  ++wpos_;
}

void ReadBuffer::Release() {
  if (buf_.size() == kInitialSize && cachedBuffers.size() < kCachedBuffers) {
    cachedBuffers.push_back(std::move(buf_));
  }
  std::vector<char>().swap(buf_);
  rpos_ = wpos_ = 0;
}

}  // namespace tarnwick::http
