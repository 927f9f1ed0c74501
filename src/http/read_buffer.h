#pragma once

// The bytes a connection has read and not yet used. Kept across requests, so pipelined
// requests are never lost; holds no storage while the connection waits with nothing
// buffered. Storage comes from a small per-thread cache (see the .cpp for why).
//
// Threading: one connection's, on its loop or strand; not thread-safe. The cache is per
// thread: a buffer is taken and given back on the thread of the connection's loop.
// Lifetime: a view from Unread stays valid until the next Room, Append or Release.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace tarnwick::http {

class ReadBuffer {
 public:
  ReadBuffer() = default;
  ~ReadBuffer() { Release(); }
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  // The bytes read and not used yet.
  std::string_view Unread() const { return {buf_.data() + rpos_, wpos_ - rpos_}; }
  std::size_t Buffered() const { return wpos_ - rpos_; }
  // Whether it holds storage (a connection that holds none waits before taking one).
  bool HasStorage() const { return !buf_.empty(); }
  void Consume(std::size_t n) { rpos_ += n; }
  void ConsumeAll() { rpos_ = wpos_; }

  // Room for at least one more byte (taking storage, moving the unread bytes to the front
  // or growing as needed); Filled(n) then adds the n bytes written there.
  std::span<char> Room();
  void Filled(std::size_t n) { wpos_ += n; }
  void Append(char c);

  // Gives the storage back to the thread's cache (or frees it). Unread bytes are lost.
  void Release();

 private:
  std::vector<char> buf_;
  std::size_t rpos_ = 0, wpos_ = 0;
};

}  // namespace tarnwick::http
