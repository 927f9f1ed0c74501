// Request bodies read without a socket: each framing fed in pieces of every size gives the
// same body and leaves the bytes after it for the next request; a malformed chunk is
// refused with the text the handler's read fails with.

#include "http/body_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tarnwick::http {
namespace {

struct Outcome {
  std::string body;
  std::string status;  // "done", "need more" or the refusal text
  std::string rest;    // what was left after the body
};

// Feeds `wire` in pieces of `step` bytes (the unconsumed bytes kept, as the read buffer
// keeps them) until the body ends, is refused, or the bytes run out.
Outcome Read(BodyFraming framing, std::uint64_t length, std::string_view wire, std::size_t step) {
  BodyReader reader(4096);
  reader.Start(framing, length);
  Outcome out;
  std::string buffered;
  std::size_t fed = 0;
  for (;;) {
    BodyStep s = reader.Next(buffered);
    // The data points into what was consumed.
    out.body += s.data;
    buffered.erase(0, s.consumed);
    if (s.status == BodyStep::kData) {
      EXPECT_FALSE(s.data.empty());
      if (!reader.Done()) continue;
      s = reader.Next(buffered);
    }
    if (s.status == BodyStep::kDone) {
      out.status = "done";
      break;
    }
    if (s.status == BodyStep::kRefused) {
      out.status = std::string(s.why);
      break;
    }
    if (fed == wire.size()) {
      out.status = "need more";
      break;
    }
    const std::size_t n = std::min(step, wire.size() - fed);
    buffered.append(wire.substr(fed, n));
    fed += n;
  }
  out.rest = buffered + std::string(wire.substr(fed));
  return out;
}

TEST(BodyReader, FramingsInPiecesOfEverySize) {
  struct Case {
    std::string name;
    BodyFraming framing;
    std::uint64_t length;
    std::string wire;
    Outcome want;
  } cases[] = {
      {"no body", BodyFraming::kNone, 0, "GET /next", {"", "done", "GET /next"}},
      {"length", BodyFraming::kLength, 5, "helloGET", {"hello", "done", "GET"}},
      {"length, short", BodyFraming::kLength, 9, "hello", {"hello", "need more", ""}},
      {"chunked",
       BodyFraming::kChunked,
       0,
       "4\r\nWiki\r\n5;name=value\r\npedia\r\n0\r\nTrailer: x\r\n\r\nGET",
       {"Wikipedia", "done", "GET"}},
      {"chunked, bare LF in the size line",
       BodyFraming::kChunked,
       0,
       "3\nabc\r\n0\r\n\r\nX",
       {"abc", "done", "X"}},
      {"chunked, cut short", BodyFraming::kChunked, 0, "4\r\nWi", {"Wi", "need more", ""}},
      {"chunked, bad size",
       BodyFraming::kChunked,
       0,
       "zz\r\nabc\r\n0\r\n\r\n",
       {"", "malformed chunked encoding", ""}},
      {"chunked, data without CRLF",
       BodyFraming::kChunked,
       0,
       "3\r\nabcX\r\n0\r\n\r\n",
       {"abc", "malformed chunked encoding", ""}},
  };
  for (const Case& c : cases) {
    for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{4096}}) {
      const std::string where = c.name + ", pieces of " + std::to_string(step);
      Outcome got = Read(c.framing, c.length, c.wire, step);
      EXPECT_EQ(got.body, c.want.body) << where;
      EXPECT_EQ(got.status, c.want.status) << where;
      if (c.want.status == "done") {
        EXPECT_EQ(got.rest, c.want.rest) << where;
      }
    }
  }
}

TEST(BodyReader, StaysEndedAndStartsAgain) {
  BodyReader reader(4096);
  reader.Start(BodyFraming::kChunked, 0);
  EXPECT_FALSE(reader.Done());
  EXPECT_EQ(reader.Next("x\r\n").status, BodyStep::kRefused);
  EXPECT_EQ(reader.Next("0\r\n\r\n").status, BodyStep::kRefused);
  reader.Start(BodyFraming::kChunked, 0);
  BodyStep s = reader.Next("0\r\n\r\nrest");
  EXPECT_EQ(s.status, BodyStep::kDone);
  EXPECT_EQ(s.consumed, 5u);
  EXPECT_TRUE(reader.Done());
  EXPECT_EQ(reader.Next("rest").status, BodyStep::kDone);
  EXPECT_EQ(reader.Next("rest").consumed, 0u);
}

}  // namespace
}  // namespace tarnwick::http
