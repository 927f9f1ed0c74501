#pragma once

// The request head of HTTP/1.0 and HTTP/1.1 (RFC 9112 sections 2 to 6): finding where it
// ends in the bytes received so far, and parsing it into the request line, the header
// fields and the framing of the body. No I/O: bytes in, decision out.
//
//   HeadScanner scanner(maxHeaderBytes);
//   for (;;) {
//     HeadEnd end = scanner.Scan(received);   // all bytes since the request began
//     if (end.status == HeadEnd::kNeedMore) { /* read more, scan again */ }
//     if (end.status == HeadEnd::kTooLarge) { /* answer 431 */ }
//     RequestHead head;
//     HeadRefusal r = ParseRequestHead(received.substr(0, end.length), head);
//   }

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tarnwick::http {

// Where the head ends. Scan keeps its place, so bytes already looked at are not looked at
// again when more arrive (feed it the same bytes, grown at the end, until it says kDone or
// kTooLarge; Reset before the next request).
struct HeadEnd {
  enum Status { kNeedMore, kDone, kTooLarge };
  Status status = kNeedMore;
  // With kDone: the length of the head, its empty last line included.
  std::size_t length = 0;
};

class HeadScanner {
 public:
  // `maxBytes` bounds the request line plus the header, line ends included.
  explicit HeadScanner(std::size_t maxBytes) : max_(maxBytes) {}
  HeadEnd Scan(std::string_view received);
  void Reset() { scanned_ = lineStart_ = 0; }

 private:
  std::size_t max_;
  std::size_t scanned_ = 0, lineStart_ = 0;
};

// The framing of a request body (RFC 9112 section 6.3).
enum class BodyFraming { kNone, kLength, kChunked };

struct HeaderField {
  std::string_view name, value;
};

// A parsed head. Every view points into the bytes given to ParseRequestHead.
struct RequestHead {
  std::string_view method, target;
  int version = 11;                 // 10 or 11
  std::vector<HeaderField> fields;  // in the order received, values without outer spaces
  BodyFraming framing = BodyFraming::kNone;
  std::uint64_t contentLength = 0;  // with kLength; never 0 (an empty body is kNone)
  // The client's wishes for the connection: close after this answer (HTTP/1.1
  // "Connection: close", HTTP/1.0 without "keep-alive"), and an HTTP/1.0 client that asked
  // to keep it.
  bool wantsClose = false, http10KeepAlive = false;
  // "Expect: 100-continue" on an HTTP/1.1 request that has a body.
  bool expectContinue = false;
  bool isHead = false;
};

// Why a head was refused; kNone when it was accepted. Every refusal is answered with 400.
enum class HeadRefusal {
  kNone,
  kRequestLine,       // method, target or version malformed
  kVersion,           // not HTTP/1.0 or HTTP/1.1
  kFieldLine,         // no colon, a bad name, a control byte or CR in a line
  kObsFold,           // a line continued by leading white space
  kHost,              // missing or repeated Host on HTTP/1.1
  kAmbiguousFraming,  // Content-Length with Transfer-Encoding, or repeated
  kContentLength,     // not a plain decimal number
  kTransferCoding,    // a coding other than "chunked" alone, or any on HTTP/1.0
};

// Parses `block`, a whole head as found by HeadScanner, into `out` (whose views then
// point into `block`). Bare LF line ends are taken like CRLF; everything a proxy in front
// could read differently is refused.
HeadRefusal ParseRequestHead(std::string_view block, RequestHead& out);

// The status the server answers a refused head with.
constexpr int RefusalStatus(HeadRefusal) { return 400; }

// Helpers shared by the HTTP code.
bool IsTokenChar(unsigned char c);
bool IsToken(std::string_view s);
// ASCII comparison without regard to letter case, as field names are compared.
bool EqualFold(std::string_view a, std::string_view b);
std::string_view TrimSpace(std::string_view s);
// Whether the comma-separated list `value` holds `token` (letter case ignored).
bool HasToken(std::string_view value, std::string_view token);

}  // namespace tarnwick::http
