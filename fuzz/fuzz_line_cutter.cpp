// The runner's line cutter on arbitrary bytes in arbitrary chunks.
//
// Input layout: byte 0 gives the number n (0 to 15) of chunk-size bytes that follow it;
// the rest is the stream, in which 0xFF H L stands for H*256+L bytes 'x' (0xFF 0 0 for one
// 0xFF byte), so that lines near the 65,535-byte limit cost the fuzzer three bytes. The
// stream is cut once in one piece and once in chunks whose sizes cycle through the size
// bytes (a size byte b gives b bytes, or (b & 0x7F) KiB when its top bit is set; 0 feeds
// an empty chunk). Both must give exactly the lines and the error of a plain reference
// cutter written here from the rules: a line ends at a line feed, one carriage return
// before it is dropped, a last line without a line feed is kept, and a line of more than
// 65,535 bytes before its line feed ends the cutting with an error.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor/line_cutter.h"
#include "fuzz_util.h"

namespace {

using tarnwick::executor::LineCutter;

struct Outcome {
  std::vector<std::string> lines;
  std::optional<std::string> error;
  bool operator==(const Outcome&) const = default;
};

constexpr std::size_t kLimit = 65535;
constexpr std::string_view kTooLong = "line too long";

std::string WithoutFinalCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

Outcome Reference(std::string_view bytes) {
  Outcome out;
  while (!bytes.empty()) {
    std::size_t end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    if (line.size() > kLimit) {
      out.error = std::string(kTooLong);
      return out;
    }
    out.lines.push_back(WithoutFinalCR(line));
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
  return out;
}

// Takes what the cutter has after a Feed; false once it reported an error.
bool Drain(LineCutter& cutter, Outcome& out) {
  for (;;) {
    LineCutter::Result next = cutter.Next();
    if (!next) {
      out.error = next.error();
      return false;
    }
    if (!*next) return true;
    out.lines.push_back(std::move(**next));
  }
}

void Finish(LineCutter& cutter, Outcome& out) {
  LineCutter::Result last = cutter.Finish();
  if (!last) {
    out.error = last.error();
  } else if (*last) {
    out.lines.push_back(std::move(**last));
  }
}

Outcome Cut(std::string_view bytes, const std::vector<std::size_t>& sizes) {
  LineCutter cutter;
  Outcome out;
  for (std::string_view chunk : tarnwick::fuzz::Chunks(bytes, sizes)) {
    cutter.Feed(chunk);
    if (!Drain(cutter, out)) return out;
  }
  Finish(cutter, out);
  return out;
}

std::string Expand(std::string_view encoded) {
  std::string bytes;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    auto c = static_cast<unsigned char>(encoded[i]);
    if (c != 0xFF || i + 2 >= encoded.size()) {
      bytes.push_back(static_cast<char>(c));
      continue;
    }
    std::size_t run = static_cast<unsigned char>(encoded[i + 1]) * 256u +
                      static_cast<unsigned char>(encoded[i + 2]);
    i += 2;
    if (run == 0) {
      bytes.push_back('\xFF');
    } else {
      bytes.append(run, 'x');
    }
  }
  return bytes;
}

void Check(bool ok, const char* what) { tarnwick::fuzz::Check(ok, "fuzz_line_cutter", what); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::size_t> sizes = tarnwick::fuzz::TakeChunkSizes(input);
  const std::string bytes = Expand(input);
  const Outcome expected = Reference(bytes);
  Check(Cut(bytes, {}) == expected, "one-shot cutting differs from the reference");
  Check(Cut(bytes, sizes) == expected, "chunked cutting differs from the reference");
  return 0;
}
