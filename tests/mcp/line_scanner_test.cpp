/*
 * Feeds byte strings to LineScanner through a descriptor and compares what Next yields with the
 * expected lines. ScanAll does the reading for all but the last test: a Feeder supplies the input
 * in chunks, and the results become one list of strings with a marker in place of an over-long
 * line. How the input is cut into chunks must not change that list. The last test fills a pipe by
 * hand, because LineBuffered depends on what earlier reads have already taken in.
 */
#include "mcp/line_scanner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pipe_io.h"

namespace tarnwick::mcp {
namespace {

using testing::Feeder;

constexpr std::size_t kMax = LineScanner::kBufferSize - 1;  // longest line that fits
const std::string kTooLong = "<too long>";

// Every item the scanner yields until the end, an over-long line as kTooLong.
std::vector<std::string> ScanAll(std::string input, std::size_t chunk = 65536) {
  Feeder feeder(std::move(input), chunk);
  LineScanner scanner(feeder.fd());
  std::vector<std::string> items;
  std::string_view line;
  for (;;) {
    const LineScanner::Status status = scanner.Next(&line);
    if (status == LineScanner::Status::kEnd) break;
    // A line is copied out of the view because the items outlive the scanner. The marker stands
    // for the whole over-long line, however many buffers it spans.
    items.push_back(status == LineScanner::Status::kTooLong ? kTooLong : std::string(line));
  }
  // Once ended, it stays ended.
  EXPECT_EQ(scanner.Next(&line), LineScanner::Status::kEnd);
  return items;
}

using Lines = std::vector<std::string>;

TEST(McpLineScanner, LineEnds) {
  struct Case {
    std::string input;
    Lines want;
  };
  // Just one CR goes with a line end, so "a\r\r\n" keeps its first CR. A final line feed opens no
  // extra empty line. The NUL case passes explicit lengths, as a plain literal would stop at the
  // NUL.
  const Case cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb", {"a", "b"}},
      {"a\r\r\n", {"a\r"}},
      {"a\rb\n", {"a\rb"}},
      {"\n\n", {"", ""}},
      {"\r\n", {""}},
      {"last\r", {"last"}},
      {"x\n\ny", {"x", "", "y"}},
      {std::string("n\0ul\n", 5), {std::string("n\0ul", 4)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScanAll(c.input), c.want) << "input: " << ::testing::PrintToString(c.input);
    // The same bytes arriving one at a time.
    EXPECT_EQ(ScanAll(c.input, 1), c.want) << "input: " << ::testing::PrintToString(c.input);
  }
}

TEST(McpLineScanner, BufferBoundary) {
  const std::string longest(kMax, 'x');
  const std::string oneMore(kMax + 1, 'y');
  struct Case {
    const char* name;
    std::string input;
    Lines want;
  };
  // The limit applies before the CR is stripped: kMax - 1 bytes plus CR fit, kMax bytes plus CR do
  // not.
  const Case cases[] = {
      {"longest line with LF", longest + "\nok\n", {longest, "ok"}},
      {"longest line at end of input", longest, {longest}},
      {"CR counts before the LF", longest.substr(1) + "\r\nok\n", {longest.substr(1), "ok"}},
      {"CR making the line too long", longest + "\r\nok\n", {kTooLong, "ok"}},
      {"one byte too long", oneMore + "\nok\n", {kTooLong, "ok"}},
      {"too long at end of input", oneMore, {kTooLong}},
      {"three buffers long, then two lines",
       std::string(3 * LineScanner::kBufferSize + 17, 'z') + "\nok\r\nlast",
       {kTooLong, "ok", "last"}},
      {"too long twice in a row", oneMore + "\n" + oneMore + "\n", {kTooLong, kTooLong}},
  };
  for (const Case& c : cases) {
    const Lines got = ScanAll(c.input);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(got[i] == c.want[i]) << c.name << ": item " << i << " has size " << got[i].size()
                                       << ", want " << c.want[i].size();
    }
  }
}

TEST(McpLineScanner, ManyLinesAcrossBufferRefills) {
  // About 3 MiB of lines of varying length, so that lines straddle every refill.
  Lines want;
  std::string input;
  for (int i = 0; input.size() < 3 * LineScanner::kBufferSize; ++i) {
    std::string line(static_cast<std::size_t>(i * 7919 % 5000), static_cast<char>('a' + i % 26));
    // The number makes every line distinct, so a lost or swapped one shows. For i = 1 the line is
    // 2919 times 'b' (7919 % 5000) followed by "1".
    line += std::to_string(i);
    input += line + (i % 2 ? "\r\n" : "\n");
    want.push_back(std::move(line));
  }
  // A plain comparison keeps a failure from printing megabytes of text.
  EXPECT_TRUE(ScanAll(input, 4093) == want);
}

TEST(McpLineScanner, LineBufferedSaysWhetherNextWouldRead) {
  // All the input is in the pipe before the first read, so that read takes all of it.
  auto [r, w] = testing::MakePipe();
  const std::string input = "a\r\nb\nc";
  ASSERT_EQ(::write(w.get(), input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // With the write end closed, the last Next sees the end of the input instead of blocking.
  w.reset();
  LineScanner scanner(r.get());
  std::string_view line;
  EXPECT_FALSE(scanner.LineBuffered()) << "nothing read yet";
  ASSERT_EQ(scanner.Next(&line), LineScanner::Status::kLine);
  EXPECT_EQ(line, "a");
  EXPECT_TRUE(scanner.LineBuffered()) << "b is whole in the buffer";
  EXPECT_TRUE(scanner.LineBuffered()) << "asking twice changes nothing";
  ASSERT_EQ(scanner.Next(&line), LineScanner::Status::kLine);
  EXPECT_EQ(line, "b");
  EXPECT_FALSE(scanner.LineBuffered()) << "c has no line feed and the end is not seen yet";
  ASSERT_EQ(scanner.Next(&line), LineScanner::Status::kLine);
  EXPECT_EQ(line, "c");
  EXPECT_FALSE(scanner.LineBuffered());
  EXPECT_EQ(scanner.Next(&line), LineScanner::Status::kEnd);
}

}  // namespace
}  // namespace tarnwick::mcp
