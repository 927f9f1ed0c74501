/*
 * Checks that LineCutter cuts a byte stream into the same lines however the bytes are split into
 * chunks. A line ends at LF, one CR directly before the end is dropped, and a line that is too
 * long stops the cutting with an error. CutInChunks drives the cutter in the order it is used:
 * Feed a chunk, call Next until it has no line to give, and call Finish once after the last chunk.
 * Its result keeps the lines cut before an error together with the error, so one comparison covers
 * both.
 */
#include "executor/line_cutter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarnwick::executor {
namespace {

using Lines = std::vector<std::string>;

// The defaults let a case name only its lines, which then means that no error is expected.
struct Cut {
  Lines lines = {};
  std::optional<std::string> error = std::nullopt;
  bool operator==(const Cut&) const = default;
};

void PrintTo(const Cut& cut, std::ostream* os) {
  *os << cut.lines.size() << " lines";
  // GoogleTest calls PrintTo when a comparison fails. Lines are cut to 40 bytes because some cases
  // hold 65,535 of them.
  for (const std::string& line : cut.lines) *os << " [" << line.substr(0, 40) << "]";
  if (cut.error) *os << ", error " << *cut.error;
}

// Feeds input in chunks of the given sizes (the last size repeats) and collects lines.
Cut CutInChunks(const std::string& input, const std::vector<size_t>& sizes) {
  LineCutter cutter;
  Cut cut;
  size_t at = 0;
  size_t which = 0;
  while (at < input.size()) {
    // For {4095, 1, 7} the chunks are 4095, 1, 7, 7 and so on. The list must not be empty and its
    // last size must not be 0, or the loop would not advance.
    size_t size = sizes[std::min(which++, sizes.size() - 1)];
    std::string chunk = input.substr(at, size);
    at += chunk.size();
    cutter.Feed(chunk);
    for (;;) {
      auto line = cutter.Next();
      if (!line) {
        cut.error = line.error();
        return cut;
      }
      // An empty optional means that more input is needed. An empty line is a present "" and is
      // kept, as the input "\n\n" shows with its two lines.
      if (!*line) break;
      cut.lines.push_back(**line);
    }
  }
  // Finish hands over a last line that had no LF: "b" for "a\r\nb", but nothing for "a\nb\n".
  auto last = cutter.Finish();
  if (!last) {
    cut.error = last.error();
  } else if (*last) {
    cut.lines.push_back(**last);
  }
  return cut;
}

struct CutCase {
  std::string name;
  std::string input;
  Cut want;
};

std::vector<CutCase> Cases() {
  // This is the longest line allowed, and a CR counts towards it even though it is dropped later:
  // 65,534 bytes plus CR pass, 65,535 plus CR do not.
  const std::string max(65535, 'a');
  return {
      {"two lines", "a\nb\n", {{"a", "b"}}},
      {"CRLF then last line", "a\r\nb", {{"a", "b"}}},
      {"one CR dropped of two", "a\r\r\n", {{"a\r"}}},
      {"inner CR kept", "a\rb\n", {{"a\rb"}}},
      {"two empty lines", "\n\n", {{"", ""}}},
      {"empty output", "", {{}}},
      {"last line final CR dropped", "abc\r", {{"abc"}}},
      {"lone CR", "\r", {{""}}},
      {"CRLF only", "\r\n", {{""}}},
      {"CR after LF starts a line", "a\n\rb\n", {{"a", "\rb"}}},
      {"bytes unchanged",
       std::string("\xff\xfe\x00z\n\xc3\xa9", 7),
       {{std::string("\xff\xfe\x00z", 4), "\xc3\xa9"}}},
      {"65,535 bytes then LF", max + "\nz\n", {{max, "z"}}},
      {"65,535 bytes at the end", "x\n" + max, {{"x", max}}},
      {"65,534 bytes with CRLF", max.substr(1) + "\r\n", {{max.substr(1)}}},
      {"65,535 bytes with CRLF is too long", "x\n" + max + "\r\n", {{"x"}, "line too long"}},
      {"65,536 bytes then LF", "x\n" + max + "a\ny\n", {{"x"}, "line too long"}},
      {"65,536 bytes at the end", "x\n" + max + "a", {{"x"}, "line too long"}},
      {"long line after many short",
       "1\n2\n3\n" + max + max + "\n4\n",
       {{"1", "2", "3"}, "line too long"}},
  };
}

TEST(LineCutter, CutsLinesTheSameWayForEveryChunking) {
  // The first size exceeds every input and so gives a single chunk. Size 1 separates each CR from
  // its LF, and 65535 and 65536 place a chunk edge right at the length limit.
  const std::vector<std::vector<size_t>> chunkings = {
      {1u << 20}, {1}, {2}, {3}, {4096}, {4095, 1, 7}, {65535}, {65536}, {5, 65536, 1}};
  for (const CutCase& c : Cases()) {
    for (const auto& sizes : chunkings) {
      EXPECT_EQ(CutInChunks(c.input, sizes), c.want) << c.name << ", first chunk " << sizes.front();
    }
  }
}

TEST(LineCutter, EverySplitPointGivesTheSameLines) {
  const std::string input = "a\r\nbb\r\r\n\n\rc\r\nd\r";
  const Cut want{{"a", "bb\r", "", "\rc", "d"}};
  for (size_t split = 0; split <= input.size(); ++split) {
    // A chunk of size 0 would never advance, so split 0 stands for the whole input at once. Split
    // 2 parts the first CR from its LF.
    EXPECT_EQ(CutInChunks(input, {split == 0 ? input.size() : split, input.size()}), want)
        << "split at " << split;
  }
}

TEST(LineCutter, StaysStoppedAfterTheError) {
  LineCutter cutter;
  // With no LF in 70,000 bytes, the limit is passed inside an unfinished line, and Next must
  // report that without waiting for Finish.
  const std::string tooLong(70000, 'x');
  cutter.Feed(tooLong);
  auto first = cutter.Next();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), "line too long");
  // A good line fed after the error must not revive the cutter: Next and Finish both repeat the
  // same error.
  cutter.Feed("ok\n");
  auto next = cutter.Next();
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error(), "line too long");
  auto last = cutter.Finish();
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error(), "line too long");
}

}  // namespace
}  // namespace tarnwick::executor
