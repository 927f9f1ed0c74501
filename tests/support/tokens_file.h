#pragma once

// A tokens file for access tests, in a directory of its own (removed afterwards), and the
// hex form of a token's digest as a "sha256:" entry takes it.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "access/tokens.h"

namespace tarnwick::testing {

class TokensFile {
 public:
  TokensFile() {
    char dir[] = "/tmp/tarnwick-tokens-XXXXXX";
    dir_ = ::mkdtemp(dir);
    path_ = dir_ + "/tokens";
  }
  ~TokensFile() {
    ::unlink(path_.c_str());
    ::unlink((path_ + ".new").c_str());
    ::rmdir(dir_.c_str());
  }
  TokensFile(const TokensFile&) = delete;
  TokensFile& operator=(const TokensFile&) = delete;

  const std::string& Path() const { return path_; }
  // Writes `text` with `mode` in place of the file at once (rename), as an editor would.
  void Write(const std::string& text, mode_t mode = 0640) {
    const std::string tmp = path_ + ".new";
    std::ofstream(tmp, std::ios::trunc) << text;
    ::chmod(tmp.c_str(), mode);
    ::rename(tmp.c_str(), path_.c_str());
  }

 private:
  std::string dir_, path_;
};

inline std::string Hex(const access::Digest& d) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace tarnwick::testing
