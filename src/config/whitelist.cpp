/*
 * Builds the alias table in one pass into a const map, then serves lookups from it.
 */
#include "config/whitelist.h"

#include <stdexcept>

namespace tarnwick::config {

CommandTable::CommandTable(std::initializer_list<std::pair<std::string, CommandConfig>> rows)
    : rows_(build(rows)) {}

CommandTable::Rows CommandTable::build(
    std::initializer_list<std::pair<std::string, CommandConfig>> rows) {
  Rows built;
  for (const auto& [alias, row] : rows) {
    // emplace keeps the first row and reports false for a repeat, which would otherwise be dropped
    // silently.
    if (!built.emplace(alias, row).second) {
      throw std::invalid_argument("duplicate alias " + alias);
    }
  }
  return built;
}

const CommandConfig* CommandTable::Find(std::string_view alias) const {
  // The map's std::less<> compares the string_view directly, so no temporary string is built.
  auto it = rows_.find(alias);
  return it == rows_.end() ? nullptr : &it->second;
}

// A duplicate alias here throws before main, which ends the process at startup.
const CommandTable AllowedCommands{
    {"sys_disk",
     {.Path = "/usr/bin/df", .FixedArgs = {"-h"}, .AllowArgs = false, .ArgPattern = ""}},
    {"ls_all", {.Path = "/bin/ls", .FixedArgs = {"-la"}, .AllowArgs = false, .ArgPattern = ""}},
    {"ping",
     {.Path = "/bin/ping",
      .FixedArgs = {"-c", "4"},
      .AllowArgs = true,
      .ArgPattern = "^[a-zA-Z0-9.-]+$"}},
};

}  // namespace tarnwick::config
