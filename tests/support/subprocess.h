#pragma once

// Programs the tests start as children: run one to its end and collect what it wrote
// (RunProgram), or keep one running while the test talks to it (Subprocess).

#include <sys/types.h>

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
  std::vector<std::string> env;                // NAME=VALUE, in place of an inherited NAME
  std::vector<std::string> unsetEnv;           // inherited names the child does not get
  std::optional<std::string> workingDirectory;
  std::chrono::milliseconds timeout{20000};    // killed (SIGKILL) after this long
};

// Runs argv[0] with argv (no shell), feeding `input` and collecting both outputs.
RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

// A child that runs while the test talks to it, started with posix_spawn (no PATH search).
// Standard input and output are each /dev/null, a pipe to the test or (output only)
// closed; standard error goes into an unlinked temporary file that Err() reads at any time,
// or into a pipe. Every signal starts at its default action and none is blocked, as under a
// service manager, whatever the test runner left. The destructor kills (SIGKILL) and reaps
// the child. Construction throws std::runtime_error when the spawn fails.
class Subprocess {
 public:
  enum class Stream { kNull, kPipe, kClosed, kFile };
  struct Options {
    std::vector<std::string> env = {};       // NAME=VALUE, in place of an inherited NAME
    std::vector<std::string> unsetEnv = {};  // inherited names the child does not get
    std::optional<std::string> workingDirectory = {};
    Stream in = Stream::kNull;   // kNull or kPipe
    Stream out = Stream::kNull;  // kNull, kPipe or kClosed
    Stream err = Stream::kFile;  // kFile or kPipe
  };

  Subprocess(const std::vector<std::string>& argv, const Options& options);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  // The child's pid until it has been reaped, then -1.
  pid_t Pid() const { return pid_; }
  // The test's ends of the pipes, or -1.
  int In() const { return in_; }
  int Out() const { return out_; }
  int ErrPipe() const { return errPipe_; }
  void CloseIn();
  void CloseOut();
  void CloseErrPipe();

  // Standard output up to and including the next line feed; what is left at its end.
  std::string ReadLine();
  // Standard output to its end.
  std::string ReadOutToEnd();
  // Everything written to standard error so far (with Stream::kFile).
  std::string Err() const;

  // True while the child has not ended; reaps it once it has.
  bool Alive();
  // Waits (at most `bound`) for the end; the wait status, or -1 when it still runs.
  int WaitEnd(std::chrono::milliseconds bound = std::chrono::seconds(20));
  // Asks the child to end with SIGTERM and reaps it; SIGKILL when it is still running after
  // `bound`. Returns the wait status.
  int Stop(std::chrono::milliseconds bound = std::chrono::seconds(20));
  // Kills (SIGKILL) the child if it still runs and reaps it; returns the wait status.
  int Kill();

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  int in_ = -1;
  int out_ = -1;
  int errPipe_ = -1;
  int errFile_ = -1;
};

}  // namespace tarnwick::testing
