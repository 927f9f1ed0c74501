// Transcripts of the MCP loop: framing, decoding, dispatch, "initialize", ids and the
// replies to everything that is not a tool.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dialog.h"
#include "transcript.h"

namespace tarnwick::mcp {
namespace {

using testing::Dialog;
using testing::Error;
using testing::Fd;
using testing::MakePipe;
using testing::kParseErrorNull;
using testing::Result;
using testing::Transcript;

// Every successful "initialize" in these tests gets this same result, whatever version the client
// asks for.
const std::string kInitResult =
    R"({"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"tarnwick","version":"1.0.0"}})";

// The replies are spelled out byte for byte here, without Result or Error, so this test still pins
// the wire format if those helpers change.
TEST(McpLoop, SampleLines) {
  EXPECT_EQ(Transcript("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}\nnot json\n"),
            "{\"jsonrpc\":\"2.0\",\"result\":{\"capabilities\":{\"tools\":{}},\"protocolVersion\":"
            "\"2024-11-05\",\"serverInfo\":{\"name\":\"tarnwick\",\"version\":\"1.0.0\"}},\"id\":"
            "1}\n"
            "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"Parse error\"},\"id\":"
            "null}\n");
}

// Each case gets a Transcript call of its own, so no case relies on an earlier "initialize". An
// empty `want` means that the loop writes nothing at all.
TEST(McpLoop, OneLineEach) {
  struct Case {
    const char* name;
    std::string line;
    std::string want;
  };
  // A missing id makes a message a notification, which gets no reply, while an id of null is still
  // a request and is answered with null. "initialize" is the exception and is answered even
  // without an id. A parse error carries the id when the line is valid JSON with a member of the
  // wrong type (id 5 comes back), but null when the JSON itself is broken.
  const Case cases[] = {
      {"initialize ignores the client's version",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1999-01-01","capabilities":{"roots":{}},"clientInfo":{"name":"x","version":"9"}}})",
       Result("1", kInitResult)},
      {"initialize without id and jsonrpc", R"({"method":"initialize"})",
       Result("null", kInitResult)},
      {"initialize with another jsonrpc text",
       R"({"jsonrpc":"1.0","id":"i","method":"initialize"})", Result("\"i\"", kInitResult)},
      {"keys matched without regard to case", R"({"JSONRPC":"2.0","Id":4,"METHOD":"initialize"})",
       Result("4", kInitResult)},
      {"the last of repeated keys counts", R"({"id":1,"method":"tools/x","id":2,"method":"ping"})",
       Result("2", "{}")},
      {"white space around the value", " \t{\"id\":3,\"method\":\"ping\"} \t", Result("3", "{}")},
      {"empty line", "", kParseErrorNull},
      {"blank line", " \t ", kParseErrorNull},
      {"jsonrpc of the wrong type", R"({"jsonrpc":2,"id":5,"method":"initialize"})",
       Error("5", -32700, "Parse error")},
      {"method of the wrong type", R"({"jsonrpc":"2.0","id":9,"method":["initialize"]})",
       Error("9", -32700, "Parse error")},
      {"syntax error drops the id", R"({"jsonrpc":"2.0","id":3,"method":"initialize")",
       kParseErrorNull},
      {"text after the value", R"({"id":1,"method":"initialize"} x)", kParseErrorNull},
      {"two values on one line", R"({"id":1,"method":"ping"}{"id":2,"method":"ping"})",
       kParseErrorNull},
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"initialize"}])", kParseErrorNull},
      {"bare text", R"("initialize")", kParseErrorNull},
      {"bare number", "42", kParseErrorNull},
      {"bare boolean", "true", kParseErrorNull},
      {"id out of the number range", R"({"id":1e400,"method":"ping"})", kParseErrorNull},
      {"null is an empty notification", "null", ""},
      {"notification of an unknown method",
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {"cancel notification",
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})", ""},
      {"ping notification", R"({"jsonrpc":"2.0","method":"ping"})", ""},
      {"ping request", R"({"jsonrpc":"2.0","id":7,"method":"ping"})", Result("7", "{}")},
      {"ping request with a null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       Result("null", "{}")},
      {"unknown request", R"({"jsonrpc":"2.0","id":8,"method":"resources/list"})",
       Error("8", -32601, "Method not found")},
      {"unknown request with a null id", R"({"jsonrpc":"2.0","id":null,"method":"prompts/list"})",
       Error("null", -32601, "Method not found")},
      {"method names are case-sensitive", R"({"jsonrpc":"2.0","id":"x","method":"Initialize"})",
       Error("\"x\"", -32601, "Method not found")},
      {"request without method", R"({"jsonrpc":"2.0","id":10})",
       Error("10", -32601, "Method not found")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Transcript(c.line + "\n"), c.want) << c.name << "\n  line: " << c.line;
  }
}

TEST(McpLoop, IdsAreWrittenBackAsDecoded) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Integers that fit 64 bits come back digit for digit: 9007199254740993 is 2^53 + 1, which a
  // double would round. One past the unsigned maximum, 18446744073709551616, falls back to a
  // double and returns as 18446744073709552000. Object keys come back sorted, "<" stays escaped
  // and "é" is written as itself.
  const Case cases[] = {
      {R"("a")", R"("a")"},
      {R"("")", R"("")"},
      {R"("\u003c\u00e9\n")", R"("\u003cé\n")"},
      {"7", "7"},
      {"7.0", "7"},
      {"1.5", "1.5"},
      {"1e2", "100"},
      {"1E2", "100"},
      {"-5", "-5"},
      {"0", "0"},
      {"9007199254740993", "9007199254740993"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "18446744073709552000"},
      {"0.1", "0.1"},
      {"1e-7", "1e-07"},
      {"1e21", "1e+21"},
      {"true", "true"},
      {R"({"b":1,"a":[2,"x"]})", R"({"a":[2,"x"],"b":1})"},
      {"[]", "[]"},
  };
  for (const Case& c : cases) {
    // The id is pasted in as raw JSON, which is why the string cases carry their own quotes.
    EXPECT_EQ(Transcript(R"({"jsonrpc":"2.0","method":"ping","id":)" + c.in + "}\n"),
              Result(c.out, "{}"))
        << "id " << c.in;
  }
}

TEST(McpLoop, Framing) {
  const std::string ping1 = R"({"id":1,"method":"ping"})";
  const std::string ping2 = R"({"id":2,"method":"ping"})";
  const std::string reply1 = Result("1", "{}");
  const std::string reply2 = Result("2", "{}");

  // A ping padded with a member nobody reads to exactly `size` bytes.
  auto padded = [](std::size_t size) {
    std::string line = R"({"id":3,"method":"ping","pad":""})";
    // The padding goes in before the closing quote and brace, inside the empty "pad" string. The
    // template is 33 bytes long, so a size of 1048575 adds 1048542 times 'p'. A `size` below 33
    // would wrap the unsigned subtraction.
    line.insert(line.size() - 2, size - line.size(), 'p');
    return line;
  };
  const std::size_t longest = 1048575;
  // Guards the helper: the cases below differ by single bytes and would prove nothing if the
  // padding were off.
  ASSERT_EQ(padded(longest).size(), longest);

  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  // An over-long line costs exactly one parse error with a null id, whatever its length, and the
  // line after it is answered as usual. With CRLF the CR uses up one byte, so the longest content
  // is 1048574. Two pings joined by a bare CR are one line with text after the value, hence a
  // single error.
  const Case cases[] = {
      {"CRLF line ends", ping1 + "\r\n" + ping2 + "\r\n", reply1 + reply2},
      {"last line without line feed", ping1 + "\n" + ping2, reply1 + reply2},
      {"last line with CR only", ping1 + "\r", reply1},
      {"CR inside a line is no line end", ping1 + "\r" + ping2 + "\n", kParseErrorNull},
      {"blank line between requests", ping1 + "\n\n" + ping2 + "\n",
       reply1 + kParseErrorNull + reply2},
      {"end of input without a request", "", ""},
      {"longest line", padded(longest) + "\n" + ping1 + "\n", Result("3", "{}") + reply1},
      {"longest line with CRLF", padded(longest - 1) + "\r\n" + ping1 + "\n",
       Result("3", "{}") + reply1},
      {"one byte too long, then a good line", padded(longest + 1) + "\n" + ping1 + "\n",
       kParseErrorNull + reply1},
      {"several MiB too long, then a good line", padded(5 * longest) + "\n" + ping1 + "\n" + ping2,
       kParseErrorNull + reply1 + reply2},
      {"too long at end of input", ping1 + "\n" + padded(longest + 1), reply1 + kParseErrorNull},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Transcript(c.input), c.want) << c.name;
  }
}

// Six lines give five replies: the notification leaves no gap, the broken "{" is answered in its
// own place, and a second "initialize" is answered like the first.
TEST(McpLoop, RepliesComeInOrderOfTheLines) {
  const std::string input =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"initialize"})"
      "\n"
      "{\n"
      R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})"
      "\n";
  EXPECT_EQ(Transcript(input), Result("0", kInitResult) + Result("1", "{}") +
                                   Result("2", kInitResult) + kParseErrorNull +
                                   Error("3", -32601, "Method not found"));
}

TEST(McpLoop, RepliesReadyTogetherGoOutInOneWriteOfWholeLines) {
  // All the input is in the pipe before the loop starts, so its first read takes every line.
  std::string input;
  std::string want;
  for (int id = 1; id <= 200; ++id) {
    input += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})" "\n";
    want += Result(std::to_string(id), "{}");
  }
  auto [inR, inW] = MakePipe();
  // The loop is not reading yet, so the pipe must hold all the input or this write would block.
  // 200 pings come to about 8.5 KB, well under the 64 KiB a Linux pipe holds by default.
  ASSERT_EQ(::write(inW.get(), input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // The loop runs on this very thread, so it has to meet the end of the input to return.
  inW.reset();
  // A packet socket keeps the bounds of every write(2), so the reader sees each one.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  Fd outR(pair[0]);
  Fd outW(pair[1]);
  executor::Limiter limiter;
  RunMCPLoop(cancel::Context::Background(), inR.get(), outW.get(), config::AllowedCommands,
             limiter);
  // Closing the write end makes recv return 0 after the last packet; left open, the reading below
  // would block forever.
  outW.reset();
  std::vector<std::string> writes;
  // recv drops whatever part of a packet does not fit, so the buffer is far larger than all the
  // replies together.
  std::vector<char> packet(1 << 20);
  for (;;) {
    const ssize_t n = ::recv(outR.get(), packet.data(), packet.size(), 0);
    ASSERT_GE(n, 0);
    if (n == 0) break;
    writes.emplace_back(packet.data(), static_cast<std::size_t>(n));
  }
  // One packet means one write; a reply sent on its own would show up as a further element.
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], want);
}

TEST(McpLoop, NoReplyWaitsForALineStillToCome) {
  // Declared before the Dialog so that it is destroyed after it: the Dialog's destructor joins the
  // thread that uses this limiter.
  executor::Limiter limiter;
  Dialog d(config::AllowedCommands, limiter);
  // Two whole lines and the start of a third in one write: both replies come while the third
  // line is unfinished and the input stays open.
  d.SendBytes(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n"
              R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n"
              R"({"jsonrpc":"2.0","id":3,)");
  // A reply held back for the third line would make Next time out and return nullopt, which fails
  // the comparison.
  EXPECT_EQ(d.Next(), R"({"jsonrpc":"2.0","result":{},"id":1})");
  EXPECT_EQ(d.Next(), R"({"jsonrpc":"2.0","result":{},"id":2})");
  // Completes the line begun above, so the loop must have kept its first part while it answered
  // the other two.
  d.SendBytes(R"("method":"ping"})" "\n");
  EXPECT_EQ(d.Next(), R"({"jsonrpc":"2.0","result":{},"id":3})");
  // A single line is answered on its own.
  d.Send(R"({"jsonrpc":"2.0","id":4,"method":"ping"})");
  EXPECT_EQ(d.Next(), R"({"jsonrpc":"2.0","result":{},"id":4})");
  // The input is closed first, since Join only waits and does nothing itself to end the loop.
  d.CloseInput();
  EXPECT_TRUE(d.Join());
}

}  // namespace
}  // namespace tarnwick::mcp
