#pragma once

// Small helpers shared by the handler tests: a temporary directory, a capture of file
// descriptor 2 (where the logger writes) and a holder of every execution slot.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "executor/executor.h"

namespace tarnwick::api::testing {

using namespace std::chrono_literals;

inline const std::string kFixtureDir = TARNWICK_FIXTURE_DIR;

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-api-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // The directory with a trailing slash, as the page handlers take it.
  std::string Dir() const { return path_ + "/"; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

// Points descriptor 2 at a temporary file until Stop(), which restores it and returns what
// was written meanwhile. Only one capture at a time.
class StderrCapture {
 public:
  StderrCapture() {
    char name[] = "/tmp/tarnwick-api-stderr-XXXXXX";
    file_ = ::mkostemp(name, O_CLOEXEC);
    ::unlink(name);
    saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    ::dup2(file_, 2);
  }
  ~StderrCapture() { Stop(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string Stop() {
    if (saved_ < 0) return text_;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
    ::lseek(file_, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(file_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
    ::close(file_);
    return text_;
  }

 private:
  int file_ = -1;
  int saved_ = -1;
  std::string text_;
};

// Takes every free slot of the process-wide pool and gives back exactly those it took.
class AllSlotsTaken {
 public:
  AllSlotsTaken() {
    while (executor::globalLimiter.AcquireAttempt()) ++taken_;
  }
  ~AllSlotsTaken() {
    for (; taken_ > 0; --taken_) executor::globalLimiter.Release();
  }
  AllSlotsTaken(const AllSlotsTaken&) = delete;
  AllSlotsTaken& operator=(const AllSlotsTaken&) = delete;

  int Taken() const { return taken_; }

 private:
  int taken_ = 0;
};

}  // namespace tarnwick::api::testing
