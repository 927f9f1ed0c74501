#include "http/request_head.h"

#include <cstring>

namespace tarnwick::http {

// tchar of RFC 9110 section 5.6.2.
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x |= 0x20;
    if (y >= 'A' && y <= 'Z') y |= 0x20;
    if (x != y) return false;
  }
  return true;
}

// OWS of RFC 9110 section 5.6.3: spaces and horizontal tabs.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    if (EqualFold(TrimSpace(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The head ends at the first empty line after the request line (RFC 9112 section 2.1).
// A line ends at LF, with or without CR before it (section 2.2 lets a recipient take a
// bare LF as a line end). An empty line before the request line is passed over here and
// then refused by the parser, which sees an empty request line.
HeadEnd HeadScanner::Scan(std::string_view received) {
  const char* base = received.data();
  while (scanned_ < received.size()) {
    const void* nl = std::memchr(base + scanned_, '\n', received.size() - scanned_);
    if (nl == nullptr) {
      scanned_ = received.size();
      break;
    }
    std::size_t lineEnd = static_cast<const char*>(nl) - base;
    std::size_t len = lineEnd - lineStart_;
    if (len > 0 && base[lineEnd - 1] == '\r') --len;
    scanned_ = lineEnd + 1;
    if (len == 0 && lineStart_ > 0) {
      if (scanned_ > max_) return {HeadEnd::kTooLarge, 0};
      return {HeadEnd::kDone, scanned_};
    }
    lineStart_ = scanned_;
  }
  if (received.size() > max_) return {HeadEnd::kTooLarge, 0};
  return {HeadEnd::kNeedMore, 0};
}

HeadRefusal ParseRequestHead(std::string_view block, RequestHead& out) {
  out.fields.clear();
  std::size_t pos = 0;
  auto nextLine = [&]() {
    std::size_t nl = block.find('\n', pos);
    std::string_view line = block.substr(pos, nl - pos);
    pos = nl == std::string_view::npos ? block.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };

  // request-line = method SP request-target SP HTTP-version (RFC 9112 section 3). Exactly
  // one space between the parts: section 3 allows a server to split at other white space
  // too, but a target with a space in it is then read two ways.
  std::string_view line = nextLine();
  // A CR not followed by LF is no line end (RFC 9112 section 2.2): refused.
  if (line.find('\r') != std::string_view::npos) return HeadRefusal::kRequestLine;
  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return HeadRefusal::kRequestLine;
  std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return HeadRefusal::kRequestLine;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  // method = token (RFC 9110 section 9.1); the target holds no white space or control
  // byte (RFC 9112 section 3.2).
  if (!IsToken(method) || target.empty()) return HeadRefusal::kRequestLine;
  for (unsigned char c : target) {
    if (c < 0x21 || c == 0x7f) return HeadRefusal::kRequestLine;
  }
  // HTTP-version is case-sensitive (RFC 9112 section 2.3); only 1.0 and 1.1 are served
  // here (a 505 would invite HTTP/2 prior knowledge clients to retry; a 400 does not).
  if (version == "HTTP/1.1") {
    out.version = 11;
  } else if (version == "HTTP/1.0") {
    out.version = 10;
  } else {
    return HeadRefusal::kVersion;
  }
  out.method = method;
  out.target = target;

  int hosts = 0, contentLengths = 0, transferEncodings = 0;
  std::string_view contentLength, transferEncoding;
  bool connClose = false, connKeepAlive = false, expectContinue = false;
  for (;;) {
    line = nextLine();
    if (line.empty()) break;
    // obs-fold (RFC 9112 section 5.2): a server must either refuse it with 400 or replace
    // it with spaces; refusing leaves no room for a proxy to join the lines differently.
    if (line.front() == ' ' || line.front() == '\t') return HeadRefusal::kObsFold;
    // field-line = field-name ":" OWS field-value OWS (RFC 9112 section 5); no white
    // space between the name and the colon (section 5.1 says to answer that with 400).
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return HeadRefusal::kFieldLine;
    std::string_view name = line.substr(0, colon);
    if (!IsToken(name)) return HeadRefusal::kFieldLine;
    std::string_view value = TrimSpace(line.substr(colon + 1));
    // CR, LF and NUL inside a value are refused (RFC 9110 section 5.5), and so are the
    // other control bytes, which no legitimate value carries.
    for (unsigned char c : value) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) return HeadRefusal::kFieldLine;
    }
    out.fields.push_back({name, value});
    if (EqualFold(name, "Host")) {
      ++hosts;
    } else if (EqualFold(name, "Content-Length")) {
      ++contentLengths;
      contentLength = value;
    } else if (EqualFold(name, "Transfer-Encoding")) {
      ++transferEncodings;
      transferEncoding = value;
    } else if (EqualFold(name, "Connection")) {
      // RFC 9110 section 7.6.1: a list of connection options.
      connClose = connClose || HasToken(value, "close");
      connKeepAlive = connKeepAlive || HasToken(value, "keep-alive");
    } else if (EqualFold(name, "Expect")) {
      // RFC 9110 section 10.1.1; the last Expect field counts.
      expectContinue = EqualFold(value, "100-continue");
    }
  }

  // RFC 9112 section 3.2: a server must answer 400 to an HTTP/1.1 request without Host
  // and to one with more than one. CONNECT names its authority in the target instead.
  if (hosts > 1 || (hosts == 0 && out.version == 11 && method != "CONNECT")) {
    return HeadRefusal::kHost;
  }

  // Framing (RFC 9112 section 6.3). Anything a proxy in front could read differently is
  // refused rather than guessed at.
  out.framing = BodyFraming::kNone;
  out.contentLength = 0;
  if (transferEncodings > 0) {
    // Transfer-Encoding with Content-Length may be a smuggling attempt (section 6.3, rule
    // 3; section 6.1 lets a server refuse it); HTTP/1.0 has no Transfer-Encoding (section
    // 6.1 says to treat it as faulty framing); "chunked" must be the last coding, and no
    // other coding is served here, so only "chunked" alone is taken.
    if (transferEncodings > 1 || contentLengths > 0) return HeadRefusal::kAmbiguousFraming;
    if (out.version == 10 || !EqualFold(transferEncoding, "chunked")) {
      return HeadRefusal::kTransferCoding;
    }
    out.framing = BodyFraming::kChunked;
  } else if (contentLengths > 0) {
    // Content-Length = 1*DIGIT (RFC 9110 section 8.6). Repeats, even of the same number,
    // and lists are refused (section 6.3 rule 5 allows that) instead of being merged.
    if (contentLengths > 1) return HeadRefusal::kAmbiguousFraming;
    if (contentLength.empty() || contentLength.size() > 18) return HeadRefusal::kContentLength;
    std::uint64_t n = 0;
    for (char c : contentLength) {
      if (c < '0' || c > '9') return HeadRefusal::kContentLength;
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n > 0) {
      out.framing = BodyFraming::kLength;
      out.contentLength = n;
    }
  }

  // A 100 (Continue) is only for an HTTP/1.1 client that sends a body (RFC 9110 section
  // 10.1.1).
  out.expectContinue = expectContinue && out.framing != BodyFraming::kNone && out.version == 11;
  // Persistence (RFC 9112 section 9.3): HTTP/1.1 keeps the connection unless "close";
  // HTTP/1.0 closes it unless "keep-alive".
  out.wantsClose = out.version == 11 ? connClose : !connKeepAlive;
  out.http10KeepAlive = out.version == 10 && connKeepAlive && !connClose;
  out.isHead = method == "HEAD";
  return HeadRefusal::kNone;
}

}  // namespace tarnwick::http
