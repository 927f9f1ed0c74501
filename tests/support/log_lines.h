#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace tarnwick::testing {

// The messages of the log lines in `err`, each line checked for the logger's
// "YYYY/MM/DD HH:MM:SS " stamp and stripped of it. Text that is not a whole log line
// fails the calling test.
inline std::string LogMessages(const std::string& err) {
  static const std::regex line(R"((\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )([^\n]*\n))");
  std::string messages;
  std::string rest = err;
  std::smatch m;
  while (std::regex_search(rest, m, line) && m.position(0) == 0) {
    messages += m[2];
    rest = m.suffix();
  }
  EXPECT_EQ(rest, "") << "not a log line";
  return messages;
}

}  // namespace tarnwick::testing
