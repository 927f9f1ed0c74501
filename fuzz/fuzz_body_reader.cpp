// The request-body reader without a socket, over every framing.
//
// Byte 0 picks the framing (none, a length, chunked) and, with a length, bytes 1 to 2 give
// it; then comes a chunking recipe (see TakeChunkSizes) and the stream. The stream is read
// twice, handed over whole and in the recipe's pieces (unconsumed bytes kept, as the read
// buffer keeps them); both runs must agree on the body, on how it ended (done, refused, or
// out of bytes) and, unless refused, on where the next request starts. Data steps are never empty, a step
// never consumes more than it was given, a body of a given length is that prefix of the
// stream, and a body that ended stays ended.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "http/body_reader.h"

namespace {

namespace http = tarnwick::http;

void Check(bool ok, const char* what) { tarnwick::fuzz::Check(ok, "fuzz_body_reader", what); }

struct Outcome {
  std::string body;
  int end = -1;  // BodyStep::Status it ended with; kNeedMore when the bytes ran out
  std::size_t used = 0;
};

Outcome Read(http::BodyFraming framing, std::uint64_t length, std::string_view stream,
             const std::vector<std::size_t>& sizes) {
  http::BodyReader reader(1024);
  reader.Start(framing, length);
  Outcome out;
  std::size_t given = 0, turn = 0;
  for (;;) {
    std::string_view available = stream.substr(out.used, given - out.used);
    http::BodyStep s = reader.Next(available);
    Check(s.consumed <= available.size(), "consumed more than given");
    out.used += s.consumed;
    if (s.status == http::BodyStep::kData) {
      Check(!s.data.empty(), "empty data step");
      Check(s.data.data() >= available.data() &&
                s.data.data() + s.data.size() <= available.data() + s.consumed,
            "data outside the bytes consumed");
      out.body += s.data;
      continue;
    }
    if (s.status != http::BodyStep::kNeedMore) {
      out.end = s.status;
      Check(s.status != http::BodyStep::kDone || reader.Done(), "done but not ended");
      http::BodyStep again = reader.Next(stream.substr(out.used));
      Check(again.status == s.status && again.consumed == 0, "an ended body went on");
      return out;
    }
    if (given == stream.size()) {
      out.end = http::BodyStep::kNeedMore;
      return out;
    }
    const std::size_t size = sizes.empty() ? stream.size() : sizes[turn++ % sizes.size()];
    given = std::min(stream.size(), given + std::max<std::size_t>(size, 1));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.size() < 3) return 0;
  const auto framing = static_cast<http::BodyFraming>(static_cast<unsigned char>(input[0]) % 3);
  std::uint64_t length =
      static_cast<unsigned char>(input[1]) | (static_cast<unsigned>(input[2]) & 0xff) << 8;
  if (framing == http::BodyFraming::kLength && length == 0) length = 1;
  input.remove_prefix(3);
  std::vector<std::size_t> sizes = tarnwick::fuzz::TakeChunkSizes(input);
  const Outcome whole = Read(framing, length, input, {});
  const Outcome pieces = Read(framing, length, input, sizes);
  Check(whole.body == pieces.body && whole.end == pieces.end, "whole and pieces disagree");
  // Where a refused body stopped being read does not matter: the connection closes.
  Check(whole.end == http::BodyStep::kRefused || whole.used == pieces.used,
        "whole and pieces end the body at different places");
  if (framing == http::BodyFraming::kNone) {
    Check(whole.end == http::BodyStep::kDone && whole.used == 0, "a request without a body");
  }
  if (framing == http::BodyFraming::kLength) {
    Check(whole.body == input.substr(0, length), "a length body is not that prefix");
    Check(whole.end != http::BodyStep::kRefused, "a length body refused");
  }
  return 0;
}
