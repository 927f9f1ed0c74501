/*
 * Checks how a caller's alias and arguments become the argv of a child process, or are refused.
 * SanitizeArgs screens a list of arguments against a pattern. BuildCommand looks the alias up in a
 * command table, applies the same screening and joins the program path, the fixed arguments and
 * the caller's arguments in that order. The case tables compare whole results and whole error
 * texts, so they fix the order of the checks as well as their outcome. The later tests cover the
 * bound context, a table passed in by the caller, and builds from several threads on the shared
 * table.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "cancel/context.h"
#include "config/whitelist.h"
#include "executor/executor.h"

namespace tarnwick::executor {
namespace {

using Args = std::vector<std::string>;

// This is the refusal for an argument that begins with a dash. Unlike the pattern refusal, it does
// not repeat the argument.
const std::string kDash = "Your command have some illegal char,please use the legal char!";
// The anchors make the pattern cover the whole argument and the "+" refuses an empty one. The
// hyphen stands last in the brackets, so it is a literal character and not a range. A colon is not
// in the set, so IPv6 addresses are refused.
const std::string kPing = "^[a-zA-Z0-9.-]+$";

struct ScreenCase {
  std::string name;
  Args userArgs;
  std::string pattern;
  std::string error;  // "" when the screening passes
};

// An empty list is refused before the pattern is looked at. After that each argument takes the
// dash test and then the pattern, and the first failure decides. With {"x", "-y"} and the pattern
// "[a", "x" passes the dash test and then meets the pattern error, so "-y" is never reached. With
// {"-x"} and "(" the dash message wins.
TEST(SanitizeArgs, ScreensInOrderWithWholeMessages) {
  // At 65,536 bytes this shows that a long argument is accepted, and that a refusal repeats it
  // without shortening.
  const std::string big(64 * 1024, 'a');
  const ScreenCase cases[] = {
      {"empty list", {}, kPing, "The command is empty"},
      {"empty list, bad pattern", {}, "(", "The command is empty"},
      {"host", {"nas-01"}, kPing, ""},
      {"ipv4", {"192.0.2.1"}, kPing, ""},
      {"dash inside", {"a-b.c"}, kPing, ""},
      {"two pass", {"nas-01", "10.0.0.1"}, kPing, ""},
      {"search, not whole match", {"xay"}, "a", ""},
      {"no match", {"xyz"}, "a", "Don't use xyz char"},
      {"64 KiB passes", {big}, kPing, ""},
      {"64 KiB fails whole in message", {big + "!"}, kPing, "Don't use " + big + "! char"},
      {"option", {"-f"}, kPing, kDash},
      {"lone dash", {"-"}, kPing, kDash},
      {"long option", {"--help"}, kPing, kDash},
      {"dash test before pattern", {"-x"}, "(", kDash},
      {"pattern error at first argument past the dash test", {"x"}, "(", "missing ): ("},
      {"pattern error after a passing dash test", {"x", "-y"}, "[a", "missing ]: [a"},
      {"first failing argument decides", {"host", "-c"}, kPing, kDash},
      {"first failing argument decides, pattern", {"bad!", "-c"}, kPing, "Don't use bad! char"},
      {"later bad argument", {"ok", "bad!"}, kPing, "Don't use bad! char"},
      {"empty argument", {""}, kPing, "Don't use  char"},
      {"empty argument, permissive pattern", {""}, "", ""},
      {"trailing line feed", {"192.0.2.1\n"}, kPing, "Don't use 192.0.2.1\n char"},
      {"line feed in the middle", {"a\nb"}, kPing, "Don't use a\nb char"},
      {"dollar only at the very end", {"a\n"}, "a$", "Don't use a\n char"},
      {"no case folding", {"A"}, "a", "Don't use A char"},
  };
  for (const ScreenCase& c : cases) {
    auto result = SanitizeArgs(c.userArgs, c.pattern);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
      // Screening only accepts or refuses: a list that passes comes back with the same arguments
      // in the same order.
      EXPECT_EQ(*result, c.userArgs) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
}

// Arguments a caller might use to reach a shell or the child's options: the "ping"
// pattern lets none of them through, and each message carries the argument unchanged.
TEST(SanitizeArgs, InjectionAttemptsAreRefused) {
  // None of these starts with a dash, so it is the pattern that refuses them. The entry with a NUL
  // byte needs its explicit length of 3, because a plain literal would end at the NUL and leave
  // "a", which passes.
  const std::string injections[] = {
      "192.0.2.1;ls",
      "127.0.0.1 && id",
      "$(reboot)",
      "`id`",
      "a|b",
      "a>b",
      "a<b",
      "*",
      "host name",
      " host",
      "host ",
      "a\tb",
      "127.0.0.1\r",
      "fe80::1",
      "[::1]",
      "a/b",
      "..\\x",
      "h\xc3\xb6st",
      "\xe4\xbe\x8b\xe5\xad\x90",
      "\xff\xfe",
      "host\xc0\xaf",
      "%0a",
      "a'b",
      "a\"b",
      std::string("a\0b", 3),
      "a\nb",
      "\n",
  };
  for (const std::string& arg : injections) {
    auto result = SanitizeArgs({arg}, kPing);
    ASSERT_FALSE(result.has_value()) << "[" << arg << "]";
    EXPECT_EQ(result.error(), "Don't use " + arg + " char") << "[" << arg << "]";
  }
  // "-c", "--", "-4" and "-I" consist only of characters the pattern allows, so the dash test
  // alone stops them. "-f;ls" and "-\xff" would fail the pattern too, but the dash test comes
  // first and its message is the one returned.
  for (const std::string arg : {"-c", "--", "-4", "-I", "-f;ls", "-\xff"}) {
    auto result = SanitizeArgs({arg}, kPing);
    ASSERT_FALSE(result.has_value()) << "[" << arg << "]";
    EXPECT_EQ(result.error(), kDash) << "[" << arg << "]";
  }
}

struct BuildCase {
  std::string name;
  std::string alias;
  Args userArgs;
  // It stays empty in the cases that expect a refusal, where only the error is compared.
  Args argv;  // the whole argv when building succeeds
  std::string error;
};

// The alias must match exactly, including case and blanks, and is checked first. A row that takes
// no arguments then refuses any list that is not empty, so {""} fails by its count and "-R" gets
// that message instead of the dash one. "ping" without arguments is built from its fixed part,
// although SanitizeArgs itself refuses an empty list.
TEST(BuildCommand, BuildsWholeArgvOrRefusesWithWholeMessage) {
  const BuildCase cases[] = {
      {"ping one host", "ping", {"192.0.2.1"}, {"/bin/ping", "-c", "4", "192.0.2.1"}, ""},
      {"ping two in order",
       "ping",
       {"nas-01", "10.0.0.1"},
       {"/bin/ping", "-c", "4", "nas-01", "10.0.0.1"},
       ""},
      {"ping without target", "ping", {}, {"/bin/ping", "-c", "4"}, ""},
      {"ls_all", "ls_all", {}, {"/bin/ls", "-la"}, ""},
      {"sys_disk", "sys_disk", {}, {"/usr/bin/df", "-h"}, ""},
      {"ls_all with args", "ls_all", {"/etc"}, {}, "The args must keep empty"},
      {"sys_disk with an empty arg", "sys_disk", {""}, {}, "The args must keep empty"},
      {"no-args row wins over dash", "ls_all", {"-R"}, {}, "The args must keep empty"},
      {"alias case", "PING", {"192.0.2.1"}, {}, "The command isn't allowed"},
      {"unknown alias", "rm", {"-rf", "/"}, {}, "The command isn't allowed"},
      {"unknown alias, no args", "rm", {}, {}, "The command isn't allowed"},
      {"alias with blank", "ping ", {}, {}, "The command isn't allowed"},
      {"empty alias", "", {}, {}, "The command isn't allowed"},
      {"ping option", "ping", {"-f"}, {}, kDash},
      {"ping shell", "ping", {"192.0.2.1;ls"}, {}, "Don't use 192.0.2.1;ls char"},
      {"ping empty arg", "ping", {""}, {}, "Don't use  char"},
      {"ping host then option", "ping", {"host", "-c"}, {}, kDash},
      {"ping bad then option", "ping", {"bad!", "-c"}, {}, "Don't use bad! char"},
      {"ping line feed", "ping", {"192.0.2.1\n"}, {}, "Don't use 192.0.2.1\n char"},
  };
  cancel::Context ctx = cancel::Context::Background().WithCancel();
  for (const BuildCase& c : cases) {
    auto cmd = BuildCommand(ctx, c.alias, c.userArgs);
    if (c.error.empty()) {
      ASSERT_TRUE(cmd.has_value()) << c.name << ": " << cmd.error();
      // The path to execute and argv[0] must be the same string.
      EXPECT_EQ(cmd->Path, c.argv.front()) << c.name;
      EXPECT_EQ(cmd->Args, c.argv) << c.name;
    } else {
      ASSERT_FALSE(cmd.has_value()) << c.name;
      EXPECT_EQ(cmd.error(), c.error) << c.name;
    }
  }
}

TEST(BuildCommand, BindsTheGivenContext) {
  cancel::Context ctx = cancel::Context::Background().WithCancel();
  auto cmd = BuildCommand(ctx, "ls_all", {});
  ASSERT_TRUE(cmd.has_value());
  // Checking this before the cancel shows that the change seen below comes from ctx.Cancel() and
  // reaches a command that was already built.
  EXPECT_FALSE(cmd->ctx.Cancelled());
  ctx.Cancel();
  EXPECT_TRUE(cmd->ctx.Cancelled());
}

// "^x" has no end anchor, so "xy" passes and "yx" does not. The pattern "(" is only a problem once
// an argument gets as far as the pattern: "-a" stops at the dash test, and an empty list builds
// normally.
TEST(BuildCommand, UsesTheGivenTableAndItsPattern) {
  const config::CommandTable table{
      {"echo", {.Path = "/fixture/echo", .FixedArgs = {}, .AllowArgs = true, .ArgPattern = "^x"}},
      {"broken", {.Path = "/fixture/b", .FixedArgs = {"-q"}, .AllowArgs = true, .ArgPattern = "("}},
  };
  cancel::Context ctx = cancel::Context::Background();
  auto echo = BuildCommand(ctx, "echo", {"xy", "x"}, table);
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->Args, (Args{"/fixture/echo", "xy", "x"}));
  EXPECT_EQ(BuildCommand(ctx, "echo", {"yx"}, table).error(), "Don't use yx char");
  EXPECT_EQ(BuildCommand(ctx, "broken", {"-a"}, table).error(), kDash);
  EXPECT_EQ(BuildCommand(ctx, "broken", {"a"}, table).error(), "missing ): (");
  auto bare = BuildCommand(ctx, "broken", {}, table);
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->Args, (Args{"/fixture/b", "-q"}));
  // "ping" is refused here because a table passed in replaces the default one and is not added to
  // it.
  EXPECT_EQ(BuildCommand(ctx, "ping", {}, table).error(), "The command isn't allowed");
}

// All threads build from the same "ping" row. If a build appended the caller's arguments to the
// row's own FixedArgs, the row would grow with every call.
TEST(BuildCommand, ConcurrentBuildsLeaveFixedArgsUnchanged) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      cancel::Context ctx = cancel::Context::Background();
      for (int i = 0; i < 500; ++i) {
        Args userArgs = {"host" + std::to_string(t), "10.0.0." + std::to_string(i % 250)};
        auto cmd = BuildCommand(ctx, "ping", userArgs);
        // Five entries are the path, "-c", "4" and the two arguments made above.
        if (!cmd || cmd->Args.size() != 5) ADD_FAILURE() << "build failed";
      }
    });
  }
  // Joining first means that all 2,000 builds are done before the shared row is read.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(config::AllowedCommands.Find("ping")->FixedArgs, (Args{"-c", "4"}));
}

}  // namespace
}  // namespace tarnwick::executor
