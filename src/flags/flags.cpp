/*
 * Parses arguments from left to right and writes each value straight through the pointer
 * registered for its flag. Values set before an error therefore stay set. Help and errors both
 * carry the usage text in the result, and only the exiting wrapper prints it.
 */
#include "flags/flags.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace tarnwick::flags {

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

void FlagSet::String(std::string name, std::string* target, std::string defaultValue,
                     std::string usage) {
  *target = defaultValue;
  // The default is kept apart from the target, so the help text still shows it after parsing has
  // overwritten the target.
  flags_.push_back({std::move(name), target, std::move(defaultValue), std::move(usage)});
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  // The first flag defined under a name wins. The pointer returned leads into the vector, so
  // defining another flag may invalidate it.
  auto it = std::find_if(flags_.begin(), flags_.end(),
                         [&](const Flag& f) { return f.name == name; });
  return it == flags_.end() ? nullptr : &*it;
}

std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Taken as unsigned, bytes from 0x80 up stay above the control range and pass through unchanged,
  // which leaves UTF-8 text intact.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          // Two hex digits, high half first: byte 0x1b becomes \x1b.
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  std::vector<const Flag*> sorted;
  // Sorting pointers gives help in name order while the flags themselves stay in the order of
  // definition.
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    out += "  -" + f->name + " string\n    \t" + f->usage;
    if (!f->defaultValue.empty()) out += " (default " + Quote(f->defaultValue) + ")";
    out += "\n";
  }
  return out;
}

FlagSet::Result FlagSet::Parse(std::span<const std::string> args) {
  Result result;
  std::size_t i = 0;
  auto fail = [&](std::string message) {
    result.outcome = Outcome::kError;
    result.output = std::move(message) + "\n" + Usage();
    return result;
  };
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument, a lone dash or a plain word stops parsing without being consumed, so it
    // becomes the first of the rest.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // Refuses forms such as "---x" and "-=v", which leave no usable name after the dashes.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);

    std::string_view value;
    bool hasValue = false;
    // Only the first equals sign splits: "-a=b=c" sets a to "b=c". "-a=" sets an empty value, and
    // hasValue stops it from taking the next argument.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const Flag* flag = find(name);
    if (flag == nullptr) {
      if (name == "help" || name == "h") {
        result.outcome = Outcome::kHelp;
        result.output = Usage();
        return result;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + std::string(name));
      value = args[++i];  // taken even when it begins with a dash
    }
    *flag->target = std::string(value);
  }
  // For "-a 1 x -b" with a defined, i stops at 2 and the rest is "x", "-b".
  result.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

std::vector<std::string> FlagSet::ParseOrExit(std::span<const std::string> args) {
  Result result = Parse(args);
  if (result.outcome == Outcome::kOk) return std::move(result.rest);
  std::fwrite(result.output.data(), 1, result.output.size(), stderr);
  std::fflush(stderr);
  std::exit(result.outcome == Outcome::kHelp ? 0 : 2);
}

}  // namespace tarnwick::flags
