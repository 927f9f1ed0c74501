// The server's HTTP parsing without a socket: the request-head scanner and parser, the
// chunked-body decoder and the answer-head composer, fed directly.
//
// The input starts with a chunking recipe (see TakeChunkSizes); the rest is a stream of
// requests. The stream is parsed twice, once handed over whole and once in the recipe's
// pieces (the scanner seeing a growing prefix, the decoder one piece at a time), and both
// runs must agree on every decision: where each head ends or why it is refused, its
// fields and framing, each body's bytes and where it ends. Each accepted head also gets an
// answer head composed from its own fields, which must be well-formed line by line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "http/chunked.h"
#include "http/request_head.h"
#include "http/response_head.h"

namespace {

namespace http = tarnwick::http;

void Check(bool ok, const char* what) { tarnwick::fuzz::Check(ok, "fuzz_http_parse", what); }

constexpr std::size_t kMaxHead = 4096;
constexpr std::size_t kMaxTrailer = 1024;

// What one run decided, in a form two runs can be compared by.
struct Outcome {
  std::string log;
  bool operator==(const Outcome&) const = default;
};

void record(Outcome& o, std::string_view what) {
  o.log += what;
  o.log += '\n';
}

// A source of the stream's bytes: the whole at once or piece by piece. `available` is
// everything handed over so far and not yet consumed.
class Source {
 public:
  Source(std::string_view stream, std::vector<std::size_t> sizes)
      : stream_(stream), sizes_(std::move(sizes)) {}
  std::string_view Available() const { return stream_.substr(consumed_, given_ - consumed_); }
  // Hands over the next piece; false at the end of the stream.
  bool More() {
    if (given_ == stream_.size()) return false;
    std::size_t size = sizes_.empty() ? stream_.size() : sizes_[turn_++ % sizes_.size()];
    given_ = std::min(stream_.size(), given_ + std::max<std::size_t>(size, 1));
    return true;
  }
  void Consume(std::size_t n) { consumed_ += n; }

 private:
  std::string_view stream_;
  std::vector<std::size_t> sizes_;
  std::size_t given_ = 0, consumed_ = 0, turn_ = 0;
};

void checkAnswerHead(const http::RequestHead& head) {
  std::vector<http::HeaderField> fields;
  std::vector<std::string> names;
  names.reserve(head.fields.size());
  for (const http::HeaderField& f : head.fields) {
    std::string name;
    http::AppendCanonicalName(name, f.name);
    bool seen = false;
    for (const std::string& n : names) seen = seen || http::EqualFold(n, name);
    if (seen) continue;
    names.push_back(std::move(name));
    fields.push_back({names.back(), f.value});
  }
  http::ResponseHeadSpec spec;
  spec.status = 100 + static_cast<int>(head.target.size() % 900);
  spec.requestVersion = head.version;
  spec.isHead = head.isHead;
  spec.closeAfter = head.wantsClose;
  spec.http10KeepAlive = head.http10KeepAlive;
  spec.bodyComplete = head.framing != http::BodyFraming::kChunked;
  spec.contentLength = head.contentLength;
  spec.firstBytes = head.target;
  spec.date = http::HttpDateNow();
  std::string out;
  http::ResponseFraming framing = http::ComposeResponseHead(spec, fields, out);
  Check(out.starts_with("HTTP/1.1 "), "answer head without a status line");
  Check(out.ends_with("\r\n\r\n") && out.find("\r\n\r\n") == out.size() - 4,
        "answer head does not end at its first empty line");
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\r') Check(i + 1 < out.size() && out[i + 1] == '\n', "bare CR in answer head");
    if (out[i] == '\n') Check(i > 0 && out[i - 1] == '\r', "bare LF in answer head");
  }
  Check(!(framing.chunked && framing.closeDelimited), "two framings at once");
  Check(!framing.closeDelimited || framing.closeAfter, "close-delimited body kept open");
}

Outcome run(std::string_view stream, const std::vector<std::size_t>& sizes) {
  Outcome o;
  Source src(stream, sizes);
  src.More();
  http::RequestHead head;
  http::ChunkedDecoder chunks(kMaxTrailer);
  for (int request = 0; request < 64; ++request) {
    http::HeadScanner scanner(kMaxHead);
    http::HeadEnd end;
    for (;;) {
      end = scanner.Scan(src.Available());
      if (end.status != http::HeadEnd::kNeedMore || !src.More()) break;
    }
    if (end.status == http::HeadEnd::kNeedMore) {
      record(o, "head unfinished");
      return o;
    }
    if (end.status == http::HeadEnd::kTooLarge) {
      record(o, "431");
      return o;
    }
    std::string block(src.Available().substr(0, end.length));
    src.Consume(end.length);
    http::HeadRefusal refusal = http::ParseRequestHead(block, head);
    if (refusal != http::HeadRefusal::kNone) {
      record(o, "refused " + std::to_string(static_cast<int>(refusal)));
      return o;
    }
    std::string line = std::string(head.method) + " " + std::string(head.target) + " " +
                       std::to_string(head.version) + " " +
                       std::to_string(static_cast<int>(head.framing)) + " " +
                       std::to_string(head.contentLength) + " " + std::to_string(head.wantsClose) +
                       std::to_string(head.http10KeepAlive) + std::to_string(head.expectContinue) +
                       std::to_string(head.isHead);
    for (const http::HeaderField& f : head.fields) {
      Check(f.value == http::TrimSpace(f.value), "value keeps outer white space");
      line += " [" + std::string(f.name) + ":" + std::string(f.value) + "]";
    }
    record(o, line);
    checkAnswerHead(head);

    if (head.framing == http::BodyFraming::kLength) {
      std::uint64_t left = head.contentLength;
      std::string body;
      while (left > 0) {
        std::string_view avail = src.Available();
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, avail.size()));
        body.append(avail.substr(0, n));
        src.Consume(n);
        left -= n;
        if (left > 0 && !src.More()) break;
      }
      record(o, "body " + body + (left > 0 ? " unfinished" : ""));
      if (left > 0) return o;
    } else if (head.framing == http::BodyFraming::kChunked) {
      chunks.Reset();
      std::string body;
      http::ChunkStep step;
      for (;;) {
        std::string_view avail = src.Available();
        step = chunks.Feed(avail);
        Check(step.consumed <= avail.size(), "decoder consumed more than it was given");
        src.Consume(step.consumed);
        if (step.status == http::ChunkStep::kData) {
          Check(!step.data.empty(), "empty chunk data");
          Check(step.data.data() >= avail.data() &&
                    step.data.data() + step.data.size() <= avail.data() + avail.size(),
                "chunk data outside the piece given");
          body.append(step.data);
          continue;
        }
        if (step.status == http::ChunkStep::kNeedMore) {
          Check(step.consumed == avail.size(), "decoder left bytes while asking for more");
          if (src.More()) continue;
        }
        break;
      }
      record(o, "chunked " + body + " " + std::to_string(static_cast<int>(step.status)));
      if (step.status != http::ChunkStep::kDone) return o;
    }
    if (head.wantsClose) return o;
    if (src.Available().empty() && !src.More()) return o;
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::size_t> sizes = tarnwick::fuzz::TakeChunkSizes(input);
  const Outcome whole = run(input, {});
  const Outcome pieces = run(input, sizes);
  Check(whole == pieces, "feeding in pieces decided differently from feeding whole");
  return 0;
}
