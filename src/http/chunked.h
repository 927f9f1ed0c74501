#pragma once

// The chunked transfer coding of a request body (RFC 9112 section 7.1) as a state machine
// fed the bytes as they arrive, in pieces of any size. No I/O and no copy of chunk data:
// the data it returns points into the piece it was given.
//
//   ChunkedDecoder dec(maxTrailerBytes);
//   for (;;) {
//     ChunkStep s = dec.Feed(piece);
//     piece.remove_prefix(s.consumed);
//     kData: s.data is body; kNeedMore: the piece is used up, get the next one;
//     kDone: the body ended (what is left of the piece belongs to the next request);
//     kMalformed: the body cannot be read.
//   }

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::http {

struct ChunkStep {
  enum Status { kNeedMore, kData, kDone, kMalformed };
  Status status = kNeedMore;
  std::size_t consumed = 0;  // bytes of the piece used, the data included
  std::string_view data;     // with kData: never empty
};

class ChunkedDecoder {
 public:
  // Longest chunk-size line and trailer line, CR included, LF not.
  static constexpr std::size_t kMaxLine = 4096;

  // `maxTrailerBytes` bounds the trailer section, line ends included.
  explicit ChunkedDecoder(std::size_t maxTrailerBytes) : maxTrailer_(maxTrailerBytes) {}

  // Consumes framing up to the next chunk data, the end of the body, or the end of
  // `piece`. Once it has said kDone or kMalformed it says so again.
  ChunkStep Feed(std::string_view piece);

  // Starts a new body.
  void Reset();

 private:
  enum class State { kSize, kData, kDataCr, kDataLf, kTrailer, kDone, kMalformed };
  bool endSizeLine();
  bool endTrailerLine();

  std::size_t maxTrailer_;
  State state_ = State::kSize;
  std::string line_;        // the line being received (kSize, kTrailer), CR included
  std::uint64_t left_ = 0;  // data bytes left in the current chunk
  std::size_t trailerBytes_ = 0;
};

}  // namespace tarnwick::http
