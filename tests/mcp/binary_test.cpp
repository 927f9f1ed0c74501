// The real binary in MCP mode: stdout carries reply lines only, the log goes to stderr,
// and the process ends with status 0 at the end of its input.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/service.h"
#include "support/subprocess.h"

namespace tarnwick::mcp {
namespace {

using tarnwick::testing::RunOptions;
using tarnwick::testing::RunResult;
using tarnwick::testing::RunService;

const std::regex kStartLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Agent MCP mode is Starting\.\.\.\n)");

TEST(McpBinary, EndOfInputAtOnce) {
  const RunResult r = RunService({"-mode", "mcp"});
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::regex_match(r.err, kStartLine)) << r.err;
}

TEST(McpBinary, AnswersOnStdoutOnly) {
  RunOptions options;
  options.input =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}\r\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      "\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"rm\"}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\"}";
  const RunResult r = RunService({"-mode=mcp"}, options);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out,
            "{\"jsonrpc\":\"2.0\",\"result\":{\"capabilities\":{\"tools\":{}},\"protocolVersion\":"
            "\"2024-11-05\",\"serverInfo\":{\"name\":\"tarnwick\",\"version\":\"1.0.0\"}},\"id\":"
            "1}\n"
            "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"Parse error\"},\"id\":"
            "null}\n"
            "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32602,\"message\":\"Tool rm not found in "
            "whitelist\"},\"id\":2}\n"
            "{\"jsonrpc\":\"2.0\",\"result\":{},\"id\":3}\n");
  EXPECT_TRUE(std::regex_match(r.err, kStartLine)) << r.err;
}

// Twenty calls run at once over standard input, as the slots promise, and the twenty-first
// is refused at once.
TEST(McpBinary, TwentyCallsRunAtOnceAndTheTwentyFirstIsRefused) {
  RunOptions options;
  for (int id = 1; id <= 21; ++id) {
    options.input +=
        R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
        R"(,"method":"tools/call","params":{"name":"ping","arguments":{"args":["127.0.0.1"]}}})"
        "\n";
  }
  const RunResult r = RunService({"-mode", "mcp"}, options);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(r.out.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 21u) << r.out;
  // The refusal comes first: it is written while the twenty still run.
  EXPECT_EQ(
      lines[0],
      R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Too many request(429),please retry in 15-30 seconds."},"id":21})");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find(R"("isError":false)"), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find("127.0.0.1 ping statistics"), std::string::npos) << lines[i];
  }
}

}  // namespace
}  // namespace tarnwick::mcp
