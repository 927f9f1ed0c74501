#include "http/response_head.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "http/sniff.h"

namespace tarnwick::http {

namespace {

struct Status {
  int code;
  std::string_view text;
};

// Sorted by code.
constexpr Status kStatusTexts[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

static_assert(std::ranges::is_sorted(kStatusTexts, {}, &Status::code));

void AppendNumber(std::string& out, std::uint64_t n) {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, r.ptr);
}

const HeaderField* FindField(std::span<const HeaderField> fields, std::string_view name) {
  for (const HeaderField& f : fields) {
    if (EqualFold(f.name, name)) return &f;
  }
  return nullptr;
}

}  // namespace

std::string_view StatusText(int code) {
  auto it = std::ranges::lower_bound(kStatusTexts, code, {}, &Status::code);
  return it != std::end(kStatusTexts) && it->code == code ? it->text : std::string_view();
}

bool BodyAllowedForStatus(int code) {
  return !(code >= 100 && code < 200) && code != 204 && code != 304;
}

void AppendCanonicalName(std::string& out, std::string_view name) {
  if (!IsToken(name)) {
    out.append(name);
    return;
  }
  bool upper = true;
  for (char c : name) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c);
    upper = c == '-';
  }
}

void AppendHttpDate(std::string& out, std::time_t t) {
  static constexpr char kDays[] = "SunMonTueWedThuFriSat";
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  auto two = [&](char* at, int v) {
    at[0] = static_cast<char>('0' + v / 10);
    at[1] = static_cast<char>('0' + v % 10);
  };
  std::memcpy(buf, kDays + 3 * tm.tm_wday, 3);
  buf[3] = ',';
  buf[4] = ' ';
  two(buf + 5, tm.tm_mday);
  buf[7] = ' ';
  std::memcpy(buf + 8, kMonths + 3 * tm.tm_mon, 3);
  buf[11] = ' ';
  int year = tm.tm_year + 1900;
  two(buf + 12, year / 100);
  two(buf + 14, year % 100);
  buf[16] = ' ';
  two(buf + 17, tm.tm_hour);
  buf[19] = ':';
  two(buf + 20, tm.tm_min);
  buf[22] = ':';
  two(buf + 23, tm.tm_sec);
  std::memcpy(buf + 25, " GMT", 4);
  out.append(buf, 29);
}

std::string_view HttpDateNow() {
  // time() reads the clock without a system call; the formatting is what is saved.
  thread_local std::time_t last = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    text.clear();
    AppendHttpDate(text, now);
    last = now;
  }
  return text;
}

ResponseFraming ComposeResponseHead(const ResponseHeadSpec& spec, std::span<HeaderField> fields,
                                    std::string& out) {
  ResponseFraming framing;
  framing.closeAfter = spec.closeAfter;
  const bool bodyAllowed = BodyAllowedForStatus(spec.status);
  const bool http10 = spec.requestVersion == 10;

  if (const HeaderField* c = FindField(fields, "Connection");
      c != nullptr && HasToken(c->value, "close")) {
    framing.closeAfter = true;
  }

  // Framing (RFC 9112 section 6.3): Content-Length when the whole body is known; otherwise
  // chunked for HTTP/1.1, and for HTTP/1.0, which has no chunks, the end of the connection.
  bool sendLength = false;
  if (spec.isHead || !bodyAllowed) {
    // HEAD gets the length a GET would get when the whole body is known (RFC 9110 section
    // 8.6), and an answer without a body gets none.
    sendLength = spec.isHead && bodyAllowed && spec.bodyComplete && spec.contentLength > 0;
  } else if (spec.bodyComplete) {
    sendLength = true;
  } else if (!http10) {
    framing.chunked = true;
  } else {
    framing.closeDelimited = true;
    framing.closeAfter = true;
  }
  // An HTTP/1.0 connection stays open only when the client asked and the end of the body
  // is known without closing (RFC 9112 section 9.3 and appendix C.2.2).
  const bool keepAlive10 =
      spec.http10KeepAlive && !framing.closeAfter && (sendLength || spec.isHead || !bodyAllowed);
  if (http10 && !keepAlive10) framing.closeAfter = true;

  // status-line = HTTP-version SP status-code SP [ reason-phrase ] (RFC 9112 section 4).
  // Always HTTP/1.1: the highest version this server speaks (RFC 9110 section 6.2).
  out += "HTTP/1.1 ";
  AppendNumber(out, static_cast<std::uint64_t>(spec.status));
  out += ' ';
  if (std::string_view text = StatusText(spec.status); !text.empty()) {
    out += text;
  } else {
    out += "status code ";
    AppendNumber(out, static_cast<std::uint64_t>(spec.status));
  }
  out += "\r\n";

  std::ranges::sort(fields, {}, &HeaderField::name);
  bool haveDate = false, haveType = false;
  for (const HeaderField& f : fields) {
    if (EqualFold(f.name, "Content-Length") || EqualFold(f.name, "Transfer-Encoding") ||
        EqualFold(f.name, "Connection")) {
      continue;
    }
    haveDate = haveDate || EqualFold(f.name, "Date");
    haveType = haveType || EqualFold(f.name, "Content-Type");
    out += f.name;
    out += ": ";
    out += f.value;
    out += "\r\n";
  }
  // An origin server with a clock sends Date (RFC 9110 section 6.6.1).
  if (!haveDate) {
    out += "Date: ";
    out += spec.date;
    out += "\r\n";
  }
  if (sendLength) {
    out += "Content-Length: ";
    AppendNumber(out, spec.contentLength);
    out += "\r\n";
  }
  // A body without a declared type gets a sniffed one (RFC 9110 section 8.3 lets a
  // sender that does not know the type leave it out, but clients then sniff on their own).
  if (bodyAllowed && !spec.firstBytes.empty() && !haveType) {
    out += "Content-Type: ";
    out += DetectContentType(spec.firstBytes);
    out += "\r\n";
  }
  if (framing.closeAfter && !http10) {
    out += "Connection: close\r\n";
  } else if (keepAlive10) {
    out += "Connection: keep-alive\r\n";
  }
  if (framing.chunked) out += "Transfer-Encoding: chunked\r\n";
  out += "\r\n";
  return framing;
}

}  // namespace tarnwick::http
