#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::executor {

// Cuts a byte stream, fed in arbitrary chunks, into lines. A line ends at a line feed;
// one carriage return directly before the line feed is dropped, any other stays. Bytes
// are passed on unchanged. Bytes after the last line feed form a last line (a final
// carriage return dropped) at Finish(). A line may hold at most kMaxLine bytes before its
// line feed; a longer one is an error, after which the cutter yields nothing more. The
// same bytes give the same lines and the same error however they are chunked.
//
// Usage: Feed(chunk); call Next() until it yields nullopt (or an error); repeat; at the
// end of the input call Finish() once. Not thread-safe; one owner.
class LineCutter {
 public:
  static constexpr std::size_t kMaxLine = 65535;
  static constexpr std::size_t kInitialBuffer = 4096;
  static constexpr std::size_t kMaxBuffer = 65536;

  using Result = std::expected<std::optional<std::string>, std::string>;

  LineCutter();

  // Hands over the next chunk. The bytes are only referenced until Next() has yielded
  // nullopt or an error; call it only then.
  void Feed(std::string_view chunk);

  // The next complete line, nullopt when the fed bytes hold no further complete line, or
  // the line-too-long error.
  Result Next();

  // End of input: the last line without a line feed, nullopt when there is none, or the
  // error.
  Result Finish();

 private:
  // Keeps the partial line, growing the buffer by doubling from kInitialBuffer.
  void keep(std::string_view bytes);

  std::string partial_;
  std::string_view chunk_;
  bool failed_ = false;
};

}  // namespace tarnwick::executor
