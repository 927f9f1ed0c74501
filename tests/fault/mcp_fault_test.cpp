// The real binary in MCP mode with a hostile or broken client: output that nobody reads,
// input that ends in the middle of a line, and a flood of garbage. The process must never
// hang, must write nothing but reply lines, and must end the way the protocol says.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "support/service.h"
#include "support/subprocess.h"

namespace tarnwick::fault {
namespace {

using namespace std::chrono_literals;
using tarnwick::testing::RunOptions;
using tarnwick::testing::RunResult;
using tarnwick::testing::RunService;
using tarnwick::testing::Service;

const std::regex kStartLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Agent MCP mode is Starting\.\.\.\n)");

constexpr std::string_view kParseError =
    R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})"
    "\n";

std::string InitializeReply(std::string_view id) {
  return R"({"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"tarnwick","version":"1.0.0"}},"id":)" +
         std::string(id) + "}\n";
}

std::string Initialize(std::string_view id) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"initialize"})";
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

TEST(FaultMcp, AReaderThatWentAwayEndsTheProcessCleanly) {
  Service service({.args = {"-mode", "mcp"},
                   .in = Service::Stream::kPipe,
                   .out = Service::Stream::kPipe});
  service.CloseOut();
  ASSERT_TRUE(WriteAll(service.In(), Initialize("1") + "\n"));
  const int status = service.WaitEnd();
  ASSERT_NE(status, -1) << "the process still runs";
  // No death by SIGPIPE: the failed write ends the loop and the process exits 0.
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(std::regex_match(service.Err(), kStartLine)) << service.Err();
}

TEST(FaultMcp, AClosedStandardOutputNeitherStopsNorCorruptsTheLoop) {
  // With descriptor 1 closed, the first descriptor the process opens gets number 1; a
  // reply must never end up in it (for a run, that would be the child's output pipe).
  Service service({.args = {"-mode", "mcp"},
                   .in = Service::Stream::kPipe,
                   .out = Service::Stream::kClosed});
  ASSERT_TRUE(WriteAll(
      service.In(),
      Initialize("1") + "\n" +
          R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"ping","arguments":{"args":["127.0.0.1"]}}})"
          "\n" +
          Initialize("3") + "\n"));
  service.CloseIn();
  const int status = service.WaitEnd(60s);
  ASSERT_NE(status, -1) << "the process still runs";
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(std::regex_match(service.Err(), kStartLine)) << service.Err();
}

TEST(FaultMcp, InputThatEndsInTheMiddleOfALine) {
  struct Case {
    std::string input;
    std::string out;
  };
  const std::vector<Case> cases = {
      {Initialize("1"), InitializeReply("1")},
      {Initialize("1") + "\r", InitializeReply("1")},
      {Initialize("1") + "\n" + Initialize("2"), InitializeReply("1") + InitializeReply("2")},
      {R"({"jsonrpc":"2.0","id":1,"meth)", std::string(kParseError)},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"\xe2\x82", std::string(kParseError)},
      {Initialize("1") + "\n{", InitializeReply("1") + std::string(kParseError)},
      {"\r", std::string(kParseError)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    RunOptions options;
    options.input = c.input;
    const RunResult r = RunService({"-mode", "mcp"}, options);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(std::regex_match(r.err, kStartLine)) << r.err;
  }
}

TEST(FaultMcp, AFloodOfGarbageLinesGetsOneParseErrorEach) {
  // 100,000 lines, none of them a JSON object: shapes that parsers trip over, and
  // pseudo-random bytes (never a line feed) behind a "#", which no JSON value starts with.
  const std::vector<std::string> shapes = {
      "",
      "   ",
      "{",
      "}",
      "[]",
      "[" + Initialize("1") + "]",
      "\"text\"",
      "12",
      "true",
      std::string("\0\0\0", 3),
      "\xff\xfe\xfd",
      "{\"id\":1,\"method\":\"initialize\"",
      "{\"id\":1}}",
      "{\"id\":1,\"method\":\"initialize\"} x",
      std::string(1000, '['),
      "{\"a\":\"\\ud800\"}",
  };
  std::string input;
  std::uint32_t seed = 12345;
  for (int i = 0; i < 100000; ++i) {
    if (i % 2 == 0) {
      input += shapes[(i / 2) % shapes.size()];
    } else {
      input += '#';
      for (int k = 0; k < 40; ++k) {
        seed = seed * 1103515245u + 12345u;
        char c = static_cast<char>(seed >> 24);
        input += c == '\n' ? ' ' : c;
      }
    }
    input += '\n';
  }
  input += Initialize("100001") + "\n";

  RunOptions options;
  options.input = input;
  options.timeout = std::chrono::milliseconds(300000);
  const RunResult r = RunService({"-mode", "mcp"}, options);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  std::string expected;
  expected.reserve(100000 * kParseError.size() + 200);
  for (int i = 0; i < 100000; ++i) expected += kParseError;
  expected += InitializeReply("100001");
  EXPECT_EQ(r.out.size(), expected.size());
  EXPECT_TRUE(r.out == expected) << "the replies differ from 100,000 parse errors and one reply";
  EXPECT_TRUE(std::regex_match(r.err, kStartLine)) << r.err.substr(0, 2000);
}

}  // namespace
}  // namespace tarnwick::fault
