// The real binary in MCP mode: stdout carries reply lines only, the log goes to stderr,
// and the process ends with status 0 at the end of its input.

#include <gtest/gtest.h>

#include <regex>
#include <string>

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

}  // namespace
}  // namespace tarnwick::mcp
