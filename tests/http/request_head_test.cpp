/*
 * Checks the parsing of a complete request head and, separately, the search for where a head ends
 * in a growing buffer. Malformed heads are matched to their refusal reason; accepted ones are read
 * back as fields, body framing and connection flags. The parser tests pass a whole block, blank
 * line included, through one helper, while the scanner tests hand over ever longer prefixes of one
 * text. The size limit is given to the scanner, not to the parser.
 */
#include "http/request_head.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tarnwick::http {
namespace {

using namespace std::string_view_literals;

struct Parsed {
  HeadRefusal refusal;
  RequestHead head;
};

Parsed parse(std::string_view block) {
  Parsed p;
  p.refusal = ParseRequestHead(block, p.head);
  return p;
}

// Each row pins which reason is reported, not just that the head is refused. "GET /a b HTTP/1.1"
// counts as a bad version, since the text after the second space is "b HTTP/1.1", while a doubled
// space leaves the target empty and fails the request line. Repeating Content-Length is refused
// even when both values agree. The 19-digit length would fit in 64 bits, so the parser's own limit
// lies lower.
TEST(RequestHead, RefusalsWithTheirReason) {
  struct Case {
    std::string_view name;
    // The row with a NUL builds this from an sv literal, which carries its length; a plain literal
    // would be cut at the NUL and the parser would not see that byte.
    std::string block;
    HeadRefusal want;
  } cases[] = {
      {"method token", "G@T / HTTP/1.1\r\nHost: a\r\n\r\n", HeadRefusal::kRequestLine},
      {"empty method", " / HTTP/1.1\r\nHost: a\r\n\r\n", HeadRefusal::kRequestLine},
      {"empty line first", "\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", HeadRefusal::kRequestLine},
      {"two spaces", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", HeadRefusal::kRequestLine},
      {"version", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", HeadRefusal::kVersion},
      {"version suffix", "GET / HTTP/1.1x\r\nHost: a\r\n\r\n", HeadRefusal::kVersion},
      {"version case", "GET / http/1.1\r\nHost: a\r\n\r\n", HeadRefusal::kVersion},
      {"no version", "GET /\r\nHost: a\r\n\r\n", HeadRefusal::kRequestLine},
      {"space in target", "GET /a b HTTP/1.1\r\nHost: a\r\n\r\n", HeadRefusal::kVersion},
      {"control in target", "GET /a\x01 HTTP/1.1\r\nHost: a\r\n\r\n", HeadRefusal::kRequestLine},
      {"nul in value", std::string("GET / HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n"sv),
       HeadRefusal::kFieldLine},
      {"bare cr in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n", HeadRefusal::kFieldLine},
      {"bare cr in request line", "GET /\r HTTP/1.1\r\nHost: a\r\n\r\n", HeadRefusal::kRequestLine},
      {"obs-fold", "GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n b\r\n\r\n", HeadRefusal::kObsFold},
      {"obs-fold tab", "GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n\tb\r\n\r\n", HeadRefusal::kObsFold},
      {"space before colon", "GET / HTTP/1.1\r\nHost: a\r\nX : b\r\n\r\n", HeadRefusal::kFieldLine},
      {"empty name", "GET / HTTP/1.1\r\nHost: a\r\n: b\r\n\r\n", HeadRefusal::kFieldLine},
      {"no colon", "GET / HTTP/1.1\r\nHost: a\r\nXb\r\n\r\n", HeadRefusal::kFieldLine},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", HeadRefusal::kHost},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", HeadRefusal::kHost},
      {"two hosts on 1.0", "GET / HTTP/1.0\r\nHost: a\r\nhost: b\r\n\r\n", HeadRefusal::kHost},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       HeadRefusal::kAmbiguousFraming},
      {"two lengths",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
       HeadRefusal::kAmbiguousFraming},
      {"same length twice",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n",
       HeadRefusal::kAmbiguousFraming},
      {"two codings",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       HeadRefusal::kAmbiguousFraming},
      {"length list", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3, 3\r\n\r\n",
       HeadRefusal::kContentLength},
      {"signed length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +3\r\n\r\n",
       HeadRefusal::kContentLength},
      {"empty length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n\r\n",
       HeadRefusal::kContentLength},
      {"huge length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1234567890123456789\r\n\r\n",
       HeadRefusal::kContentLength},
      {"unknown coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
       HeadRefusal::kTransferCoding},
      {"coding list", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       HeadRefusal::kTransferCoding},
      {"chunked on 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
       HeadRefusal::kTransferCoding},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(parse(k.block).refusal, k.want) << k.name;
    // Takes the expected reason, not the parsed one, so the mapping to 400 is checked even when
    // the line above fails.
    EXPECT_EQ(RefusalStatus(k.want), 400);
  }
}

TEST(RequestHead, AcceptedHeads) {
  // One head covers several allowances: bare LF line ends, lower-case field names, and blanks on
  // both sides of a value, which are trimmed ("  spaced \t" becomes "spaced").
  auto p = parse("POST /a?b=1 HTTP/1.1\nhost: x\nX-Two:  spaced \t\ncontent-length: 012\n\n");
  ASSERT_EQ(p.refusal, HeadRefusal::kNone);
  EXPECT_EQ(p.head.method, "POST");
  EXPECT_EQ(p.head.target, "/a?b=1");
  EXPECT_EQ(p.head.version, 11);
  // Asserted because the next lines index the list. Fields keep the order and the spelling in
  // which they arrived.
  ASSERT_EQ(p.head.fields.size(), 3u);
  EXPECT_EQ(p.head.fields[1].name, "X-Two");
  EXPECT_EQ(p.head.fields[1].value, "spaced");
  EXPECT_EQ(p.head.framing, BodyFraming::kLength);
  // "012" is read as decimal; taken as octal it would be 10.
  EXPECT_EQ(p.head.contentLength, 12u);
  EXPECT_FALSE(p.head.wantsClose);

  // CONNECT needs no Host; HTTP/1.0 needs none at all.
  EXPECT_EQ(parse("CONNECT a:1 HTTP/1.1\r\n\r\n").refusal, HeadRefusal::kNone);
  EXPECT_EQ(parse("GET / HTTP/1.0\r\n\r\n").refusal, HeadRefusal::kNone);
  // A zero length is no body.
  p = parse("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(p.head.framing, BodyFraming::kNone);
  p = parse("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: CHUNKED\r\n\r\n");
  EXPECT_EQ(p.head.framing, BodyFraming::kChunked);
  // Tabs are allowed inside values; the method stays as sent.
  p = parse("get / HTTP/1.1\r\nHost: a\r\nX: a\tb\r\n\r\n");
  ASSERT_EQ(p.refusal, HeadRefusal::kNone);
  EXPECT_EQ(p.head.method, "get");
  EXPECT_FALSE(p.head.isHead);
  EXPECT_TRUE(parse("HEAD / HTTP/1.1\r\nHost: a\r\n\r\n").head.isHead);
}

TEST(RequestHead, ConnectionAndExpectation) {
  struct Case {
    std::string_view block;
    bool wantsClose, keepAlive10, expectContinue;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", false, false, false},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: keep-alive, Close\r\n\r\n", true, false, false},
      {"GET / HTTP/1.0\r\n\r\n", true, false, false},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", false, true, false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", false, false,
       false},
      // 100-continue only for an HTTP/1.1 request with a body.
      {"POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\nContent-Length: 1\r\n\r\n", false,
       false, true},
      {"POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n\r\n", false, false, false},
      {"POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n", true, false, false},
  };
  for (const Case& k : cases) {
    auto p = parse(k.block);
    // The flags are compared only for an accepted head; a refusal here ends the test and skips the
    // rows after it.
    ASSERT_EQ(p.refusal, HeadRefusal::kNone) << k.block;
    EXPECT_EQ(p.head.wantsClose, k.wantsClose) << k.block;
    EXPECT_EQ(p.head.http10KeepAlive, k.keepAlive10) << k.block;
    EXPECT_EQ(p.head.expectContinue, k.expectContinue) << k.block;
  }
}

// The scanner finds the same end however the bytes arrive, and bounds the head.
TEST(RequestHead, ScannerFindsTheEndInPieces) {
  // Mixes LF and CRLF on purpose. The head is 16 + 8 + 6 + 2 = 32 bytes with its blank line, and
  // the four bytes of NEXT must not be counted.
  const std::string request = "GET / HTTP/1.1\r\nHost: a\nX: y\r\n\r\nNEXT";
  const std::size_t headLength = request.size() - 4;
  for (std::size_t step = 1; step <= request.size(); ++step) {
    HeadScanner scanner(1024);
    HeadEnd end;
    std::size_t have = 0;
    // Relies on a new HeadEnd starting as kNeedMore; otherwise Scan would not be called at all.
    while (end.status == HeadEnd::kNeedMore && have < request.size()) {
      have = std::min(request.size(), have + step);
      // Each call passes everything received so far, not only the new bytes, to the same scanner.
      // With a step of 5 the views are 5, 10 and so on up to 35 bytes; the end appears in the last
      // one and its length is still 32.
      end = scanner.Scan(std::string_view(request).substr(0, have));
    }
    EXPECT_EQ(end.status, HeadEnd::kDone) << step;
    EXPECT_EQ(end.length, headLength) << step;
  }

  // The bound covers the request line and the header with their line ends.
  const std::string exact = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  // 16 + 9 + 2 = 27 bytes: a limit of 27 accepts the head and 26 refuses it, so the blank line
  // counts too.
  EXPECT_EQ(HeadScanner(exact.size()).Scan(exact).status, HeadEnd::kDone);
  EXPECT_EQ(HeadScanner(exact.size() - 1).Scan(exact).status, HeadEnd::kTooLarge);
  // Without an end in sight, too many bytes are refused before the end arrives.
  EXPECT_EQ(HeadScanner(10).Scan("GET / HTTP/1.1").status, HeadEnd::kTooLarge);
  // The 14 bytes just fill the limit, which is not yet too many, so the scanner goes on waiting.
  EXPECT_EQ(HeadScanner(14).Scan("GET / HTTP/1.1").status, HeadEnd::kNeedMore);
  // Bare LF ends the head as well.
  EXPECT_EQ(HeadScanner(100).Scan("GET / HTTP/1.0\n\n").length, 16u);
}

}  // namespace
}  // namespace tarnwick::http
