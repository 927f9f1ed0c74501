#pragma once

// Access tokens: the list of callers that may use the API routes, read from a file that names
// one caller a line, and the check of a presented bearer token against it.
//
// Only SHA-256 digests are kept: a plain secret from the file is hashed while the file is
// read and the file's bytes are wiped afterwards, and a presented token is hashed and compared
// with every digest in constant time. Nothing here logs a token or a digest.
//
// Threads: TokenList is immutable and may be read from any thread. A TokenStore is shared by
// every loop: Match may be called from any thread at once, while Watch (on one executor) or
// Poll swaps in a new list under the store's mutex; a Match in progress keeps the list it
// started with. A store lives as long as its last shared_ptr (the guard's policy, the watch).

#include <sys/types.h>

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::access {

using Digest = std::array<unsigned char, 32>;

// SHA-256 of `bytes`.
Digest Sha256(std::string_view bytes);

// One caller: its name and the digest of its token.
struct Caller {
  std::string name;
  Digest digest{};
};

// An immutable list of callers.
class TokenList {
 public:
  explicit TokenList(std::vector<Caller> callers) : callers_(std::move(callers)) {}

  // The name of the caller whose token is `token`, or nullopt. Takes the same time whichever
  // entry matches, or none: every digest is compared, each in constant time.
  std::optional<std::string> Match(std::string_view token) const;

  std::size_t Size() const { return callers_.size(); }

 private:
  std::vector<Caller> callers_;
};

// Parses the text of a tokens file: one caller a line, "NAME SECRET" separated by spaces or
// tabs, where SECRET is the token itself or "sha256:" followed by the 64 lower-case hex digits
// of its digest; blank lines and lines whose first non-blank character is "#" are skipped.
// NAME is 1 to 64 of [A-Za-z0-9._@-]. Fails with "line N: <why>" for a malformed line, a name
// or a token given twice, and with "no caller" for a list without any.
std::expected<TokenList, std::string> ParseTokens(std::string_view text);

// Reads and parses the file at `path`. Fails with the reason (without the path) when it cannot
// be opened or read, is not a regular file, may be read or written by others or written by
// its group, is owned by a user other than root or the service's own (effective) user, or
// does not parse. The bytes read are wiped before returning.
std::expected<TokenList, std::string> LoadTokensFile(const std::string& path);

// The current list of a tokens file, kept up to date while the service runs.
class TokenStore {
 public:
  // Loads `path` once; fails as LoadTokensFile.
  static std::expected<std::shared_ptr<TokenStore>, std::string> Open(std::string path);

  // The caller whose token is `token` in the current list.
  std::optional<std::string> Match(std::string_view token) const;

  const std::string& Path() const { return path_; }

  // Looks at the file every `interval` (by its identity, size, and change times) and loads it
  // again when it changed. A new list that fails to load leaves the last good one in place and
  // logs one line naming the file and the reason; the same failure is not logged again until
  // the file changes to something else. Runs until the executor stops; spawn it once.
  static boost::asio::awaitable<void> Watch(std::shared_ptr<TokenStore> self,
                                            std::chrono::steady_clock::duration interval);

  // Looks at the file once, as one round of Watch does. For tests.
  void Poll();

 private:
  struct Stamp {
    bool ok = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
    unsigned mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    bool operator==(const Stamp&) const = default;
  };
  static Stamp stampOf(const std::string& path);

  explicit TokenStore(std::string path) : path_(std::move(path)) {}

  std::string path_;
  mutable std::mutex mu_;
  std::shared_ptr<const TokenList> list_;
  Stamp stamp_;
  std::string lastError_;  // the failure last logged; empty after a good load
};

}  // namespace tarnwick::access
