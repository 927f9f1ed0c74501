// The framing of answers without a socket: what goes on the wire for each way a handler can
// write, end to end (head and body), with a fixed date.

#include "http/response_encoder.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::http {
namespace {

// The encoder gets its date by calling a function, so a constant text here lets whole heads be
// compared byte for byte.
std::string_view FixedDate() { return "<date>"; }

// What a handler does, in order.
struct Step {
  // Wire reads text[0] for kWrite and text[0] and text[1] for kField without checking the size.
  // The helpers below supply that many; a Step written out by hand must do the same.
  enum Kind { kWrite, kFlush, kFlushEach, kStatus, kField, kCloseAfter } kind;
  std::vector<std::string> text;  // kWrite: one; kFlushEach: the pieces; kField: name, value
  int status = 0;
};

Step Write(std::string s) { return {Step::kWrite, {std::move(s)}}; }
Step Flush() { return {Step::kFlush, {}}; }
Step FlushEach(std::vector<std::string> pieces) { return {Step::kFlushEach, std::move(pieces)}; }
Step Status(int code) { return {Step::kStatus, {}, code}; }
Step Field(std::string name, std::string value) {
  return {Step::kField, {std::move(name), std::move(value)}};
}

void Append(std::string& wire, std::span<const std::string_view> segments) {
  for (std::string_view s : segments) wire += s;
}

// The bytes the session sends for `steps` and the handler's end, calling the encoder as the
// session does.
std::string Wire(const AnswerTo& to, const std::vector<Step>& steps, bool* closes = nullptr) {
  ResponseEncoder enc(FixedDate);
  enc.Start(to);
  std::string wire;
  for (const Step& s : steps) {
    switch (s.kind) {
      case Step::kWrite: {
        std::string_view data = s.text[0];
        // A write reaches the wire only when it is neither dropped nor held back. In the case with
        // two writes of 40000 bytes the first is held and the second no longer fits, so Encode
        // sends both as one chunk of 80000 bytes.
        if (enc.DropsBody() || enc.Buffer(data)) break;
        // Encode returns views, which may point into data itself, so Append copies the bytes out
        // first and Sent is called only once they have been taken.
        Append(wire, enc.Encode({&data, 1}, false));
        enc.Sent();
        break;
      }
      case Step::kFlush:
        // A flush is an Encode with no new pieces that is not the end: it pushes out the head and
        // whatever is buffered. With nothing new it must add no bytes, since a chunk of length 0
        // would end a chunked body.
        Append(wire, enc.Encode({}, false));
        enc.Sent();
        break;
      case Step::kFlushEach: {
        // The views point into the step's own strings, which outlive the call because the caller
        // holds the steps.
        std::vector<std::string_view> pieces(s.text.begin(), s.text.end());
        // An empty list has to stop here, as Encode with no pieces would act as a flush and send
        // the head early.
        if (pieces.empty() || enc.DropsBody()) break;
        Append(wire, enc.Encode(pieces, false));
        enc.Sent();
        break;
      }
      case Step::kStatus:
        enc.SetStatus(s.status);
        break;
      case Step::kField:
        enc.SetHeader(s.text[0], s.text[1]);
        break;
      case Step::kCloseAfter:
        enc.CloseAfter();
        break;
    }
  }
  // The handler's end. If nothing has gone out yet the whole body is known and the head can state
  // its length; after a chunked head this adds the closing chunk of length 0.
  Append(wire, enc.Encode({}, true));
  enc.Sent();
  // Asked only after the last Encode, because the framing chosen for the head can itself demand
  // the close, as it does for a streamed answer to HTTP/1.0.
  if (closes != nullptr) *closes = enc.ClosesAfter();
  return wire;
}

constexpr std::string_view kPlain = "Content-Type: text/plain; charset=utf-8\r\n";
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nDate: <date>\r\n" + std::string(kPlain) +
                                 "Transfer-Encoding: chunked\r\n\r\n";

// Chunk sizes in the expected bytes are hexadecimal: 13880 stands for 80000, and 16 in the
// sniffing case for 22, the 5 buffered bytes plus the 17 of the first piece. Fields set by the
// handler come sorted together with Date, while the computed ones follow in a fixed order.
TEST(ResponseEncoder, WhatGoesOnTheWire) {
  const AnswerTo http11{.version = 11};
  const AnswerTo http10{.version = 10};
  const AnswerTo head{.version = 11, .isHead = true};
  struct Case {
    std::string name;
    AnswerTo to;
    std::vector<Step> steps;
    std::string wire;
    // Whether the connection must end after the answer: in the table that is so when the server or
    // the client asks for it, and for HTTP/1.0 whether streamed or whole.
    bool closes;
  } cases[] = {
      {"nothing written",
       http11,
       {},
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n",
       false},
      {"two writes, one body",
       http11,
       {Write("hello "), Write("world")},
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 11\r\n" + std::string(kPlain) +
           "\r\nhello world",
       false},
      {"status and type of the handler",
       http11,
       {Field("content-type", "application/json"), Status(429), Write("{}")},
       "HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json\r\nDate: "
       "<date>\r\nContent-Length: 2\r\n\r\n{}",
       false},
      {"a field set twice, CR and LF in a value",
       http11,
       {Field("x-a", "1"), Field("X-A", "2\r\nInjected: yes"), Status(204)},
       "HTTP/1.1 204 No Content\r\nX-A: 2  Injected: yes\r\nDate: <date>\r\n\r\n",
       false},
      {"a second status changes nothing",
       http11,
       {Status(404), Status(500), Status(99)},
       "HTTP/1.1 404 Not Found\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n",
       false},
      {"flushed: chunked, no empty chunk for an empty flush",
       http11,
       {Write("line1\n"), Flush(), Flush(), Write("b")},
       kChunkedHead + "6\r\nline1\n\r\n1\r\nb\r\n0\r\n\r\n",
       false},
      {"FlushEach: one chunk per piece, the first joined by what was written",
       http11,
       {Write("x"), FlushEach({"a\n", "", "b\n"}), FlushEach({"c\n"})},
       kChunkedHead + "3\r\nxa\n\r\n2\r\nb\n\r\n2\r\nc\n\r\n0\r\n\r\n",
       false},
      {"the same by Write and Flush",
       http11,
       {Write("x"), Write("a\n"), Flush(), Write(""), Flush(), Write("b\n"), Flush(), Write("c\n"),
        Flush()},
       kChunkedHead + "3\r\nxa\n\r\n2\r\nb\n\r\n2\r\nc\n\r\n0\r\n\r\n",
       false},
      {"beyond the buffer: chunked",
       http11,
       {Write(std::string(40000, 'b')), Write(std::string(40000, 'b')), Write("end")},
       kChunkedHead + "13880\r\n" + std::string(80000, 'b') + "\r\n3\r\nend\r\n0\r\n\r\n",
       false},
      {"HTTP/1.0 streamed: delimited by the close",
       http10,
       {Write("a\n"), Flush(), Write("b\n")},
       "HTTP/1.1 200 OK\r\nDate: <date>\r\n" + std::string(kPlain) + "\r\na\nb\n",
       true},
      {"HTTP/1.0 whole",
       http10,
       {Write("hello")},
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 5\r\n" + std::string(kPlain) +
           "\r\nhello",
       true},
      {"HEAD: the length of what was buffered, no body",
       head,
       {Write("hello")},
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 5\r\n" + std::string(kPlain) + "\r\n",
       false},
      {"HEAD streamed: nothing after the head",
       head,
       {Write("line\n"), Flush(), Write("more\n"), FlushEach({"x", "y"})},
       "HTTP/1.1 200 OK\r\nDate: <date>\r\n" + std::string(kPlain) + "\r\n",
       false},
      {"304: the body is dropped",
       http11,
       {Status(304), Write("x"), Flush(), Write("y")},
       "HTTP/1.1 304 Not Modified\r\nDate: <date>\r\n\r\n",
       false},
      {"the server closes: said in the head",
       http11,
       {Step{Step::kCloseAfter, {}}, Write("x")},
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 1\r\n" + std::string(kPlain) +
           "Connection: close\r\n\r\nx",
       true},
      {"the client closes",
       {.version = 11, .wantsClose = true},
       {},
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       true},
      {"the type is sniffed across the buffered bytes and the first piece",
       http11,
       {Write("  <HT"), FlushEach({"ML><body>x</body>", "\x01"})},
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Type: text/html; "
       "charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n16\r\n  <HTML><body>x</body>\r\n1\r\n"
       "\x01\r\n0\r\n\r\n",
       false},
  };
  for (const Case& c : cases) {
    bool closes = false;
    // Wire builds a new encoder for each case, so no status, field or buffered byte carries over
    // from the case before.
    EXPECT_EQ(Wire(c.to, c.steps, &closes), c.wire) << c.name;
    EXPECT_EQ(closes, c.closes) << c.name;
  }
}

// One piece or none goes out where it is; several are joined into one buffer.
TEST(ResponseEncoder, OnePieceIsNotCopied) {
  ResponseEncoder enc(FixedDate);
  enc.Start({});
  // The piece goes straight to Encode without passing through Buffer, so there are no earlier
  // bytes it would have to be joined with.
  const std::string piece(100000, 'p');
  std::string_view one = piece;
  auto segments = enc.Encode({&one, 1}, false);
  ASSERT_FALSE(segments.empty());
  bool found = false;
  // Comparing addresses is what proves the point: a copy would hold the same text but start
  // somewhere else.
  for (std::string_view s : segments) found = found || s.data() == piece.data();
  EXPECT_TRUE(found);
  enc.Sent();
  const std::vector<std::string_view> two = {"a", "b"};
  // Both pieces and whatever framing they need come back as one segment, which can only be a
  // joined buffer since the two literals lie apart.
  EXPECT_EQ(enc.Encode(two, false).size(), 1u);
}

TEST(ResponseEncoder, StatusChanges) {
  ResponseEncoder enc(FixedDate);
  enc.Start({});
  // A refused code does not use up the one chance to set the status: after 1000 and 99 the 201 is
  // still accepted, and only then is 202 turned away.
  EXPECT_EQ(enc.SetStatus(1000), ResponseEncoder::StatusChange::kOutOfRange);
  EXPECT_EQ(enc.SetStatus(99), ResponseEncoder::StatusChange::kOutOfRange);
  EXPECT_EQ(enc.SetStatus(201), ResponseEncoder::StatusChange::kSet);
  EXPECT_EQ(enc.SetStatus(202), ResponseEncoder::StatusChange::kAlreadySet);
  EXPECT_EQ(enc.Status(), 201);
  // Start begins a new answer and forgets the 201. This time a single buffered byte is enough to
  // fix the status at the default 200, so the 404 comes too late.
  enc.Start({});
  EXPECT_TRUE(enc.Buffer("x"));
  EXPECT_EQ(enc.SetStatus(404), ResponseEncoder::StatusChange::kAlreadySet);
  EXPECT_EQ(enc.Status(), 200);
}

}  // namespace
}  // namespace tarnwick::http
