/*
 * Turns the text of a tokens file into pairs of caller name and digest, finds the caller behind a
 * presented token, and replaces the list when the file changes on disk. Plain secrets and
 * presented tokens go through the same hash, so parsing and matching meet only at digests. Open
 * hands out a store only after a first good load, so list_ is set before Match can run. Later
 * loads come through Poll, which shares list_, stamp_ and lastError_ with other threads under mu_.
 */
#include "access/tokens.h"

#include <fcntl.h>
#include <nettle/memops.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <stdexcept>

#include "files/read.h"
#include "log/log.h"

namespace tarnwick::access {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kDigestPrefix = "sha256:";
constexpr std::size_t kMaxNameLength = 64;
// A tokens file is a short list; anything much larger is not one.

// Wipes a string's bytes (the optimiser may not drop it) when it goes out of scope.
class Wiped {
 public:
  // Keeps a reference, not a copy, so the string must outlive this object.
  explicit Wiped(std::string& s) : s_(s) {}
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() {
    if (!s_.empty()) explicit_bzero(s_.data(), s_.size());
    s_.clear();
  }

 private:
  std::string& s_;
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '@' || c == '-';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The line split at runs of blanks.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    // Trailing blanks leave i equal to start at the end of the line, so no empty field is added. A
    // carriage return counts as blank, which lets files with CRLF line ends parse.
    std::size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

Digest Sha256(std::string_view bytes) {
  static_assert(std::tuple_size_v<Digest> == SHA256_DIGEST_SIZE);
  Digest d{};
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
  sha256_digest(&ctx, d.size(), d.data());
  explicit_bzero(&ctx, sizeof ctx);
  return d;
}

std::optional<std::string> TokenList::Match(std::string_view token) const {
  const Digest presented = Sha256(token);
  const Caller* found = nullptr;
  for (const Caller& c : callers_) {
    // No early exit: the time taken does not tell which entry matched.
    const bool same = memeql_sec(c.digest.data(), presented.data(), presented.size()) != 0;
    // ParseTokens refuses equal digests, so a list it built has at most one match.
    if (same && found == nullptr) found = &c;
  }
  if (found == nullptr) return std::nullopt;
  return found->name;
}

std::expected<TokenList, std::string> ParseTokens(std::string_view text) {
  std::vector<Caller> callers;
  std::set<std::string, std::less<>> names;
  std::set<Digest> digests;
  std::size_t lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline is still parsed: substr(0, npos) took all of it, and the empty
    // rest ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    auto fail = [&](std::string_view why) {
      return std::unexpected("line " + std::to_string(lineNo) + ": " + std::string(why));
    };
    std::vector<std::string_view> fields = Fields(line);
    // "#" starts a comment only at the first field. "ops abc # old" has four fields and fails
    // below.
    if (fields.empty() || fields[0].starts_with('#')) continue;
    if (fields.size() != 2) return fail("expected NAME SECRET");
    const std::string_view name = fields[0], secret = fields[1];
    if (name.size() > kMaxNameLength) return fail("name longer than 64 characters");
    for (char c : name) {
      if (!IsNameChar(c)) return fail("name may hold only letters, digits and . _ @ -");
    }
    Caller caller{std::string(name), {}};
    // A plain token that itself begins with this prefix can't be written as it is; the file has to
    // give its digest.
    if (secret.starts_with(kDigestPrefix)) {
      std::string_view hex = secret.substr(kDigestPrefix.size());
      // The length is checked first because the loop below indexes hex without bounds checks.
      if (hex.size() != 2 * caller.digest.size()) {
        return fail("sha256: needs 64 lower-case hex digits");
      }
      for (std::size_t i = 0; i < caller.digest.size(); ++i) {
        int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return fail("sha256: needs 64 lower-case hex digits");
        // For example "a7" gives hi 10 and lo 7, so the byte is 167.
        caller.digest[i] = static_cast<unsigned char>(hi * 16 + lo);
      }
    } else {
      caller.digest = Sha256(secret);
    }
    if (!names.insert(caller.name).second) return fail("caller " + caller.name + " given twice");
    // Comparing digests also catches one token listed both in plain form and as its sha256:
    // digest.
    if (!digests.insert(caller.digest).second) return fail("token given twice");
    callers.push_back(std::move(caller));
  }
  // A file holding only comments is an error, so emptying it during a run leaves the old list in
  // force.
  if (callers.empty()) return std::unexpected(std::string("no caller"));
  return TokenList(std::move(callers));
}

std::expected<TokenList, std::string> LoadTokensFile(const std::string& path) {
  auto text = files::ReadSettingsFile(path, /*secret=*/true);
  if (!text) return std::unexpected(std::move(text.error()));
  // Declared after text, so the wipe runs before that string is freed. The result is built earlier
  // and owns copies, not views into the wiped bytes.
  Wiped wipeText(*text);
  return ParseTokens(*text);
}

std::expected<std::shared_ptr<TokenStore>, std::string> TokenStore::Open(std::string path) {
  // The constructor is private, so make_shared could not call it.
  std::shared_ptr<TokenStore> store(new TokenStore(std::move(path)));
  store->stamp_ = stampOf(store->path_);
  auto list = LoadTokensFile(store->path_);
  if (!list) return std::unexpected(list.error());
  store->list_ = std::make_shared<const TokenList>(std::move(*list));
  return store;
}

std::optional<std::string> TokenStore::Match(std::string_view token) const {
  std::shared_ptr<const TokenList> list;
  {
    // Only the pointer is copied under the lock; hashing and comparing run outside it, so they
    // hold up neither Poll nor other matches.
    std::lock_guard lock(mu_);
    list = list_;
  }
  return list->Match(token);
}

TokenStore::Stamp TokenStore::stampOf(const std::string& path) {
  struct stat st {};
  Stamp s;
  // Every failed stat gives the same default stamp, so a file that stays missing counts as
  // unchanged, and its return as a change.
  if (::stat(path.c_str(), &st) != 0) return s;
  s.ok = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtimeSec = st.st_mtim.tv_sec;
  s.mtimeNsec = st.st_mtim.tv_nsec;
  s.ctimeSec = st.st_ctim.tv_sec;
  s.ctimeNsec = st.st_ctim.tv_nsec;
  // Mode and owner are part of the stamp because they can decide whether a load is refused:
  // correcting them alone triggers a new try.
  s.mode = st.st_mode;
  s.uid = st.st_uid;
  s.gid = st.st_gid;
  return s;
}

void TokenStore::Poll() {
  // The stamp is taken before the file is read, so a write that lands during the read
  // changes the stamp again and is picked up by the next round.
  Stamp now = stampOf(path_);
  {
    std::lock_guard lock(mu_);
    if (now == stamp_) return;
    // Stored before the load and kept even if it fails, so a bad file is not read again until its
    // stamp changes.
    stamp_ = now;
  }
  auto list = LoadTokensFile(path_);
  std::lock_guard lock(mu_);
  if (list) {
    list_ = std::make_shared<const TokenList>(std::move(*list));
    lastError_.clear();
    log::Print("Access tokens file " + path_ + " reloaded: " + std::to_string(list_->Size()) +
               (list_->Size() == 1 ? " caller" : " callers"));
    return;
  }
  // Compares the text of the error, so a changed file that fails for the same reason stays quiet.
  // A good load clears it, and the next failure is logged again.
  if (list.error() != lastError_) {
    lastError_ = list.error();
    log::Print("Access tokens file " + path_ +
               " not reloaded, keeping the last good list: " + lastError_);
  }
}

asio::awaitable<void> TokenStore::Watch(std::shared_ptr<TokenStore> self,
                                        std::chrono::steady_clock::duration interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Waits before the first look, as Open has just loaded the file. The interval restarts after
    // each Poll, so rounds never overlap.
    timer.expires_after(interval);
    co_await timer.async_wait(asio::use_awaitable);
    self->Poll();
  }
}

}  // namespace tarnwick::access
