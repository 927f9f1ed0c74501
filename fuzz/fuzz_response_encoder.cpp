// The answer framing without a socket: a handler's calls (writes of every size, flushes,
// FlushEach, statuses, fields, a close) turned into bytes by the response encoder, as the
// session calls it.
//
// Byte 0 shapes the request (version, HEAD, close wished, HTTP/1.0 keep-alive); the rest is
// a list of calls. Checked: the wire is one well-formed answer (status line, field lines
// without a stray CR or LF, an empty line) whose body, framed as its head says
// (Content-Length, chunked, or up to the close), is exactly the bytes written, or nothing
// for HEAD and for a status without a body; and the same calls with each FlushEach spelled
// out as Write and Flush per piece give the same bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "http/chunked.h"
#include "http/response_encoder.h"

namespace {

namespace http = tarnwick::http;

void Check(bool ok, const char* what) { tarnwick::fuzz::Check(ok, "fuzz_response_encoder", what); }

std::string_view FixedDate() { return "Sun, 06 Nov 1994 08:49:37 GMT"; }

class Input {
 public:
  explicit Input(std::string_view bytes) : bytes_(bytes) {}
  bool Empty() const { return bytes_.empty(); }
  unsigned char Byte() {
    if (bytes_.empty()) return 0;
    auto b = static_cast<unsigned char>(bytes_[0]);
    bytes_.remove_prefix(1);
    return b;
  }
  // A length byte and that many bytes; with the top bit set, that many KiB of filler.
  std::string Text() {
    const unsigned char n = Byte();
    if (n & 0x80) return std::string(std::size_t{n & 0x7Fu} * 1024, 'z');
    std::string out(bytes_.substr(0, n));
    bytes_.remove_prefix(out.size());
    return out;
  }

 private:
  std::string_view bytes_;
};

void Append(std::string& wire, std::span<const std::string_view> segments) {
  for (std::string_view s : segments) wire += s;
}

// The wire for the calls in `bytes`; `written` gets every body byte the handler wrote.
std::string Encode(http::AnswerTo to, std::string_view bytes, bool spellOut,
                   std::string& written) {
  static const char* kNames[] = {"Content-Type", "connection", "X-A",
                                 "Content-Length", "Transfer-Encoding", "date"};
  http::ResponseEncoder enc(FixedDate);
  enc.Start(to);
  std::string wire;
  auto write = [&](std::string_view data) {
    written += data;
    if (enc.DropsBody() || enc.Buffer(data)) return;
    Append(wire, enc.Encode({&data, 1}, false));
    enc.Sent();
  };
  auto flush = [&] {
    Append(wire, enc.Encode({}, false));
    enc.Sent();
  };
  Input in(bytes);
  while (!in.Empty()) {
    switch (in.Byte() % 6) {
      case 0:
        write(in.Text());
        break;
      case 1:
        flush();
        break;
      case 2: {
        std::vector<std::string> pieces(in.Byte() % 5);
        for (std::string& p : pieces) p = in.Text();
        if (spellOut) {
          for (const std::string& p : pieces) {
            write(p);
            flush();
          }
          break;
        }
        for (const std::string& p : pieces) written += p;
        std::vector<std::string_view> views(pieces.begin(), pieces.end());
        if (views.empty() || enc.DropsBody()) break;
        Append(wire, enc.Encode(views, false));
        enc.Sent();
        break;
      }
      case 3: {
        const int code = in.Byte() << 8 | in.Byte();
        enc.SetStatus(code % 1100);
        break;
      }
      case 4: {
        const char* name = kNames[in.Byte() % 6];
        enc.SetHeader(name, in.Text());
        break;
      }
      case 5:
        enc.CloseAfter();
        break;
    }
  }
  Append(wire, enc.Encode({}, true));
  enc.Sent();
  return wire;
}

// The value of field `name` in `head` (names as the encoder writes them), or npos.
std::string_view Field(std::string_view head, std::string_view name) {
  const std::string key = "\r\n" + std::string(name) + ": ";
  const std::size_t at = head.find(key);
  if (at == std::string_view::npos) return {};
  const std::size_t from = at + key.size();
  return head.substr(from, head.find("\r\n", from) - from);
}

void CheckWire(const http::AnswerTo& to, std::string_view wire, std::string_view written) {
  const std::size_t end = wire.find("\r\n\r\n");
  Check(end != std::string_view::npos, "no end of the head");
  const std::string_view head = wire.substr(0, end + 2);
  std::string_view body = wire.substr(end + 4);
  Check(head.starts_with("HTTP/1.1 ") && head.size() > 12, "no status line");
  const int status = (head[9] - '0') * 100 + (head[10] - '0') * 10 + (head[11] - '0');
  for (std::size_t at = 0; at < head.size();) {
    const std::size_t eol = head.find("\r\n", at);
    const std::string_view line = head.substr(at, eol - at);
    Check(line.find_first_of("\r\n") == std::string_view::npos, "a CR or LF inside a line");
    Check(at == 0 || line.find(": ") != std::string_view::npos, "a field line without ': '");
    at = eol + 2;
  }
  const bool noBody = to.isHead || (status >= 100 && status < 200) || status == 204 ||
                      status == 304;
  if (noBody) {
    Check(body.empty(), "a body where none may be");
    return;
  }
  if (Field(head, "Transfer-Encoding") == "chunked") {
    Check(Field(head, "Content-Length").empty(), "both Content-Length and chunked");
    http::ChunkedDecoder decoder(1024);
    std::string decoded;
    for (;;) {
      http::ChunkStep s = decoder.Feed(body);
      body.remove_prefix(s.consumed);
      if (s.status == http::ChunkStep::kData) {
        decoded += s.data;
        continue;
      }
      Check(s.status == http::ChunkStep::kDone, "a chunked body that does not end");
      break;
    }
    Check(body.empty(), "bytes after the last chunk");
    Check(decoded == written, "the chunked body is not what was written");
    return;
  }
  if (std::string_view length = Field(head, "Content-Length"); !length.empty()) {
    Check(length == std::to_string(body.size()), "Content-Length is not the body's length");
  }
  Check(body == written, "the body is not what was written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  const auto shape = static_cast<unsigned char>(input[0]);
  input.remove_prefix(1);
  const http::AnswerTo to{.version = shape & 1 ? 10 : 11,
                          .isHead = (shape & 2) != 0,
                          .wantsClose = (shape & 4) != 0,
                          .http10KeepAlive = (shape & 8) != 0};
  std::string written, writtenSpelled;
  const std::string wire = Encode(to, input, false, written);
  const std::string spelled = Encode(to, input, true, writtenSpelled);
  Check(wire == spelled, "FlushEach differs from Write and Flush per piece");
  CheckWire(to, wire, written);
  return 0;
}
