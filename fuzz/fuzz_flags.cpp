// The command-line flag parser on arbitrary argument lists.
//
// Input layout: NUL-separated arguments (argument zero excluded), parsed by a FlagSet that
// defines "-mode" as the entry does. Checked: a success leaves an unparsed tail of the
// arguments that starts at a non-flag (or right after "--") and leaves "-mode" at its
// default or at a value taken from the arguments; help gives exactly the help text; an
// error gives one of the three error lines followed by the help text. Quote, used for the
// defaults in the help text, must read back to the text it quoted.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "flags/flags.h"

namespace {

namespace flags = tarnwick::flags;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_flags: %s\n", what);
  std::abort();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads a quoted text back; nullopt when it is not in the quoted form.
std::optional<std::string> Unquote(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  quoted = quoted.substr(1, quoted.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    char c = quoted[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i == quoted.size()) return std::nullopt;
    switch (quoted[i]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case 'x': {
        if (i + 2 >= quoted.size()) return std::nullopt;
        int hi = HexDigit(quoted[i + 1]), lo = HexDigit(quoted[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  while (!input.empty()) {
    std::size_t nul = input.find('\0');
    args.emplace_back(input.substr(0, nul));
    if (nul == std::string_view::npos) break;
    input.remove_prefix(nul + 1);
  }

  std::string mode;
  flags::FlagSet set("tarnwick");
  set.String("mode", &mode, "http", "运行模式");
  const std::string usage = set.Usage();
  flags::FlagSet::Result result = set.Parse(args);

  switch (result.outcome) {
    case flags::FlagSet::Outcome::kOk: {
      Check(result.output.empty(), "success with output");
      Check(result.rest.size() <= args.size(), "rest longer than the arguments");
      const std::size_t consumed = args.size() - result.rest.size();
      Check(std::equal(result.rest.begin(), result.rest.end(), args.begin() + consumed),
            "rest is not the tail of the arguments");
      if (!result.rest.empty()) {
        const std::string& first = result.rest.front();
        bool afterDoubleDash = consumed > 0 && args[consumed - 1] == "--";
        Check(afterDoubleDash || first.size() < 2 || first[0] != '-',
              "parsing stopped at a flag");
      }
      bool fromArgs = mode == "http";
      for (std::size_t i = 0; i < consumed && !fromArgs; ++i) {
        fromArgs = args[i] == mode || args[i].ends_with("=" + mode);
      }
      Check(fromArgs, "mode set to a value that was never given");
      break;
    }
    case flags::FlagSet::Outcome::kHelp:
      Check(result.output == usage, "help output is not the help text");
      break;
    case flags::FlagSet::Outcome::kError: {
      const std::string& out = result.output;
      Check(out.ends_with("\n" + usage), "error output does not end with the help text");
      std::string_view line(out.data(), out.size() - usage.size() - 1);
      Check(StartsWith(line, "bad flag syntax: ") ||
                StartsWith(line, "flag provided but not defined: -") ||
                StartsWith(line, "flag needs an argument: -"),
            "unknown error line");
      break;
    }
  }

  for (const std::string& arg : args) {
    Check(Unquote(flags::Quote(arg)) == arg, "Quote does not read back");
  }
  return 0;
}
