#pragma once

// TLS for the HTTP port: the settings, the server context built from the certificate files
// (kept up to date while the service runs), and one connection's TLS state, which the HTTP
// server drives over the connection's own socket.
//
// OpenSSL is loaded (dlopen) only when TLS is configured: a service without TLS maps none of
// it, which keeps its start and its idle memory as they are. Nothing here does cryptography
// of its own; it sets OpenSSL up and moves bytes through it.
//
// Threading: a ServerContext may be used from any thread; a Session only from its
// connection's loop.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::tls {

// Where the certificate files are. TLS is on when the pair is set.
struct Settings {
  std::string certFile;      // PEM: the server certificate, then its chain
  std::string keyFile;       // PEM: its private key, unencrypted, readable by no one else
  std::string clientCaFile;  // PEM: CAs a client certificate must chain to; empty for none
};

// The settings from TARNWICK_TLS_CERT_FILE, TARNWICK_TLS_KEY_FILE and
// TARNWICK_TLS_CLIENT_CA_FILE: nullopt when none of them is set (TLS off). Fails with the
// fatal text when only one of the pair is set, or the client CA file without the pair.
std::expected<std::optional<Settings>, std::string> SettingsFromEnvironment();

// What a TLS step needs before it can go on.
enum class Step {
  kDone,    // finished (for Read and Write: some bytes moved)
  kRead,    // wait until the socket is readable, then call again
  kWrite,   // wait until the socket is writable, then call again (same arguments)
  kClosed,  // the peer closed the TLS session (close_notify) or the connection
  kFailed,  // a protocol error or a refused handshake; the connection is done
};

// One connection's TLS state over a non-blocking socket it does not own.
class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The server side of the handshake, one step.
  Step Handshake();
  // Reads up to `size` bytes; `got` is set with kDone.
  Step Read(char* data, std::size_t size, std::size_t& got);
  // Writes all of `size` bytes (kDone), or asks to wait: a call after kWrite must pass the
  // same bytes again.
  Step Write(const char* data, std::size_t size);
  // Whether decrypted bytes wait in the session, so a read needs no readiness wait.
  bool HasPending() const;
  // Sends close_notify if it can without waiting.
  void Shutdown();
  // The verified client certificate's subject common name, else its first DNS subject
  // alternative name; empty without a client certificate. Known after the handshake.
  const std::string& PeerName() const { return peerName_; }

 private:
  friend class ServerContext;
  explicit Session(void* ssl) : ssl_(ssl) {}
  Step stepOf(int result);
  void* ssl_;  // SSL*
  std::string peerName_;
};

// The certificate, key and client CAs, and the context new handshakes use.
class ServerContext {
 public:
  // Loads OpenSSL and the files. Fails with the fatal text: "TLS certificate file PATH: WHY",
  // "TLS key file PATH: WHY", "TLS client CA file PATH: WHY", or "TLS: WHY" when OpenSSL
  // cannot be loaded. A key file that others may read or write, or its group write, or that
  // is owned by a user other than root or the service's own, a key
  // protected by a passphrase, a key that does not match the certificate, and a file that
  // cannot be read or holds no PEM certificate are refused.
  static std::expected<std::shared_ptr<ServerContext>, std::string> Open(Settings settings);

  ~ServerContext();

  // A session for a new connection on socket `fd`, using the current files; nullptr when
  // OpenSSL cannot make one (out of memory).
  std::unique_ptr<Session> NewSession(int fd) const;

  bool ClientCertificates() const { return !settings_.clientCaFile.empty(); }

  // Looks at the files once, and builds a new context when one of them changed (also by
  // rename) and looks the same as at the round before, or when the current one is older than
  // `maxAge` (new session ticket keys). A new set of
  // files that fails to load keeps the last good context and logs one line naming the file
  // and the reason; the same failure is not logged again until the files change again.
  void Poll(std::chrono::steady_clock::duration maxAge = std::chrono::hours(12));

  // Runs Poll every `interval` until the executor stops; spawn it once. A change is used
  // within two intervals.
  static boost::asio::awaitable<void> Watch(std::shared_ptr<ServerContext> self,
                                            std::chrono::steady_clock::duration interval);

 private:
  struct Stamp {
    bool ok = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Stamps {
    Stamp cert, key, ca;
    bool operator==(const Stamps&) const = default;
  };
  Stamps stampsNow() const;

  explicit ServerContext(Settings settings) : settings_(std::move(settings)) {}

  Settings settings_;
  mutable std::mutex mu_;
  std::shared_ptr<void> ctx_;  // SSL_CTX
  std::chrono::steady_clock::time_point built_;
  Stamps stamps_, seen_;
  std::string lastError_;
};

}  // namespace tarnwick::tls
