#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::flags {

// A single-dash command-line parser for text flags.
//
// "-name value", "-name=value" and the same with two dashes all set a flag; the last
// value wins. Parsing stops at the first argument that is not a flag (a lone "-"
// included) or right after "--". "-h" and "-help" ask for the help text unless a flag
// of that name is defined.
class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  struct Result {
    Outcome outcome = Outcome::kOk;
    // What belongs on standard error: the error line and the help text, or the help text.
    std::string output;
    // The arguments left after parsing stopped.
    std::vector<std::string> rest;
  };

  explicit FlagSet(std::string program);

  // Defines a text flag. `target` must outlive the FlagSet; it is set to the default now.
  void String(std::string name, std::string* target, std::string defaultValue, std::string usage);

  // Parses the arguments that follow argument zero. Never exits.
  Result Parse(std::span<const std::string> args);

  // The help text: "Usage of PROGRAM:" and two lines per flag.
  std::string Usage() const;

  // Parse, and on help or error write Result::output to standard error and exit with
  // status 0 (help) or 2 (error).
  std::vector<std::string> ParseOrExit(std::span<const std::string> args);

 private:
  struct Flag {
    std::string name;
    std::string* target;
    std::string defaultValue;
    std::string usage;
  };
  const Flag* find(std::string_view name) const;

  std::string program_;
  std::vector<Flag> flags_;
};

// Quotes a text in double quotes with backslash escapes for quotes, backslashes and
// control characters, the way help texts show default values.
std::string Quote(std::string_view text);

}  // namespace tarnwick::flags
