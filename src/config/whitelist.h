#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::config {

// One allowed command: the executable, the arguments it always gets first, whether a
// caller may add arguments, and the RE2 pattern every added argument must match.
struct CommandConfig {
  std::string Path;                         // absolute; started as is, also passed as argv[0]
  std::vector<std::string> FixedArgs = {};  // always first, in this order
  bool AllowArgs = false;
  std::string ArgPattern = {};  // empty (and never consulted) when AllowArgs is false
};

// A table from alias to CommandConfig, filled once at construction and read-only for
// the rest of its life. Every accessor is const and hands out const rows, so no reader
// can write into a row or append to its FixedArgs; building a command copies the list.
// Because nothing writes after construction, any thread may read a table without a lock.
class CommandTable {
  using Rows = std::map<std::string, CommandConfig, std::less<>>;

 public:
  // Yields `const std::pair<const std::string, CommandConfig>&`: alias and row.
  using const_iterator = Rows::const_iterator;

  // Throws std::invalid_argument when an alias appears twice.
  CommandTable(std::initializer_list<std::pair<std::string, CommandConfig>> rows);

  CommandTable(const CommandTable&) = delete;
  CommandTable& operator=(const CommandTable&) = delete;

  // The row of `alias`, compared byte for byte (case matters, nothing is trimmed), or
  // nullptr when there is none. The row lives as long as the table.
  const CommandConfig* Find(std::string_view alias) const;

  // Walk over all rows in ascending byte order of the alias.
  const_iterator begin() const { return rows_.cbegin(); }
  const_iterator end() const { return rows_.cend(); }
  std::size_t size() const { return rows_.size(); }

 private:
  static Rows build(std::initializer_list<std::pair<std::string, CommandConfig>> rows);

  const Rows rows_;
};

// The whitelist of the service: "sys_disk", "ls_all" and "ping". Built during static
// initialisation, before main runs; code running during static initialisation of other
// translation units must not read it.
extern const CommandTable AllowedCommands;

}  // namespace tarnwick::config
