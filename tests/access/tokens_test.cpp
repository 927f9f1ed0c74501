// The tokens list, its file and its reload; the host names the browser checks accept.

#include "access/tokens.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "access/guard.h"
#include "api/api_test_util.h"
#include "support/log_lines.h"

namespace tarnwick::access {
namespace {

using api::testing::StderrCapture;
using api::testing::TempDir;

// Works upwards from the digest to parsing and matching a list, then to a store that follows its
// file, and ends with the host names a guard accepts. The reload case calls Poll() by hand after
// each change of the file and judges the result twice, by what Match() answers and by the log
// lines captured meanwhile, so the order of its steps is part of the check.
TEST(Tokens, Sha256IsTheStandardDigest) {
  const Digest d = Sha256("abc");
  const unsigned char want[] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  EXPECT_TRUE(std::equal(d.begin(), d.end(), std::begin(want)));
}

TEST(Tokens, MatchNamesTheCallerOfAToken) {
  // The first line ends in CRLF and still yields the token "one", and the indented comment adds no
  // entry.
  auto list = ParseTokens(
      "ann one\r\n"
      "bob sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n"
      "  # a comment\n");
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->Size(), 2u);
  EXPECT_EQ(list->Match("one"), "ann");
  EXPECT_EQ(list->Match("abc"), "bob");
  EXPECT_EQ(list->Match("on"), std::nullopt);
  EXPECT_EQ(list->Match(""), std::nullopt);
  EXPECT_EQ(list->Match("one "), std::nullopt);
}

TEST(Tokens, ReloadKeepsTheLastGoodListAndLogsAFailureOnce) {
  TempDir dir;
  const std::string path = dir.Path() + "/tokens";
  // Renaming a finished file over the old one swaps it in a single step, so a poll cannot meet
  // half-written text or a mode not yet set.
  auto write = [&](const std::string& text, mode_t mode = 0600) {
    std::ofstream(path + ".new", std::ios::trunc) << text;
    ::chmod((path + ".new").c_str(), mode);
    ::rename((path + ".new").c_str(), path.c_str());
  };
  write("ann one\n");
  auto store = TokenStore::Open(path);
  ASSERT_TRUE(store) << store.error();
  StderrCapture log;
  (*store)->Poll();  // unchanged: nothing happens
  EXPECT_EQ((*store)->Match("one"), "ann");

  // The second line has no secret, and one bad line rejects the whole file.
  write("ann one\nbob\n");
  (*store)->Poll();
  (*store)->Poll();
  EXPECT_EQ((*store)->Match("one"), "ann");
  write("ann one\nbob\n");  // the same failure again: not logged again
  (*store)->Poll();
  ::unlink(path.c_str());
  (*store)->Poll();
  EXPECT_EQ((*store)->Match("one"), "ann");
  write("bob two\n");
  (*store)->Poll();
  EXPECT_EQ((*store)->Match("one"), std::nullopt);
  EXPECT_EQ((*store)->Match("two"), "bob");
  // Six polls leave three messages: one for each of the two different failures and one for the
  // reload.
  EXPECT_EQ(tarnwick::testing::LogMessages(log.Stop()),
            "Access tokens file " + path +
                " not reloaded, keeping the last good list: line 2: expected NAME SECRET\n"
                "Access tokens file " +
                path +
                " not reloaded, keeping the last good list: No such file or directory\n"
                "Access tokens file " +
                path + " reloaded: 1 caller\n");
}

TEST(Guard, HostsThatNameThisService) {
  Policy p;
  // Given with capitals and a closing dot; the plain lower-case forms below must match all the
  // same.
  p.allowedHosts = {"Tarnwick.LAN", "agent.example."};
  Guard guard(std::move(p));
  // Zeroed and filled up to one byte short, so the name is terminated even if cut.
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  struct Case {
    std::string host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", true},  {"10.1.2.3", true},      {"::1", true},
      {"fe80::1", true},    {"localhost", true},     {"LOCALHOST", true},
      {"localhost.", true}, {"tarnwick.lan", true},  {"agent.example", true},
      {name, true},         {"evil.example", false}, {"127.0.0.1.evil.example", false},
      {"127.1", false},     {"lan", false},          {"tarnwick.lan.evil", false},
  };
  for (const Case& c : cases) EXPECT_EQ(guard.HostAllowed(c.host), c.allowed) << c.host;
}

}  // namespace
}  // namespace tarnwick::access
