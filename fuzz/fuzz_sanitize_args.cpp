// Argument screening and command building on arbitrary arguments.
//
// Input layout: NUL-separated texts. The first is a pattern, the others are caller
// arguments. Two things are checked:
//  - SanitizeArgs(arguments, pattern) either returns the arguments unchanged, each of them
//    free of a leading dash and holding a match of the pattern, or fails with one of its
//    fixed messages, in the order of its rules;
//  - BuildCommand for the service's own "ping" row never lets an argument through that
//    could reach ping as anything but one plain host name: on success the argument vector
//    is exactly "/bin/ping", "-c", "4" and the arguments, each non-empty and made only of
//    ASCII letters, digits, dots and dashes, never starting with a dash. Nothing is
//    started.

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cancel/context.h"
#include "config/whitelist.h"
#include "executor/executor.h"

namespace {

namespace executor = tarnwick::executor;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_sanitize_args: %s\n", what);
  std::abort();
}

bool PlainHost(std::string_view arg) {
  if (arg.empty() || arg.front() == '-') return false;
  for (char c : arg) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void CheckScreening(const std::vector<std::string>& args, const std::string& pattern) {
  auto screened = executor::SanitizeArgs(args, pattern);
  if (args.empty()) {
    Check(!screened && screened.error() == executor::kErrEmpty, "empty list not refused");
    return;
  }
  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(pattern, options);
  // The first argument that fails a rule decides the message.
  for (const std::string& arg : args) {
    if (!arg.empty() && arg.front() == '-') {
      Check(!screened && screened.error() == executor::kErrDash, "dash not refused first");
      return;
    }
    if (!re.ok()) {
      Check(!screened && screened.error() == re.error(), "bad pattern not reported");
      return;
    }
    if (!RE2::PartialMatch(arg, re)) {
      Check(!screened && screened.error() == "Don't use " + arg + " char",
            "unmatched argument not refused with its text");
      return;
    }
  }
  Check(screened && *screened == args, "screened arguments changed");
}

void CheckPing(const std::vector<std::string>& args) {
  auto cmd = executor::BuildCommand(tarnwick::cancel::Context::Background(), "ping", args);
  if (!cmd) return;
  std::vector<std::string> expected = {"/bin/ping", "-c", "4"};
  expected.insert(expected.end(), args.begin(), args.end());
  Check(cmd->Path == "/bin/ping" && cmd->Args == expected, "ping argv is not the one built");
  for (const std::string& arg : args) Check(PlainHost(arg), "ping got a non-host argument");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  for (;;) {
    std::size_t nul = input.find('\0');
    parts.emplace_back(input.substr(0, nul));
    if (nul == std::string_view::npos) break;
    input.remove_prefix(nul + 1);
  }
  const std::string pattern = parts.front();
  const std::vector<std::string> args(parts.begin() + 1, parts.end());
  CheckScreening(args, pattern);
  CheckPing(args);
  // The pattern text doubles as one more candidate host.
  CheckPing({pattern});
  return 0;
}
