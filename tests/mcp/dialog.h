#pragma once

// Runs the MCP loop on a thread of its own over real pipes and talks to it line by line, the
// way a host does: send a line, read the next line the loop writes (with a liveness bound),
// close the input or the output, wait for the loop to return.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "cancel/context.h"
#include "config/whitelist.h"
#include "executor/executor.h"
#include "mcp/server.h"
#include "pipe_io.h"
#include "support/eventually.h"

namespace tarnwick::mcp::testing {

using namespace std::chrono_literals;

class Dialog {
 public:
  Dialog(const config::CommandTable& table, executor::Limiter& limiter) {
    auto [inR, inW] = MakePipe();
    auto [outR, outW] = MakePipe();
    in_ = std::move(inW);
    out_ = std::move(outR);
    loop_ = std::thread(
        [this, &table, &limiter, inR = std::move(inR), outW = std::move(outW)]() mutable {
          RunMCPLoop(cancel::Context::Background(), inR.get(), outW.get(), table, limiter);
          // The loop owns neither descriptor; closing them here shows its end to the reader.
          outW.reset();
          done_ = true;
        });
  }
  ~Dialog() {
    CloseInput();
    if (loop_.joinable()) loop_.join();
  }

  void Send(const std::string& line) {
    const std::string bytes = line + "\n";
    ASSERT_EQ(::write(in_.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Bytes as they are, in one write: several lines, or a line in pieces.
  void SendBytes(const std::string& bytes) {
    ASSERT_EQ(::write(in_.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // The next line the loop writes, without its line feed; nullopt at the end of the output
  // or when nothing comes within `timeout`.
  std::optional<std::string> Next(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto lf = buf_.find('\n'); lf != std::string::npos) {
        std::string line = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_.get() < 0) return std::nullopt;
      pollfd p{.fd = out_.get(), .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void CloseInput() { in_.reset(); }
  void CloseOutput() { out_.reset(); }

  // Waits for the loop to return; false when it has not within `timeout`.
  bool Join(std::chrono::milliseconds timeout = 10s) {
    if (!tarnwick::testing::Eventually([this] { return done_.load(); }, timeout)) return false;
    loop_.join();
    return true;
  }

 private:
  Fd in_;
  Fd out_;
  std::string buf_;
  std::atomic<bool> done_{false};
  std::thread loop_;
};

// Whether `pid` has ended: gone, or a zombie left for whoever reaps it (a descendant whose
// parent died is reaped by init, which in a container may never do so).
inline bool Ended(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// The number of descriptors this process has open.
inline int OpenDescriptors() {
  int n = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) ++n;
  }
  return n;
}

}  // namespace tarnwick::mcp::testing
