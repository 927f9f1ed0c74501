#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace tarnwick::mcp {

// Cuts the bytes of one file descriptor into lines for the MCP loop.
//
// One buffer of kBufferSize bytes is allocated by the constructor and never grows. A line
// ends at a line feed; one carriage return directly before the line feed is dropped too;
// a last line without a line feed is delivered at end of input (with a final carriage
// return dropped the same way). A line may hold at most kBufferSize - 1 bytes before its
// line feed. A longer one is reported once as kTooLong; its bytes up to and including its
// line feed are then read and thrown away without being held, and scanning goes on with
// the following line.
//
// The scanner does not own the descriptor. Not thread-safe: one thread calls Next().
class LineScanner {
 public:
  static constexpr std::size_t kBufferSize = 1 << 20;

  enum class Status {
    kLine,     // *line holds the next line, valid until the next call
    kTooLong,  // a line did not fit into the buffer; *line is empty
    kEnd,      // end of input or a read error; every later call returns kEnd too
  };

  // With a `stopFd`, input ends as soon as that descriptor turns readable, also while a
  // read would wait.
  explicit LineScanner(int fd, int stopFd = -1);
  LineScanner(const LineScanner&) = delete;
  LineScanner& operator=(const LineScanner&) = delete;

  Status Next(std::string_view* line);

  // Whether the next Next() returns a line without reading: a whole line (or the last one
  // at the end of input) is already in the buffer. A caller that answers lines in batches
  // sends what it holds when this turns false, before Next() may wait for input.
  bool LineBuffered();

 private:
  // Reads more bytes behind end_; false at end of input or on a read error.
  bool fill();
  // Throws away bytes up to and including the next line feed; false when the input ended
  // first.
  bool skipRestOfLine();

  int fd_;
  int stopFd_;
  std::unique_ptr<char[]> buf_;
  std::size_t start_ = 0;    // first byte of the line being scanned
  std::size_t scanned_ = 0;  // bytes before this hold no line feed
  std::size_t end_ = 0;      // end of the bytes read
  bool atEnd_ = false;
  bool skipping_ = false;
};

}  // namespace tarnwick::mcp
