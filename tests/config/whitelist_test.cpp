/*
 * Pins the built-in command table row by row, then the rules of lookup, order and duplicates,
 * partly on small tables built here.
 */
#include "config/whitelist.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace tarnwick::config {
namespace {

// Readers get const rows only: the types make writing into a row impossible.
static_assert(std::is_same_v<decltype(AllowedCommands.Find("")), const CommandConfig*>);
// The inner parentheses make decltype see an lvalue expression, so const gained through the
// iterator counts; without them it would give the member's declared type.
static_assert(
    std::is_const_v<std::remove_reference_t<decltype((AllowedCommands.begin()->second))>>);
static_assert(!std::is_copy_constructible_v<CommandTable>);

void ExpectRow(const CommandConfig* row, const std::string& path,
               const std::vector<std::string>& fixedArgs, bool allowArgs,
               const std::string& pattern) {
  // Leaves only this helper, before a null row is dereferenced; the calling test goes on to its
  // next row.
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->Path, path);
  EXPECT_EQ(row->FixedArgs, fixedArgs);
  EXPECT_EQ(row->AllowArgs, allowArgs);
  EXPECT_EQ(row->ArgPattern, pattern);
}

TEST(AllowedCommands, HoldsExactlyTheThreeRows) {
  ExpectRow(AllowedCommands.Find("sys_disk"), "/usr/bin/df", {"-h"}, false, "");
  ExpectRow(AllowedCommands.Find("ls_all"), "/bin/ls", {"-la"}, false, "");
  ExpectRow(AllowedCommands.Find("ping"), "/bin/ping", {"-c", "4"}, true, "^[a-zA-Z0-9.-]+$");
  // Catches a fourth row, which the three lookups above would miss.
  EXPECT_EQ(AllowedCommands.size(), 3u);
}

TEST(AllowedCommands, LookupIsByExactBytes) {
  // The explicit length 5 keeps the trailing NUL; without it the string would be plain "ping",
  // which is found.
  const std::string misses[] = {
      "PING", "ping ", " ping", "", "df", "Ping", "ls", std::string("ping\0", 5), "sys_disk\n"};
  for (const std::string& alias : misses) {
    EXPECT_EQ(AllowedCommands.Find(alias), nullptr) << "alias [" << alias << "]";
  }
}

TEST(AllowedCommands, WalkYieldsEveryRowInAliasOrder) {
  std::vector<std::string> aliases;
  std::vector<std::string> paths;
  for (const auto& [alias, row] : AllowedCommands) {
    aliases.push_back(alias);
    paths.push_back(row.Path);
  }
  EXPECT_EQ(aliases, (std::vector<std::string>{"ls_all", "ping", "sys_disk"}));
  EXPECT_EQ(paths, (std::vector<std::string>{"/bin/ls", "/bin/ping", "/usr/bin/df"}));
}

TEST(CommandTable, OwnTablesWalkInByteOrderAndRefuseDuplicates) {
  CommandTable table{{"b", {.Path = "/b"}}, {"B", {.Path = "/B"}}, {"a", {.Path = "/a"}}};
  std::vector<std::string> aliases;
  for (const auto& entry : table) aliases.push_back(entry.first);
  // Byte order puts "B" (0x42) before "a" (0x61) and "b" (0x62).
  EXPECT_EQ(aliases, (std::vector<std::string>{"B", "a", "b"}));
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_THROW((CommandTable{{"x", {.Path = "/1"}}, {"x", {.Path = "/2"}}}), std::invalid_argument);
}

}  // namespace
}  // namespace tarnwick::config
