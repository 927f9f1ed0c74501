/*
 * Feeds chunked bodies to the decoder whole and cut into small pieces, and expects the same result
 * either way. A helper plays the connection's part: it hands over a piece, gathers the data
 * returned and feeds the remainder until the decoder asks for more, finishes or refuses. The last
 * test drives the decoder by hand to pin what it remembers between calls.
 */
#include "http/chunked.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tarnwick::http {
namespace {

struct Decoded {
  ChunkStep::Status end = ChunkStep::kNeedMore;
  std::string body;
  std::size_t used = 0;  // bytes consumed in all
};

// Feeds `input` in pieces of `step` bytes (the whole at once for 0).
Decoded decode(std::string_view input, std::size_t step = 0, std::size_t maxTrailer = 1024) {
  ChunkedDecoder dec(maxTrailer);
  Decoded d;
  std::size_t at = 0;
  // Less-or-equal, not less, so that an empty input still gets one Feed.
  while (at <= input.size()) {
    std::size_t len = step == 0 ? input.size() - at : std::min(step, input.size() - at);
    std::string_view piece = input.substr(at, len);
    // A step carries at most one run of data, so the same piece is fed again, less what was
    // consumed, until the decoder wants more or ends.
    for (;;) {
      ChunkStep s = dec.Feed(piece);
      EXPECT_LE(s.consumed, piece.size());
      piece.remove_prefix(s.consumed);
      d.used += s.consumed;
      if (s.status == ChunkStep::kData) {
        EXPECT_FALSE(s.data.empty());
        d.body += s.data;
        continue;
      }
      if (s.status != ChunkStep::kNeedMore) {
        d.end = s.status;
        return d;
      }
      // A request for more must have used up the piece: the helper moves on to the next one here,
      // so leftover bytes would be lost.
      EXPECT_TRUE(piece.empty());
      break;
    }
    if (at == input.size()) break;
    at += len;
  }
  return d;
}

TEST(ChunkedDecoder, DecodesWholeOrInAnyPieces) {
  struct Case {
    std::string_view input, body;
  } cases[] = {
      {"4\r\nWiki\r\n5;name=value\r\npedia\r\n0\r\nTrailer: x\r\n\r\n", "Wikipedia"},
      {"0\r\n\r\n", ""},
      {"A\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
      {"a \t;ext\n0123456789\r\n0\n\n", "0123456789"},  // bare LF ends size and trailer lines
      {"000001\r\nx\r\n00\r\n\r\n", "x"},
  };
  for (const Case& k : cases) {
    const std::string input = std::string(k.input) + "GET /next";
    for (std::size_t step : {0, 1, 2, 3, 7}) {
      Decoded d = decode(input, step);
      EXPECT_EQ(d.end, ChunkStep::kDone) << k.input << " step " << step;
      EXPECT_EQ(d.body, k.body) << k.input << " step " << step;
      // The bytes after the body are left for the next request.
      EXPECT_EQ(d.used, k.input.size()) << k.input << " step " << step;
    }
  }
}

TEST(ChunkedDecoder, RefusesMalformedBodies) {
  const std::string longLine(ChunkedDecoder::kMaxLine + 1, '0');
  // 2000 bytes of value against the helper's default maxTrailer of 1024.
  const std::string longTrailer = "0\r\nX: " + std::string(2000, 'y') + "\r\n\r\n";
  struct Case {
    std::string_view name;
    std::string input;
  } cases[] = {
      {"not hex", "zz\r\nabc\r\n0\r\n\r\n"},
      {"no CRLF after data", "3\r\nabcX\r\n0\r\n\r\n"},
      {"bare LF after data", "3\r\nabc\n0\r\n\r\n"},
      {"too many digits", "fffffffffffffffff\r\n"},
      {"empty size", "\r\nabc\r\n"},
      {"signed size", "-1\r\n"},
      {"space inside size", "1 2\r\n"},
      {"CR inside size line", "3\rx\r\nabc\r\n"},
      {"CR inside trailer", "0\r\nX: a\rb\r\n\r\n"},
      {"size line too long", longLine + "\r\n"},
      {"size line too long, unfinished", longLine},
      {"trailer too long", longTrailer},
  };
  for (const Case& k : cases) {
    for (std::size_t step : {0, 1, 5}) {
      EXPECT_EQ(decode(k.input, step).end, ChunkStep::kMalformed) << k.name << " step " << step;
    }
  }
  // A size line of exactly the limit is fine.
  std::string atLimit(ChunkedDecoder::kMaxLine - 3, '0');
  EXPECT_EQ(decode(atLimit + "1\r\r\nx\r\n0\r\n\r\n").end, ChunkStep::kMalformed);  // CR inside
  EXPECT_EQ(decode(atLimit + "01\r\nx\r\n0\r\n\r\n").end,
            ChunkStep::kMalformed);  // too many digits
  // 2 + (kMaxLine - 3) = kMaxLine - 1 characters stand before the line end, or kMaxLine with the
  // CR counted. Padding with an extension instead of zeros avoids the limit on digits that the
  // previous check runs into.
  EXPECT_EQ(
      decode("3;" + std::string(ChunkedDecoder::kMaxLine - 3, 'e') + "\r\nabc\r\n0\r\n\r\n").end,
      ChunkStep::kDone);
}

TEST(ChunkedDecoder, UnfinishedBodyAsksForMoreAndResetStartsAgain) {
  ChunkedDecoder dec(1024);
  ChunkStep s = dec.Feed("5\r\nab");
  EXPECT_EQ(s.status, ChunkStep::kData);
  EXPECT_EQ(s.data, "ab");
  EXPECT_EQ(dec.Feed("").status, ChunkStep::kNeedMore);
  // Three of the five bytes are still owed, so only "Zzz" is consumed although more text follows
  // in the piece.
  s = dec.Feed("Zzz\r\n1");
  EXPECT_EQ(s.status, ChunkStep::kData);
  EXPECT_EQ(s.data, "Zzz");
  EXPECT_EQ(s.consumed, 3u);
  // The CRLF that closes the chunk and the first digit of the next size are both consumed; the
  // decoder keeps the digit, and the lone LF fed next completes a size of 1.
  s = dec.Feed("\r\n1");
  EXPECT_EQ(s.status, ChunkStep::kNeedMore);
  EXPECT_EQ(s.consumed, 3u);
  EXPECT_EQ(dec.Feed("\n").status, ChunkStep::kNeedMore);
  s = dec.Feed("x\n");
  EXPECT_EQ(s.data, "x");
  // After data only CRLF will do, unlike after a size line. The refusal then sticks until Reset.
  EXPECT_EQ(dec.Feed("\n").status, ChunkStep::kMalformed);
  EXPECT_EQ(dec.Feed("anything").status, ChunkStep::kMalformed);
  dec.Reset();
  s = dec.Feed("0\r\n\r\n");
  EXPECT_EQ(s.status, ChunkStep::kDone);
  EXPECT_EQ(s.consumed, 5u);
}

}  // namespace
}  // namespace tarnwick::http
