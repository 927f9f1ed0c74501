#include "http/chunked.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "http/request_head.h"

namespace tarnwick::http {

void ChunkedDecoder::Reset() {
  state_ = State::kSize;
  line_.clear();
  left_ = 0;
  trailerBytes_ = 0;
}

// chunk-size [ chunk-ext ] CRLF (RFC 9112 section 7.1). Extensions are ignored, as
// section 7.1.1 requires of a recipient that does not know them. A bare LF ends the line
// as well (section 2.2); a CR anywhere but before the LF is refused.
bool ChunkedDecoder::endSizeLine() {
  std::string_view line = line_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find('\r') != std::string_view::npos) return false;
  std::string_view size = TrimSpace(line.substr(0, line.find(';')));
  // 15 hex digits stay below 2^60: a length that cannot overflow any sum made of it.
  if (size.empty() || size.size() > 15) return false;
  std::uint64_t n = 0;
  auto r = std::from_chars(size.data(), size.data() + size.size(), n, 16);
  if (r.ec != std::errc() || r.ptr != size.data() + size.size()) return false;
  left_ = n;
  // The last chunk (size 0) is followed by the trailer section (section 7.1.2).
  state_ = n == 0 ? State::kTrailer : State::kData;
  return true;
}

// trailer-section = *( field-line CRLF ), then CRLF (RFC 9112 section 7.1). Trailer
// fields are read past, never merged into the header (RFC 9110 section 6.5.1 allows
// dropping them), and bounded like a header.
bool ChunkedDecoder::endTrailerLine() {
  trailerBytes_ += line_.size() + 1;
  std::string_view line = line_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find('\r') != std::string_view::npos) return false;
  if (trailerBytes_ > maxTrailer_) return false;
  if (line.empty()) state_ = State::kDone;
  return true;
}

ChunkStep ChunkedDecoder::Feed(std::string_view piece) {
  std::size_t pos = 0;
  auto malformed = [&] {
    state_ = State::kMalformed;
    line_.clear();
    return ChunkStep{ChunkStep::kMalformed, pos, {}};
  };
  for (;;) {
    switch (state_) {
      case State::kSize:
      case State::kTrailer: {
        if (pos == piece.size()) return {ChunkStep::kNeedMore, pos, {}};
        const char* from = piece.data() + pos;
        const void* nl = std::memchr(from, '\n', piece.size() - pos);
        const std::size_t take =
            nl != nullptr ? static_cast<const char*>(nl) - from : piece.size() - pos;
        if (line_.size() + take > kMaxLine) return malformed();
        line_.append(from, take);
        pos += take;
        if (nl == nullptr) return {ChunkStep::kNeedMore, pos, {}};
        ++pos;
        if (!(state_ == State::kSize ? endSizeLine() : endTrailerLine())) return malformed();
        line_.clear();
        if (state_ == State::kDone) return {ChunkStep::kDone, pos, {}};
        continue;
      }
      case State::kData: {
        if (pos == piece.size()) return {ChunkStep::kNeedMore, pos, {}};
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.size() - pos, left_));
        left_ -= n;
        if (left_ == 0) state_ = State::kDataCr;
        return {ChunkStep::kData, pos + n, piece.substr(pos, n)};
      }
      // chunk-data is followed by CRLF exactly; a bare LF here is refused, since the data
      // length already says where the line end must be.
      case State::kDataCr:
      case State::kDataLf: {
        if (pos == piece.size()) return {ChunkStep::kNeedMore, pos, {}};
        const char want = state_ == State::kDataCr ? '\r' : '\n';
        if (piece[pos] != want) return malformed();
        ++pos;
        state_ = state_ == State::kDataCr ? State::kDataLf : State::kSize;
        continue;
      }
      case State::kDone:
        return {ChunkStep::kDone, pos, {}};
      case State::kMalformed:
        return {ChunkStep::kMalformed, pos, {}};
    }
  }
}

}  // namespace tarnwick::http
