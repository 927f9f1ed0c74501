#pragma once

// The head of an HTTP/1.1 answer (RFC 9112 sections 4 and 6, RFC 9110 section 15): the
// status line, the handler's fields under canonical names, Date, and the framing the
// answer gets. No I/O: the caller says what it knows of the body and gets the bytes and
// the framing decision back.

#include <cstddef>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "http/request_head.h"

namespace tarnwick::http {

struct ResponseHeadSpec {
  int status = 200;              // 100 to 999
  int requestVersion = 11;       // 10 or 11
  bool isHead = false;           // the request was HEAD
  bool closeAfter = false;       // the connection is to close after this answer
  bool http10KeepAlive = false;  // an HTTP/1.0 client asked to keep the connection
  // Whether the whole body is known; it then has `contentLength` bytes.
  bool bodyComplete = false;
  std::size_t contentLength = 0;
  std::string_view firstBytes;  // the first body bytes (up to 512), for sniffing a type
  std::string_view date;        // the Date value, as HttpDateNow gives it
};

struct ResponseFraming {
  bool chunked = false;         // the body goes out in chunks
  bool closeDelimited = false;  // the body ends with the connection (HTTP/1.0)
  bool closeAfter = false;      // the connection closes after this answer
};

// Appends the head for `spec` to `out`, the handler's `fields` (names in canonical form,
// one field per name; sorted here by name) first, then Date (unless the handler set it),
// Content-Length, Content-Type (sniffed, unless the handler set it), Connection and
// Transfer-Encoding. Fields named Content-Length, Transfer-Encoding or Connection are not
// sent: framing and connection management are the server's; a handler's
// "Connection: close" closes the connection after the answer.
ResponseFraming ComposeResponseHead(const ResponseHeadSpec& spec, std::span<HeaderField> fields,
                                    std::string& out);

// The reason phrase of `code` (RFC 9110 section 15, and the IANA status code registry for
// codes defined elsewhere), or empty for a code without one.
std::string_view StatusText(int code);

// 1xx, 204 and 304 answers have no body (RFC 9110 sections 15.2, 15.3.5, 15.4.5).
bool BodyAllowedForStatus(int code);

// Field names go out in the form "Content-Type": first letter and every letter after "-"
// upper case, the rest lower case (names are case-insensitive, RFC 9110 section 5.1, so
// this is for readers). A name with bytes other than token bytes stays as given.
void AppendCanonicalName(std::string& out, std::string_view name);

// The IMF-fixdate of RFC 9110 section 5.6.7 ("Sun, 06 Nov 1994 08:49:37 GMT") for `t`.
void AppendHttpDate(std::string& out, std::time_t t);

// The IMF-fixdate of now, formatted at most once a second per thread. Valid until the next
// call on the same thread.
std::string_view HttpDateNow();

}  // namespace tarnwick::http
