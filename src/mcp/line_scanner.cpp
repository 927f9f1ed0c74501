#include "mcp/line_scanner.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarnwick::mcp {

namespace {

std::string_view DropCR(const char* begin, std::size_t size) {
  if (size > 0 && begin[size - 1] == '\r') --size;
  return {begin, size};
}

}  // namespace

LineScanner::LineScanner(int fd, int stopFd)
    : fd_(fd), stopFd_(stopFd), buf_(new char[kBufferSize]) {}

LineScanner::Status LineScanner::Next(std::string_view* line) {
  *line = {};
  if (skipping_) {
    if (!skipRestOfLine()) return Status::kEnd;
  }
  for (;;) {
    const char* base = buf_.get();
    if (const void* lf = std::memchr(base + scanned_, '\n', end_ - scanned_)) {
      const std::size_t at = static_cast<const char*>(lf) - base;
      *line = DropCR(base + start_, at - start_);
      start_ = scanned_ = at + 1;
      return Status::kLine;
    }
    scanned_ = end_;
    if (atEnd_) {
      if (start_ == end_) return Status::kEnd;
      *line = DropCR(base + start_, end_ - start_);
      start_ = scanned_ = end_;
      return Status::kLine;
    }
    if (end_ - start_ == kBufferSize) {
      // The buffer holds one unfinished line: drop it and skip its remainder on the
      // next call, so the caller can answer it before more input is read.
      start_ = scanned_ = end_ = 0;
      skipping_ = true;
      return Status::kTooLong;
    }
    if (!fill()) atEnd_ = true;
  }
}

bool LineScanner::LineBuffered() {
  if (skipping_) return false;
  if (atEnd_) return start_ != end_;
  const char* base = buf_.get();
  if (const void* lf = std::memchr(base + scanned_, '\n', end_ - scanned_)) {
    // The bytes before the line feed hold none, so Next() starts its search right at it.
    scanned_ = static_cast<const char*>(lf) - base;
    return true;
  }
  scanned_ = end_;
  return false;
}

bool LineScanner::fill() {
  if (start_ > 0) {
    // Only an unfinished line is left; move it to the front to make room behind it.
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    scanned_ -= start_;
    start_ = 0;
  }
  for (;;) {
    if (stopFd_ >= 0) {
      // A regular file always polls readable, so this never stands in the way of reading.
      pollfd fds[2] = {{.fd = fd_, .events = POLLIN, .revents = 0},
                       {.fd = stopFd_, .events = POLLIN, .revents = 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (fds[1].revents != 0) return false;
    }
    const ssize_t n = ::read(fd_, buf_.get() + end_, kBufferSize - end_);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

bool LineScanner::skipRestOfLine() {
  for (;;) {
    if (const void* lf = std::memchr(buf_.get() + start_, '\n', end_ - start_)) {
      start_ = scanned_ = static_cast<const char*>(lf) - buf_.get() + 1;
      skipping_ = false;
      return true;
    }
    start_ = scanned_ = end_ = 0;
    if (atEnd_ || !fill()) {
      atEnd_ = true;
      return false;
    }
  }
}

}  // namespace tarnwick::mcp
