/*
 * Steps through one request body, either by counting down its length or by passing the bytes to
 * the chunk decoder and translating its status. Start() sets the state that Next() advances.
 */
#include "http/body_reader.h"

#include <algorithm>

namespace tarnwick::http {

void BodyReader::Start(BodyFraming framing, std::uint64_t length) {
  framing_ = framing;
  remaining_ = framing == BodyFraming::kLength ? length : 0;
  if (framing == BodyFraming::kChunked) chunks_.Reset();
  // An empty body is done at once, so Next() reports its end without asking for bytes.
  done_ = framing == BodyFraming::kNone || (framing == BodyFraming::kLength && length == 0);
  refused_ = false;
}

BodyStep BodyReader::Next(std::string_view bytes) {
  if (refused_) return {BodyStep::kRefused, 0, {}, kMalformedChunk};
  if (done_) return {BodyStep::kDone, 0, {}, {}};
  if (framing_ == BodyFraming::kLength) {
    if (bytes.empty()) return {BodyStep::kNeedMore, 0, {}, {}};
    // With 10 bytes remaining and 16 given, 10 are consumed; the end is reported by the following
    // call.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), remaining_));
    remaining_ -= n;
    done_ = remaining_ == 0;
    return {BodyStep::kData, n, bytes.substr(0, n), {}};
  }
  const ChunkStep step = chunks_.Feed(bytes);
  switch (step.status) {
    case ChunkStep::kData:
      return {BodyStep::kData, step.consumed, step.data, {}};
    case ChunkStep::kDone:
      done_ = true;
      return {BodyStep::kDone, step.consumed, {}, {}};
    case ChunkStep::kMalformed:
      refused_ = true;
      return {BodyStep::kRefused, step.consumed, {}, kMalformedChunk};
    case ChunkStep::kNeedMore:
      break;
  }
  // The decoder may have stored part of a size or trailer line, so consumed can be above zero
  // here.
  return {BodyStep::kNeedMore, step.consumed, {}, {}};
}

}  // namespace tarnwick::http
