#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::testing {

// The outcome of running a program to its end.
struct RunResult {
  int exitCode = -1;    // exit status, or -1 when killed by a signal
  int signal = 0;       // the signal that ended it, or 0
  std::string out;      // everything written to standard output
  std::string err;      // everything written to standard error
  bool timedOut = false;
};

struct RunOptions {
  std::string input;                           // written to standard input, then closed
  std::vector<std::string> env;                // extra NAME=VALUE entries
  std::optional<std::string> workingDirectory;
  std::chrono::milliseconds timeout{20000};    // killed (SIGKILL) after this long
};

// Runs argv[0] with argv (no shell), feeding `input` and collecting both outputs.
RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace tarnwick::testing
