#pragma once

// Test helpers: feed bytes into a descriptor from a thread of their own and collect what
// comes out of another, so the code under test sees real pipes with partial reads.

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>

namespace tarnwick::mcp::testing {

// Owns one descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

inline std::pair<Fd, Fd> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  return {Fd(fds[0]), Fd(fds[1])};
}

// Writes `bytes` into a pipe in chunks of at most `chunk` bytes and then closes it; the
// reading end is `fd()`. The writer thread is joined on destruction.
class Feeder {
 public:
  explicit Feeder(std::string bytes, std::size_t chunk = 65536) {
    auto [r, w] = MakePipe();
    read_ = std::move(r);
    writer_ = std::jthread([bytes = std::move(bytes), chunk, w = std::move(w)]() mutable {
      std::size_t off = 0;
      while (off < bytes.size()) {
        const std::size_t n = std::min(chunk, bytes.size() - off);
        const ssize_t k = ::write(w.get(), bytes.data() + off, n);
        if (k <= 0) break;
        off += static_cast<std::size_t>(k);
      }
    });
  }
  int fd() const { return read_.get(); }
  // Closes the reading end; a writer blocked on a full pipe then fails and ends.
  void closeReader() { read_.reset(); }
  ~Feeder() {
    read_.reset();
    writer_ = {};
  }

 private:
  Fd read_;
  std::jthread writer_;
};

// Collects everything written into a pipe until its writing end `fd()` is closed and
// every copy of it is gone. Take() closes the writing end and returns the bytes.
class Collector {
 public:
  Collector() {
    auto [r, w] = MakePipe();
    write_ = std::move(w);
    reader_ = std::jthread([this, r = std::move(r)] {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::read(r.get(), buf, sizeof buf);
        if (n <= 0) break;
        bytes_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  int fd() const { return write_.get(); }
  std::string Take() {
    write_.reset();
    if (reader_.joinable()) reader_.join();
    return std::move(bytes_);
  }
  ~Collector() { Take(); }

 private:
  Fd write_;
  std::string bytes_;
  std::jthread reader_;
};

}  // namespace tarnwick::mcp::testing
