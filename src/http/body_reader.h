#pragma once

// The body of one request as it arrives: Content-Length counted down, or chunked framing
// decoded (chunked.h). No I/O and no copy: each step's data points into the bytes given.
//
//   BodyReader body(maxTrailerBytes);
//   body.Start(head.framing, head.contentLength);
//   for (;;) {
//     BodyStep s = body.Next(received);   // the bytes not consumed yet
//     drop s.consumed bytes from received;
//     kData: s.data is body; kNeedMore: read more bytes; kDone: the body ended (what is left
//     belongs to the next request); kRefused: s.why says why it cannot be read.
//   }
//
// Threading: one body at a time, on one thread; not thread-safe.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/chunked.h"
#include "http/request_head.h"

namespace tarnwick::http {

struct BodyStep {
  enum Status { kData, kNeedMore, kDone, kRefused };
  Status status = kNeedMore;
  std::size_t consumed = 0;  // bytes of the input used, the data included
  std::string_view data;     // with kData: never empty
  std::string_view why;      // with kRefused: the fixed text a read fails with
};

class BodyReader {
 public:
  static constexpr std::string_view kMalformedChunk = "malformed chunked encoding";

  // `maxTrailerBytes` bounds a chunked body's trailer section.
  explicit BodyReader(std::size_t maxTrailerBytes) : chunks_(maxTrailerBytes) {}

  // Starts the body of a request framed as `framing` (with kLength, of `length` bytes).
  void Start(BodyFraming framing, std::uint64_t length);

  // The next step over `bytes`. Once it has said kDone or kRefused it says so again.
  BodyStep Next(std::string_view bytes);

  // Whether the body has ended (a request without one has ended from the start).
  bool Done() const { return done_; }

 private:
  BodyFraming framing_ = BodyFraming::kNone;
  std::uint64_t remaining_ = 0;
  bool done_ = true, refused_ = false;
  ChunkedDecoder chunks_;
};

}  // namespace tarnwick::http
