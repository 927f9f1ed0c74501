/*
 * Checks how the head of an answer is composed as text, without an encoder or a socket. A
 * ResponseHeadSpec says what is known of the request and the body, and ComposeResponseHead turns
 * it and the handler's fields into the head plus a ResponseFraming that tells how the body's end
 * is marked. The compose helper fixes the date so that heads can be compared whole. The remaining
 * tests cover the small functions for status texts, field names and dates.
 */
#include "http/response_head.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

// The cases name only the members that matter to them.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tarnwick::http {
namespace {

struct Composed {
  std::string head;
  ResponseFraming framing;
};

// The spec is taken by value, so the fixed date can be put in without changing the caller's table
// row.
Composed compose(ResponseHeadSpec spec, std::vector<HeaderField> fields = {}) {
  spec.date = "<date>";
  Composed c;
  c.framing = ComposeResponseHead(spec, fields, c.head);
  return c;
}

// The framing follows from three things: whether the body is complete, the request's version, and
// whether a body may be sent at all. A complete body gets its length; an unfinished one is chunked
// for HTTP/1.1 and ended by the close for 1.0. The 304 row passes a length of 3 and the bytes abc,
// yet neither a length nor a type appears in its head.
TEST(ResponseHead, FramingByWhatIsKnownOfTheBody) {
  struct Case {
    std::string_view name;
    ResponseHeadSpec spec;
    std::string head;
    // In the table closeDelimited comes with closeAfter even though that row asks for keep-alive,
    // because the end of the connection is then the only mark of the body's end.
    bool chunked, closeDelimited, closeAfter;
  } cases[] = {
      {"whole body",
       {.bodyComplete = true, .contentLength = 5, .firstBytes = "hello"},
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 5\r\nContent-Type: text/plain; "
       "charset=utf-8\r\n\r\n",
       false,
       false,
       false},
      {"empty",
       {.bodyComplete = true},
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n",
       false,
       false,
       false},
      {"streamed",
       {.firstBytes = "a\n"},
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n",
       true,
       false,
       false},
      {"streamed to 1.0",
       {.requestVersion = 10, .http10KeepAlive = true, .firstBytes = "a\n"},
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n",
       false,
       true,
       true},
      {"1.0 keep-alive",
       {.requestVersion = 10, .http10KeepAlive = true, .bodyComplete = true, .contentLength = 0},
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n",
       false,
       false,
       false},
      {"1.0 without keep-alive",
       {.requestVersion = 10, .bodyComplete = true, .contentLength = 0},
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n",
       false,
       false,
       true},
      {"closing",
       {.status = 400, .closeAfter = true, .bodyComplete = true, .contentLength = 1},
       "HTTP/1.1 400 Bad Request\r\nDate: <date>\r\nContent-Length: 1\r\nConnection: "
       "close\r\n\r\n",
       false,
       false,
       true},
      {"head with known length",
       {.isHead = true, .bodyComplete = true, .contentLength = 7},
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 7\r\n\r\n",
       false,
       false,
       false},
      {"head streamed",
       {.isHead = true},
       "HTTP/1.1 200 OK\r\nDate: <date>\r\n\r\n",
       false,
       false,
       false},
      {"no body allowed",
       {.status = 304, .bodyComplete = true, .contentLength = 3, .firstBytes = "abc"},
       "HTTP/1.1 304 Not Modified\r\nDate: <date>\r\n\r\n",
       false,
       false,
       false},
      {"unknown status",
       {.status = 599, .bodyComplete = true},
       "HTTP/1.1 599 status code 599\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n",
       false,
       false,
       false},
  };
  for (const Case& k : cases) {
    Composed c = compose(k.spec);
    EXPECT_EQ(c.head, k.head) << k.name;
    EXPECT_EQ(c.framing.chunked, k.chunked) << k.name;
    EXPECT_EQ(c.framing.closeDelimited, k.closeDelimited) << k.name;
    EXPECT_EQ(c.framing.closeAfter, k.closeAfter) << k.name;
  }
}

TEST(ResponseHead, HandlerFieldsSortedAndFramingFieldsDropped) {
  Composed c = compose({.bodyComplete = true, .contentLength = 2, .firstBytes = "{}"},
                       {{"X-B", "2"},
                        {"Content-Type", "application/json"},
                        {"Content-Length", "99"},
                        {"Transfer-Encoding", "gzip"},
                        {"Connection", "keep-alive, close"},
                        {"Date", "then"},
                        {"A", "1"}});
  // Content-Length 99 and the gzip coding give way to the real framing, a length of 2. The
  // handler's Date replaces the fixed one, and its Connection list is not copied, but the close in
  // it is obeyed.
  EXPECT_EQ(c.head,
            "HTTP/1.1 200 OK\r\nA: 1\r\nContent-Type: application/json\r\nDate: then\r\nX-B: "
            "2\r\nContent-Length: 2\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(c.framing.closeAfter);
}

TEST(ResponseHead, StatusTextsAndNames) {
  EXPECT_EQ(StatusText(100), "Continue");
  EXPECT_EQ(StatusText(429), "Too Many Requests");
  EXPECT_EQ(StatusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(StatusText(511), "Network Authentication Required");
  EXPECT_EQ(StatusText(299), "");
  EXPECT_EQ(StatusText(0), "");
  // 205 is on the side that allows a body, and 199 shows that the whole 1xx range is refused, not
  // just the codes that have a text.
  for (int code : {100, 199, 204, 304}) EXPECT_FALSE(BodyAllowedForStatus(code)) << code;
  for (int code : {200, 205, 301, 404}) EXPECT_TRUE(BodyAllowedForStatus(code)) << code;

  struct Case {
    std::string_view in, out;
  } names[] = {{"content-type", "Content-Type"},
               {"X-FORWARDED-FOR", "X-Forwarded-For"},
               {"a--b", "A--B"},
               {"x_y", "X_y"},
               {"with space", "with space"}};
  // A letter is raised at the start and after a hyphen and lowered elsewhere; an underscore starts
  // no new word, so x_y becomes X_y. A name with a space is no valid field name and stays as it
  // is.
  for (const Case& k : names) {
    std::string out;
    AppendCanonicalName(out, k.in);
    EXPECT_EQ(out, k.out);
  }
}

TEST(ResponseHead, Dates) {
  std::string out;
  AppendHttpDate(out, 784111777);
  EXPECT_EQ(out, "Sun, 06 Nov 1994 08:49:37 GMT");
  out.clear();
  // 951782400 is 11016 days of 86400 seconds. The year 2000 starts at day 10957, and 59 days
  // further is 29 February. The text was cleared before, since the function appends.
  AppendHttpDate(out, 951782400);  // a leap day
  EXPECT_EQ(out, "Tue, 29 Feb 2000 00:00:00 GMT");
  // The current time cannot be known in advance, so only the shape of the text is checked.
  EXPECT_TRUE(std::regex_match(
      std::string(HttpDateNow()),
      std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|"
                 "Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d GMT")));
}

}  // namespace
}  // namespace tarnwick::http
