#include "log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <streambuf>

namespace tarnwick::log {

namespace {

class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

}  // namespace

std::string FormatLine(std::time_t when, std::string_view message) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  // The year is bounded for the buffer; %Y of a year beyond 9999 would still fit.
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(n + message.size() + 1);
  line.append(stamp, n);
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void Print(std::string_view message) {
  const std::string line = FormatLine(std::time(nullptr), message);
  // One write keeps lines from different threads whole; a short or failed write is
  // dropped rather than retried, since the log must never stall the service.
  ssize_t r;
  do {
    r = ::write(STDERR_FILENO, line.data(), line.size());
  } while (r < 0 && errno == EINTR);
}

void Fatal(std::string_view message) {
  Print(message);
  std::_Exit(1);
}

void SilenceLibraryStreams() {
  // Never destroyed: the standard streams are flushed after static destructors have run
  // (libstdc++'s ios_base::Init, also from shared libraries such as ctemplate), and must
  // not find a destroyed buffer then.
  static NullBuffer& sink = *new NullBuffer;
  std::cerr.rdbuf(&sink);
  std::clog.rdbuf(&sink);
}

}  // namespace tarnwick::log
