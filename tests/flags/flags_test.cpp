/*
 * Runs argument lists through a FlagSet that knows one string flag and compares what comes out
 * with a table row. Each row fixes the outcome and the exact text for standard error; for a
 * successful parse it also fixes the flag's value and the arguments left over. A second test pins
 * the escaping done by Quote.
 */
#include "flags/flags.h"

#include <gtest/gtest.h>

namespace tarnwick::flags {
namespace {

// Compared byte for byte, so the tab and the final newline count. Error rows expect one message
// line followed by this whole text.
constexpr char kHelp[] =
    "Usage of ./tarnwick:\n"
    "  -mode string\n"
    "    \t运行模式 (default \"http\")\n";

struct Case {
  std::vector<std::string> args;
  FlagSet::Outcome outcome;
  std::string mode;    // value after parsing (when kOk)
  std::string output;  // whole text for standard error
  // Parsing stops at the first argument that is not a flag: a lone "-" is kept here, while "--" is
  // dropped and only what follows it remains.
  std::vector<std::string> rest;
};

TEST(FlagSet, ParsesLikeTheSingleDashConvention) {
  using O = FlagSet::Outcome;
  const Case cases[] = {
      {{}, O::kOk, "http", "", {}},
      {{"-mode=mcp"}, O::kOk, "mcp", "", {}},
      {{"-mode", "mcp"}, O::kOk, "mcp", "", {}},
      {{"--mode=mcp"}, O::kOk, "mcp", "", {}},
      {{"--mode", "mcp"}, O::kOk, "mcp", "", {}},
      {{"-mode="}, O::kOk, "", "", {}},
      {{"-mode=a=b"}, O::kOk, "a=b", "", {}},
      {{"-mode", "-x"}, O::kOk, "-x", "", {}},
      {{"-mode=mcp", "-mode=http"}, O::kOk, "http", "", {}},
      {{"-mode=http", "-mode", "mcp"}, O::kOk, "mcp", "", {}},
      {{"word", "-mode=mcp"}, O::kOk, "http", "", {"word", "-mode=mcp"}},
      {{"-", "-mode=mcp"}, O::kOk, "http", "", {"-", "-mode=mcp"}},
      {{"--", "-mode=mcp"}, O::kOk, "http", "", {"-mode=mcp"}},
      {{"-mode=mcp", "--", "-x"}, O::kOk, "mcp", "", {"-x"}},
      {{"-h"}, O::kHelp, "", kHelp, {}},
      {{"-help"}, O::kHelp, "", kHelp, {}},
      {{"--help"}, O::kHelp, "", kHelp, {}},
      {{"--h"}, O::kHelp, "", kHelp, {}},
      {{"-mode"}, O::kError, "", std::string("flag needs an argument: -mode\n") + kHelp, {}},
      {{"-x"}, O::kError, "", std::string("flag provided but not defined: -x\n") + kHelp, {}},
      {{"--x=1"}, O::kError, "", std::string("flag provided but not defined: -x\n") + kHelp, {}},
      {{"---mode"}, O::kError, "", std::string("bad flag syntax: ---mode\n") + kHelp, {}},
      {{"-=x"}, O::kError, "", std::string("bad flag syntax: -=x\n") + kHelp, {}},
      {{"--=x"}, O::kError, "", std::string("bad flag syntax: --=x\n") + kHelp, {}},
      // An error later on the line wins over an earlier good value.
      {{"-mode=mcp", "-y"}, O::kError, "", std::string("flag provided but not defined: -y\n") + kHelp, {}},
  };
  for (const Case& c : cases) {
    // Fresh for each row, so that a value parsed by one row cannot pass for the default in the
    // next.
    std::string mode;
    FlagSet set("./tarnwick");
    set.String("mode", &mode, "http", "运行模式");
    FlagSet::Result r = set.Parse(c.args);
    std::string where = testing::PrintToString(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << where;
    EXPECT_EQ(r.output, c.output) << where;
    if (c.outcome == O::kOk) {
      EXPECT_EQ(mode, c.mode) << where;
      EXPECT_EQ(r.rest, c.rest) << where;
    }
  }
}

TEST(FlagSet, QuoteEscapesLikeHelpTextsDo) {
  EXPECT_EQ(Quote("http"), "\"http\"");
  // Byte 1 has no short escape and becomes \x01; the UTF-8 text in the next check passes through
  // unescaped.
  EXPECT_EQ(Quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
  EXPECT_EQ(Quote("运行"), "\"运行\"");
}

}  // namespace
}  // namespace tarnwick::flags
