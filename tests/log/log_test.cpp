/*
 * Checks the log line format with a fixed time, then the real stderr output, the muting of
 * std::cerr and the exit status of Fatal.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace tarnwick::log {
namespace {

TEST(LogLine, HasDateTimePrefixAndOneLineFeed) {
  // The expected text is in UTC, so the zone is fixed first; tzset makes the C library take up the
  // new TZ.
  setenv("TZ", "UTC", 1);
  tzset();
  // 2026-03-04 05:06:07 UTC
  const std::time_t when = 1772600767;
  struct Case {
    std::string_view message;
    std::string want;
  } cases[] = {
      {"Starting listen server on 8084...", "2026/03/04 05:06:07 Starting listen server on 8084...\n"},
      {"already ends\n", "2026/03/04 05:06:07 already ends\n"},
      {"", "2026/03/04 05:06:07 \n"},
      {"two\nlines", "2026/03/04 05:06:07 two\nlines\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatLine(when, c.message), c.want) << c.message;
}

TEST(LogLine, PrintWritesOneWholeLineToStderr) {
  testing::internal::CaptureStderr();
  Print("hello");
  const std::string got = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(got, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d hello\n)"))) << got;
}

TEST(LogLine, LibraryStreamsAreSilenced) {
  testing::internal::CaptureStderr();
  // std::cerr is shared by the whole process, so its buffer is kept and put back for later tests.
  // Setting it with rdbuf also clears the stream's error state.
  std::streambuf* old = std::cerr.rdbuf();
  SilenceLibraryStreams();
  std::cerr << "library chatter" << std::endl;
  std::cerr.rdbuf(old);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// EXPECT_EXIT runs Fatal in a child process, so the test program itself survives.
TEST(LogFatal, ExitsWithStatusOne) {
  EXPECT_EXIT(Fatal("Server failed to start: boom"), testing::ExitedWithCode(1),
              "Server failed to start: boom");
}

}  // namespace
}  // namespace tarnwick::log
