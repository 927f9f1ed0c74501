// MCP input through the whole loop: line scanning, decoding, dispatch and replies.
//
// The input is the loop's standard input, as it is: any bytes, any number of lines. The
// loop serves a table with the service's three aliases, patterns and fixed arguments, but
// executables under a directory that does not exist, so a "tools/call" goes all the way
// through screening, building and the runner and fails to start without running anything.
// Checked: every byte written is a reply line, one compact JSON object with "jsonrpc"
// "2.0", exactly one of "result" and "error", and "id", in this order; there are no more
// replies than input lines; every slot taken is given back.

#include <sys/mman.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cancel/context.h"
#include "config/whitelist.h"
#include "executor/executor.h"
#include "fuzz_util.h"
#include "mcp/server.h"

namespace {

namespace config = tarnwick::config;

const config::CommandTable kTable = {
    {"sys_disk", {.Path = "/nonexistent/tarnwick-fuzz/df", .FixedArgs = {"-h"}}},
    {"ls_all", {.Path = "/nonexistent/tarnwick-fuzz/ls", .FixedArgs = {"-la"}}},
    {"ping",
     {.Path = "/nonexistent/tarnwick-fuzz/ping",
      .FixedArgs = {"-c", "4"},
      .AllowArgs = true,
      .ArgPattern = "^[a-zA-Z0-9.-]+$"}},
};

void Check(bool ok, const char* what) { tarnwick::fuzz::Check(ok, "fuzz_mcp_line", what); }

int MemoryFile(std::string_view bytes) {
  int fd = ::memfd_create("fuzz-mcp", MFD_CLOEXEC);
  Check(fd >= 0, "memfd_create failed");
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    Check(n > 0, "write to memfd failed");
    done += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string ReadAll(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void CheckReply(std::string_view line) {
  boost::system::error_code ec;
  boost::json::value reply = boost::json::parse(line, ec);
  Check(!ec && reply.is_object(), "a reply line is not a JSON object");
  const boost::json::object& obj = reply.as_object();
  Check(obj.size() == 3, "a reply has other members than jsonrpc, result/error and id");
  auto it = obj.begin();
  Check(it->key() == "jsonrpc" && it->value() == "2.0", "a reply does not start with jsonrpc");
  ++it;
  Check(it->key() == "result" || it->key() == "error", "a reply has no result or error");
  if (it->key() == "error") {
    const boost::json::value& error = it->value();
    Check(error.is_object() && error.as_object().size() == 2 &&
              error.as_object().contains("code") && error.as_object().contains("message"),
          "an error member is not {code, message}");
  }
  ++it;
  Check(it->key() == "id", "a reply does not end with id");
  Check(line.find_first_of("\r\n") == std::string_view::npos, "a reply spans lines");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  int in = MemoryFile(input);
  int out = MemoryFile({});
  tarnwick::executor::Limiter limiter;
  tarnwick::mcp::RunMCPLoop(tarnwick::cancel::Context::Background(), in, out, kTable, limiter);
  Check(limiter.InUse() == 0, "a slot was not given back");
  const std::string written = ReadAll(out);
  ::close(in);
  ::close(out);

  Check(written.empty() || written.back() == '\n', "output does not end with a line end");
  std::size_t inputLines = 0;
  for (char c : input) inputLines += c == '\n';
  if (!input.empty() && input.back() != '\n') ++inputLines;
  std::size_t replies = 0;
  std::string_view rest = written;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    CheckReply(rest.substr(0, end));
    rest.remove_prefix(end + 1);
    ++replies;
  }
  Check(replies <= inputLines, "more replies than input lines");
  return 0;
}
