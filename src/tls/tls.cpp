#include "tls/tls.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "files/read.h"
#include "log/log.h"

namespace tarnwick::tls {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Every OpenSSL function the service calls, looked up in libssl (and through it libcrypto)
// when TLS is configured. Only real functions may be named here: most of OpenSSL's "calls"
// on contexts are macros over SSL_CTX_ctrl, and its inline stack helpers would link against
// libcrypto directly, so neither is used.
#define TARNWICK_OPENSSL_FUNCTIONS(X) \
  X(TLS_server_method)                \
  X(SSL_CTX_new)                      \
  X(SSL_CTX_free)                     \
  X(SSL_CTX_ctrl)                     \
  X(SSL_CTX_set_options)              \
  X(SSL_CTX_set_cipher_list)          \
  X(SSL_CTX_set_ciphersuites)         \
  X(SSL_CTX_set_num_tickets)          \
  X(SSL_CTX_set_session_id_context)   \
  X(SSL_CTX_set_default_passwd_cb)    \
  X(SSL_CTX_use_certificate)          \
  X(SSL_CTX_use_PrivateKey)           \
  X(SSL_CTX_check_private_key)        \
  X(SSL_CTX_set_alpn_select_cb)       \
  X(SSL_CTX_get_cert_store)           \
  X(SSL_CTX_add_client_CA)            \
  X(SSL_CTX_set_verify)               \
  X(SSL_CTX_set_verify_depth)         \
  X(SSL_new)                          \
  X(SSL_free)                         \
  X(SSL_set_fd)                       \
  X(SSL_accept)                       \
  X(SSL_read_ex)                      \
  X(SSL_write_ex)                     \
  X(SSL_get_error)                    \
  X(SSL_shutdown)                     \
  X(SSL_has_pending)                  \
  X(SSL_get1_peer_certificate)        \
  X(BIO_new_mem_buf)                  \
  X(BIO_free)                         \
  X(PEM_read_bio_X509)                \
  X(PEM_read_bio_X509_AUX)            \
  X(PEM_read_bio_PrivateKey)          \
  X(X509_free)                        \
  X(X509_check_private_key)           \
  X(X509_STORE_add_cert)              \
  X(X509_get_subject_name)            \
  X(X509_NAME_get_index_by_NID)       \
  X(X509_NAME_get_entry)              \
  X(X509_NAME_ENTRY_get_data)         \
  X(X509_get_ext_d2i)                 \
  X(ASN1_STRING_to_UTF8)              \
  X(GENERAL_NAMES_free)               \
  X(OPENSSL_sk_num)                   \
  X(OPENSSL_sk_value)                 \
  X(CRYPTO_free)                      \
  X(EVP_PKEY_free)                    \
  X(ERR_get_error)                    \
  X(ERR_reason_error_string)          \
  X(ERR_clear_error)

struct Api {
#define TARNWICK_DECLARE(f) decltype(&::f) f = nullptr;
  TARNWICK_OPENSSL_FUNCTIONS(TARNWICK_DECLARE)
#undef TARNWICK_DECLARE
};

// Set once, by the first ServerContext::Open, and never unloaded.
const Api* api = nullptr;

std::expected<const Api*, std::string> LoadApi() {
  static std::once_flag once;
  static std::string error;
  std::call_once(once, [] {
    void* lib = ::dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      error = "TLS: cannot load OpenSSL: " + std::string(why != nullptr ? why : "libssl.so.3");
      return;
    }
    auto* loaded = new Api;
#define TARNWICK_LOOK_UP(f)                                                   \
  loaded->f = reinterpret_cast<decltype(&::f)>(::dlsym(lib, #f));             \
  if (loaded->f == nullptr) {                                                 \
    error = "TLS: cannot load OpenSSL: libssl.so.3 has no " #f;               \
    delete loaded;                                                            \
    return;                                                                   \
  }
    TARNWICK_OPENSSL_FUNCTIONS(TARNWICK_LOOK_UP)
#undef TARNWICK_LOOK_UP
    api = loaded;
  });
  if (api == nullptr) return std::unexpected(error);
  return api;
}

// The reason of OpenSSL's last error ("no start line"), and the queue emptied.
std::string LastError(const Api& o, std::string_view otherwise) {
  unsigned long e = 0, last = 0;
  while ((e = o.ERR_get_error()) != 0) last = e;
  const char* reason = last != 0 ? o.ERR_reason_error_string(last) : nullptr;
  return reason != nullptr ? std::string(reason) : std::string(otherwise);
}

// Never asked for a passphrase (keys with one are refused before), but should OpenSSL ask,
// it gets none instead of prompting on a terminal.
int NoPassphrase(char*, int, int, void*) { return 0; }

// ALPN: HTTP/1.1 is the one protocol spoken here.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
               unsigned int inLen, void*) {
  static constexpr std::string_view kHttp11 = "http/1.1";
  unsigned int i = 0;
  while (i < inLen) {
    const unsigned int len = in[i];
    if (i + 1 + len > inLen) break;
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == kHttp11) {
      *out = in + i + 1;
      *outLen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// TLS 1.2's suites: forward secrecy by ECDHE and AEAD ciphers only (TLS 1.3 has only those).
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

struct Bio {
  const Api& o;
  BIO* bio;
  Bio(const Api& api, const std::string& text)
      : o(api), bio(api.BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))) {}
  ~Bio() {
    if (bio != nullptr) o.BIO_free(bio);
  }
};

// A new context from the files, or the fatal text naming the file that failed.
std::expected<std::shared_ptr<void>, std::string> Build(const Api& o, const Settings& s) {
  o.ERR_clear_error();
  SSL_CTX* raw = o.SSL_CTX_new(o.TLS_server_method());
  if (raw == nullptr) return std::unexpected("TLS: " + LastError(o, "cannot make a context"));
  std::shared_ptr<void> ctx(raw, [&o](void* c) { o.SSL_CTX_free(static_cast<SSL_CTX*>(c)); });

  const std::string certWhere = "TLS certificate file " + s.certFile + ": ";
  const std::string keyWhere = "TLS key file " + s.keyFile + ": ";
  const std::string caWhere = "TLS client CA file " + s.clientCaFile + ": ";

  auto certText = files::ReadSettingsFile(s.certFile, /*secret=*/false);
  if (!certText) return std::unexpected(certWhere + certText.error());
  X509* leaf = nullptr;
  {
    Bio bio(o, *certText);
    leaf = bio.bio != nullptr ? o.PEM_read_bio_X509_AUX(bio.bio, nullptr, nullptr, nullptr) : nullptr;
    if (leaf == nullptr) {
      o.ERR_clear_error();
      return std::unexpected(certWhere + "no PEM certificate in it");
    }
    if (o.SSL_CTX_use_certificate(raw, leaf) != 1) {
      std::string why = LastError(o, "certificate refused");
      o.X509_free(leaf);
      return std::unexpected(certWhere + why);
    }
    // The rest of the file is the chain, sent after the certificate.
    while (X509* chain = o.PEM_read_bio_X509(bio.bio, nullptr, nullptr, nullptr)) {
      if (o.SSL_CTX_ctrl(raw, SSL_CTRL_CHAIN_CERT, 0, chain) != 1) {
        o.X509_free(chain);
        o.X509_free(leaf);
        return std::unexpected(certWhere + LastError(o, "chain certificate refused"));
      }
    }
    o.ERR_clear_error();  // the end of the file
  }

  // A certificate is public; the key is read under the tokens file's rules.
  auto keyText = files::ReadSettingsFile(s.keyFile, /*secret=*/true);
  if (!keyText) {
    o.X509_free(leaf);
    return std::unexpected(keyWhere + keyText.error());
  }
  struct Wipe {
    std::string& s;
    ~Wipe() { explicit_bzero(s.data(), s.size()); }
  } wipe{*keyText};
  if (keyText->find("ENCRYPTED") != std::string::npos) {
    o.X509_free(leaf);
    return std::unexpected(keyWhere +
                           "protected by a passphrase (the service never prompts for one; give "
                           "it the key unencrypted, readable only by the service)");
  }
  o.SSL_CTX_set_default_passwd_cb(raw, NoPassphrase);
  EVP_PKEY* key = nullptr;
  {
    Bio bio(o, *keyText);
    key = bio.bio != nullptr ? o.PEM_read_bio_PrivateKey(bio.bio, nullptr, NoPassphrase, nullptr)
                             : nullptr;
  }
  if (key == nullptr) {
    o.ERR_clear_error();
    o.X509_free(leaf);
    return std::unexpected(keyWhere + "no PEM private key in it");
  }
  const bool matches = o.X509_check_private_key(leaf, key) == 1;
  o.X509_free(leaf);
  if (!matches) {
    o.ERR_clear_error();
    o.EVP_PKEY_free(key);
    return std::unexpected(keyWhere + "does not match the certificate in " + s.certFile);
  }
  const bool used = o.SSL_CTX_use_PrivateKey(raw, key) == 1;
  o.EVP_PKEY_free(key);
  if (!used || o.SSL_CTX_check_private_key(raw) != 1) {
    return std::unexpected(keyWhere + LastError(o, "key refused"));
  }

  if (!s.clientCaFile.empty()) {
    auto caText = files::ReadSettingsFile(s.clientCaFile, /*secret=*/false);
    if (!caText) return std::unexpected(caWhere + caText.error());
    Bio bio(o, *caText);
    int count = 0;
    X509_STORE* store = o.SSL_CTX_get_cert_store(raw);
    while (X509* ca = bio.bio != nullptr
                          ? o.PEM_read_bio_X509(bio.bio, nullptr, nullptr, nullptr)
                          : nullptr) {
      // The store and the list of acceptable CAs sent to the client each take a reference.
      const bool ok = o.X509_STORE_add_cert(store, ca) == 1 && o.SSL_CTX_add_client_CA(raw, ca) == 1;
      o.X509_free(ca);
      if (!ok) return std::unexpected(caWhere + LastError(o, "certificate refused"));
      ++count;
    }
    o.ERR_clear_error();
    if (count == 0) return std::unexpected(caWhere + "no PEM certificate in it");
    o.SSL_CTX_set_verify(raw, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    o.SSL_CTX_set_verify_depth(raw, 8);
  }

  o.SSL_CTX_ctrl(raw, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
  o.SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                                 SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_IGNORE_UNEXPECTED_EOF |
                                 SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1);
  if (o.SSL_CTX_set_cipher_list(raw, kTls12Ciphers) != 1 ||
      o.SSL_CTX_set_ciphersuites(
          raw, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256") != 1) {
    return std::unexpected("TLS: " + LastError(o, "cipher list refused"));
  }
  // An idle connection keeps no record buffers (OpenSSL allocates them again for the next
  // record); writes are whole (a retry after a wait passes the same bytes).
  o.SSL_CTX_ctrl(raw, SSL_CTRL_MODE, SSL_MODE_RELEASE_BUFFERS, nullptr);
  // Resumption by tickets only (no session cache kept here); the ticket keys are this
  // context's own, random, and go with it when it is rebuilt (see Poll).
  o.SSL_CTX_ctrl(raw, SSL_CTRL_SET_SESS_CACHE_MODE, SSL_SESS_CACHE_OFF, nullptr);
  o.SSL_CTX_set_num_tickets(raw, 1);
  static constexpr unsigned char kSessionContext[] = "tarnwick";
  o.SSL_CTX_set_session_id_context(raw, kSessionContext, sizeof kSessionContext - 1);
  o.SSL_CTX_set_alpn_select_cb(raw, SelectAlpn, nullptr);
  o.ERR_clear_error();
  return ctx;
}

std::string ToUtf8(const Api& o, ASN1_STRING* s) {
  unsigned char* out = nullptr;
  int n = o.ASN1_STRING_to_UTF8(&out, s);
  if (n < 0) return {};
  std::string text(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  o.CRYPTO_free(out, __FILE__, __LINE__);
  return text;
}

// The caller's name in a verified client certificate: its subject common name, else its
// first DNS subject alternative name.
std::string NameOf(const Api& o, X509* cert) {
  X509_NAME* subject = o.X509_get_subject_name(cert);
  if (subject != nullptr) {
    int at = o.X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (at >= 0) {
      std::string cn = ToUtf8(o, o.X509_NAME_ENTRY_get_data(o.X509_NAME_get_entry(subject, at)));
      if (!cn.empty()) return cn;
    }
  }
  std::string name;
  auto* alt = static_cast<GENERAL_NAMES*>(o.X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (alt != nullptr) {
    const auto* stack = reinterpret_cast<const OPENSSL_STACK*>(alt);
    const int n = o.OPENSSL_sk_num(stack);
    for (int i = 0; i < n && name.empty(); ++i) {
      auto* g = static_cast<GENERAL_NAME*>(o.OPENSSL_sk_value(stack, i));
      if (g != nullptr && g->type == GEN_DNS) name = ToUtf8(o, g->d.dNSName);
    }
    o.GENERAL_NAMES_free(alt);
  }
  return name;
}

}  // namespace

std::expected<std::optional<Settings>, std::string> SettingsFromEnvironment() {
  auto get = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr ? v : "");
  };
  Settings s{get("TARNWICK_TLS_CERT_FILE"), get("TARNWICK_TLS_KEY_FILE"),
             get("TARNWICK_TLS_CLIENT_CA_FILE")};
  if (s.certFile.empty() && s.keyFile.empty()) {
    if (!s.clientCaFile.empty()) {
      return std::unexpected("TLS client CA file " + s.clientCaFile +
                             ": set without TARNWICK_TLS_CERT_FILE and TARNWICK_TLS_KEY_FILE");
    }
    return std::nullopt;
  }
  if (s.keyFile.empty()) {
    return std::unexpected("TLS certificate file " + s.certFile +
                           ": set without TARNWICK_TLS_KEY_FILE (both or neither)");
  }
  if (s.certFile.empty()) {
    return std::unexpected("TLS key file " + s.keyFile +
                           ": set without TARNWICK_TLS_CERT_FILE (both or neither)");
  }
  return s;
}

// ---- Session ----

Session::~Session() { api->SSL_free(static_cast<SSL*>(ssl_)); }

Step Session::stepOf(int result) {
  const int err = api->SSL_get_error(static_cast<SSL*>(ssl_), result);
  Step step = Step::kFailed;
  switch (err) {
    case SSL_ERROR_WANT_READ:
      step = Step::kRead;
      break;
    case SSL_ERROR_WANT_WRITE:
      step = Step::kWrite;
      break;
    case SSL_ERROR_ZERO_RETURN:
      step = Step::kClosed;
      break;
    default:
      break;
  }
  // The error queue is per thread and shared by every connection of the loop.
  api->ERR_clear_error();
  return step;
}

Step Session::Handshake() {
  auto* ssl = static_cast<SSL*>(ssl_);
  int r = api->SSL_accept(ssl);
  if (r != 1) return stepOf(r);
  if (X509* peer = api->SSL_get1_peer_certificate(ssl)) {
    peerName_ = NameOf(*api, peer);
    api->X509_free(peer);
  }
  return Step::kDone;
}

Step Session::Read(char* data, std::size_t size, std::size_t& got) {
  got = 0;
  if (api->SSL_read_ex(static_cast<SSL*>(ssl_), data, size, &got) == 1) return Step::kDone;
  return stepOf(0);
}

Step Session::Write(const char* data, std::size_t size) {
  std::size_t written = 0;
  if (size == 0) return Step::kDone;
  if (api->SSL_write_ex(static_cast<SSL*>(ssl_), data, size, &written) == 1) return Step::kDone;
  return stepOf(0);
}

bool Session::HasPending() const { return api->SSL_has_pending(static_cast<SSL*>(ssl_)) == 1; }

void Session::Shutdown() {
  api->SSL_shutdown(static_cast<SSL*>(ssl_));
  api->ERR_clear_error();
}

// ---- ServerContext ----

std::expected<std::shared_ptr<ServerContext>, std::string> ServerContext::Open(Settings settings) {
  auto loaded = LoadApi();
  if (!loaded) return std::unexpected(loaded.error());
  // OpenSSL writes to the socket with write(2), which raises SIGPIPE when the peer has gone;
  // the plain server's sends never do (MSG_NOSIGNAL). Children get their signals reset at
  // spawn, so ignoring it here changes nothing for them.
  ::signal(SIGPIPE, SIG_IGN);
  std::shared_ptr<ServerContext> self(new ServerContext(std::move(settings)));
  self->stamps_ = self->stampsNow();
  auto ctx = Build(**loaded, self->settings_);
  if (!ctx) return std::unexpected(ctx.error());
  self->ctx_ = std::move(*ctx);
  self->built_ = Clock::now();
  return self;
}

ServerContext::~ServerContext() = default;

std::unique_ptr<Session> ServerContext::NewSession(int fd) const {
  std::shared_ptr<void> ctx;
  {
    std::lock_guard lock(mu_);
    ctx = ctx_;
  }
  // The session holds its own reference on the context, so a reload may drop this one.
  SSL* ssl = api->SSL_new(static_cast<SSL_CTX*>(ctx.get()));
  if (ssl == nullptr) {
    api->ERR_clear_error();
    return nullptr;
  }
  std::unique_ptr<Session> session(new Session(ssl));
  if (api->SSL_set_fd(ssl, fd) != 1) {
    api->ERR_clear_error();
    return nullptr;
  }
  return session;
}

ServerContext::Stamps ServerContext::stampsNow() const {
  auto of = [](const std::string& path) {
    Stamp s;
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return s;
    s.ok = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtimeSec = st.st_mtim.tv_sec;
    s.mtimeNsec = st.st_mtim.tv_nsec;
    s.ctimeSec = st.st_ctim.tv_sec;
    s.ctimeNsec = st.st_ctim.tv_nsec;
    return s;
  };
  return Stamps{of(settings_.certFile), of(settings_.keyFile), of(settings_.clientCaFile)};
}

void ServerContext::Poll(Clock::duration maxAge) {
  // The stamps are taken before the files are read, so a write that lands during the read
  // changes them again and is picked up by the next round.
  const Stamps now = stampsNow();
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    changed = now != stamps_;
    // A renewal replaces the certificate and the key one after the other: files are used
    // once they looked the same for two rounds, so the pair is not read half renewed.
    if (changed && now != seen_) {
      seen_ = now;
      return;
    }
    if (!changed && Clock::now() - built_ < maxAge) return;
    stamps_ = now;
  }
  auto ctx = Build(*api, settings_);
  std::lock_guard lock(mu_);
  if (ctx) {
    ctx_ = std::move(*ctx);
    built_ = Clock::now();
    lastError_.clear();
    if (changed) log::Print("TLS certificate files reloaded");
    return;
  }
  // Unchanged files that no longer build are tried again after another maxAge, not every
  // round.
  if (!changed) built_ = Clock::now();
  if (ctx.error() != lastError_) {
    lastError_ = ctx.error();
    log::Print("TLS certificate files not reloaded, keeping the last good ones: " + lastError_);
  }
}

asio::awaitable<void> ServerContext::Watch(std::shared_ptr<ServerContext> self,
                                           Clock::duration interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(interval);
    co_await timer.async_wait(asio::use_awaitable);
    self->Poll();
  }
}

}  // namespace tarnwick::tls
