// The binary's command line: flags, help, exit statuses and the mode choice.

#include <gtest/gtest.h>


#include "support/log_lines.h"
#include "support/service.h"
#include "support/subprocess.h"

namespace tarnwick {
namespace {

using testing::LogMessages;
using testing::kServiceBinary;
using testing::RunService;

// The expected usage text is compared byte for byte, so the line breaks, the tab and the Chinese
// description all count.
std::string help() {
  return "Usage of " + kServiceBinary + ":\n  -mode string\n    \t运行模式 (default \"http\")\n";
}

// Asking for help exits with 0 and a flag error with 2, and both leave stdout empty. The error
// names the flag with one dash and without its value, so "--x=y" is reported as "-x". That case
// also shows that a valid -mode before the bad flag starts nothing.
TEST(Entry, HelpAndFlagErrorsGoToStderrWithTheirStatus) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string err;
  } cases[] = {
      {{"-h"}, 0, help()},
      {{"-help"}, 0, help()},
      {{"--help"}, 0, help()},
      {{"-mode"}, 2, "flag needs an argument: -mode\n" + help()},
      {{"-x"}, 2, "flag provided but not defined: -x\n" + help()},
      {{"-mode=mcp", "--x=y"}, 2, "flag provided but not defined: -x\n" + help()},
      {{"---mode=mcp"}, 2, "bad flag syntax: ---mode=mcp\n" + help()},
  };
  for (const Case& c : cases) {
    auto r = RunService(c.args);
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << where;
    EXPECT_EQ(r.err, c.err) << where;
    EXPECT_EQ(r.out, "") << where;
  }
}

TEST(Entry, McpModeAtEndOfInputLogsOneLineAndExitsZero) {
  // One or two dashes, and "=" or a separate argument, all mean the same. In the last case the
  // flag is given twice and the later value wins.
  for (auto args : std::vector<std::vector<std::string>>{
           {"-mode=mcp"}, {"-mode", "mcp"}, {"--mode=mcp"}, {"--mode", "mcp"},
           {"-mode=http", "-mode=mcp"}}) {
    auto r = RunService(args);
    std::string where = ::testing::PrintToString(args);
    EXPECT_EQ(r.exitCode, 0) << where;
    EXPECT_EQ(LogMessages(r.err), "Agent MCP mode is Starting...\n") << where;
    EXPECT_EQ(r.out, "") << where;
  }
}

// Every other mode value selects HTTP. An address that cannot be listened on makes the
// HTTP branch show itself without touching port 8084: the start line, then the fatal line.
TEST(Entry, AnyOtherModeValueSelectsHttp) {
  // The value must equal "mcp" exactly, so other letter case, a trailing blank or an empty value
  // all lead to HTTP. Flag parsing stops at the first plain word, which is why the -mode=mcp after
  // "word" has no effect.
  for (auto args : std::vector<std::vector<std::string>>{
           {}, {"-mode=MCP"}, {"-mode=Mcp"}, {"-mode="}, {"-mode", "mcp "}, {"-mode=http"},
           {"-mode=mcp", "-mode=http"}, {"word", "-mode=mcp"}}) {
    testing::RunOptions options;
    options.env = {"Tailscale_Addr=192.0.2.10:9000"};
    auto r = RunService(args, options);
    std::string where = ::testing::PrintToString(args);
    EXPECT_EQ(r.exitCode, 1) << where;
    std::string messages = LogMessages(r.err);
    EXPECT_TRUE(messages.starts_with("Starting listen server on 8084...\n"
                                     "Server failed to start: "))
        << where << "\n" << messages;
    // The prefix check above would accept further lines, so the count makes sure that nothing is
    // logged after the fatal line.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), '\n'), 2) << messages;
    EXPECT_EQ(r.out, "") << where;
  }
}

}  // namespace
}  // namespace tarnwick
