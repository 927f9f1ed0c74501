#include "access/guard.h"

#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "http/json_answer.h"
#include "http/request_head.h"

namespace tarnwick::access {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kBodyForbidden = R"({"error":"Forbidden"})";
constexpr std::string_view kBodyUnauthorized = R"({"error":"Unauthorized"})";
constexpr std::string_view kBodyRepeatedField = R"({"error":"Bad Request: repeated header field"})";
constexpr std::string_view kChallenge = R"(Bearer realm="tarnwick")";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A host and port as a Host value or an origin gives them: the host in lower case, an IPv6
// literal without its brackets.
struct HostPort {
  std::string host;
  bool v6 = false;
  unsigned port = 0;
};

// "name", "name:port", "[v6]", "[v6]:port"; `defaultPort` when no port is given. nullopt for
// anything else (an empty host, a bad port, a bare IPv6 address).
std::optional<HostPort> ParseHostPort(std::string_view s, unsigned defaultPort) {
  HostPort hp;
  std::string_view port;
  if (s.starts_with('[')) {
    std::size_t close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hp.host = Lower(s.substr(1, close - 1));
    hp.v6 = true;
    std::string_view rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    std::size_t colon = s.find(':');
    hp.host = Lower(s.substr(0, colon));
    if (colon != std::string_view::npos) port = s.substr(colon + 1);
    if (port.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (hp.host.empty()) return std::nullopt;
  if (port.empty()) {
    hp.port = defaultPort;
  } else {
    if (port.size() > 5) return std::nullopt;
    unsigned n = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n > 65535) return std::nullopt;
    hp.port = n;
  }
  return hp;
}

struct Origin {
  std::string scheme;
  HostPort where;
};

unsigned DefaultPort(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

// "scheme://host[:port]", exactly an origin (no path, no user part); "null" and anything else
// are nullopt.
std::optional<Origin> ParseOrigin(std::string_view s) {
  std::size_t sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Origin o;
  o.scheme = Lower(s.substr(0, sep));
  std::string_view rest = s.substr(sep + 3);
  if (rest.find_first_of("/?#@ ") != std::string_view::npos) return std::nullopt;
  auto hp = ParseHostPort(rest, DefaultPort(o.scheme));
  if (!hp) return std::nullopt;
  o.where = std::move(*hp);
  return o;
}

std::string Normalised(const Origin& o) {
  std::string host = o.where.v6 ? "[" + o.where.host + "]" : o.where.host;
  return o.scheme + "://" + host + ":" + std::to_string(o.where.port);
}

std::vector<std::string> SplitList(const char* value) {
  std::vector<std::string> out;
  if (value == nullptr) return out;
  std::string_view s(value);
  while (!s.empty()) {
    std::size_t comma = s.find(',');
    std::string_view item = Trim(s.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
  }
  return out;
}

std::string WithoutFinalDot(std::string s) {
  if (s.size() > 1 && s.back() == '.') s.pop_back();
  return s;
}

// This machine's host name and fully qualified name, in lower case. Looked up at the first
// request that needs them (a name lookup may wait on the network, which start-up must not),
// then kept.
const std::vector<std::string>& MachineNames() {
  static std::once_flag once;
  static std::vector<std::string> names;
  std::call_once(once, [] {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return;
    names.push_back(WithoutFinalDot(Lower(buf)));
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(buf, nullptr, &hints, &res) == 0) {
      if (res != nullptr && res->ai_canonname != nullptr) {
        std::string fqdn = WithoutFinalDot(Lower(res->ai_canonname));
        if (fqdn != names.front()) names.push_back(std::move(fqdn));
      }
      ::freeaddrinfo(res);
    }
  });
  return names;
}

// The token of an "Authorization: Bearer TOKEN" value: the scheme in any letter case, one or
// more spaces, then the token, which holds no blank. nullopt for any other form.
std::optional<std::string_view> BearerToken(std::string_view value) {
  constexpr std::string_view kScheme = "bearer";
  if (value.size() <= kScheme.size() ||
      !http::EqualFold(value.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  std::string_view rest = value.substr(kScheme.size());
  if (rest.front() != ' ') return std::nullopt;
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (rest.empty() || rest.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
  return rest;
}

// The fields a request may carry at most once on a guarded route.
constexpr std::string_view kSingleFields[] = {"Host", "Origin", "Sec-Fetch-Site", "Authorization",
                                              "MCP-Protocol-Version"};

// The host the request names: the authority of an absolute-form target, which replaces the
// Host field (RFC 9112, section 3.2.2), else the Host field; nullopt when there is none.
std::optional<std::string_view> EffectiveHost(const http::Request& r) {
  const std::string_view target = r.Target();
  if (!target.starts_with('/')) {
    if (std::size_t scheme = target.find("://"); scheme != std::string_view::npos && scheme > 0) {
      std::string_view rest = target.substr(scheme + 3);
      return rest.substr(0, rest.find_first_of("/?#"));
    }
  }
  return r.Header("Host");
}

}  // namespace

std::string_view DenialName(Denial r) {
  switch (r) {
    case Denial::kForbidden:
      return "forbidden";
    case Denial::kUnauthorized:
      return "unauthorized";
    case Denial::kRepeatedField:
      return "repeated_field";
  }
  return "";
}

std::expected<Policy, std::string> PolicyFromEnvironment() {
  Policy p;
  const char* file = std::getenv("TARNWICK_TOKENS_FILE");
  if (file != nullptr && *file != '\0') {
    auto store = TokenStore::Open(file);
    if (!store)
      return std::unexpected("Access tokens file " + std::string(file) + ": " + store.error());
    p.tokens = std::move(*store);
  }
  p.allowedOrigins = SplitList(std::getenv("TARNWICK_ALLOWED_ORIGINS"));
  p.allowedHosts = SplitList(std::getenv("TARNWICK_ALLOWED_HOSTS"));
  return p;
}

struct Guard::Impl {
  Policy policy;
  std::vector<std::string> origins;  // normalised
  std::vector<std::string> hosts;    // lower case, no final dot

  bool HostAllowed(std::string_view host) const {
    std::string h = WithoutFinalDot(Lower(host));
    boost::system::error_code ec;
    asio::ip::make_address(h, ec);
    if (!ec) return true;
    if (h == "localhost") return true;
    if (std::find(hosts.begin(), hosts.end(), h) != hosts.end()) return true;
    const auto& mine = MachineNames();
    return std::find(mine.begin(), mine.end(), h) != mine.end();
  }

  bool OriginAllowed(std::string_view value, std::optional<std::string_view> hostValue) const {
    auto origin = ParseOrigin(value);
    if (!origin) return false;
    if (std::find(origins.begin(), origins.end(), Normalised(*origin)) != origins.end()) {
      return true;
    }
    const std::string_view scheme = policy.https ? "https" : "http";
    if (origin->scheme != scheme || !hostValue) return false;
    auto host = ParseHostPort(*hostValue, DefaultPort(scheme));
    return host && host->host == origin->where.host && host->v6 == origin->where.v6 &&
           host->port == origin->where.port && HostAllowed(host->host);
  }

  std::expected<std::string, Denial> Check(const http::Request& r, Protect what) const {
    // Two values of a field the checks read could be joined, or judged differently, by a
    // proxy in front: such a request is not judged at all.
    for (std::string_view field : kSingleFields) {
      if (r.HeaderCount(field) > 1) return std::unexpected(Denial::kRepeatedField);
    }
    const std::optional<std::string_view> hostValue = EffectiveHost(r);
    if (what != Protect::kToken) {
      if (r.HeaderCount("Origin") > 0 && !OriginAllowed(*r.Header("Origin"), hostValue)) {
        return std::unexpected(Denial::kForbidden);
      }
      if (auto site = r.Header("Sec-Fetch-Site"); site && http::EqualFold(*site, "cross-site")) {
        return std::unexpected(Denial::kForbidden);
      }
      if (what == Protect::kBrowserAndHost && !policy.tokens) {
        auto host = hostValue ? ParseHostPort(*hostValue, 80) : std::nullopt;
        if (!host || !HostAllowed(host->host)) return std::unexpected(Denial::kForbidden);
      }
    }
    if (!policy.tokens) return std::string();
    if (r.HeaderCount("Authorization") != 1) return std::unexpected(Denial::kUnauthorized);
    auto token = BearerToken(*r.Header("Authorization"));
    if (!token) return std::unexpected(Denial::kUnauthorized);
    auto name = policy.tokens->Match(*token);
    if (!name) return std::unexpected(Denial::kUnauthorized);
    return std::move(*name);
  }
};

Guard::Guard(Policy policy) {
  auto impl = std::make_shared<Impl>();
  for (const std::string& o : policy.allowedOrigins) {
    // An entry that is not an origin can match nothing; keep it as written so it never
    // matches by accident.
    auto parsed = ParseOrigin(o);
    impl->origins.push_back(parsed ? Normalised(*parsed) : o);
  }
  for (const std::string& h : policy.allowedHosts) impl->hosts.push_back(WithoutFinalDot(Lower(h)));
  impl->policy = std::move(policy);
  impl_ = std::move(impl);
}

bool Guard::TokensConfigured() const { return impl_->policy.tokens != nullptr; }

bool Guard::HostAllowed(std::string_view host) const { return impl_->HostAllowed(host); }

std::expected<std::string, Denial> Guard::Check(const http::Request& r, Protect what) const {
  return impl_->Check(r, what);
}

namespace {

asio::awaitable<void> Guarded(std::shared_ptr<const Guard::Impl> impl,
                              std::shared_ptr<const http::Handler> handler, Protect what,
                              http::ResponseWriter& w, http::Request& r) {
  auto decision = impl->Check(r, what);
  if (decision) {
    if (!decision->empty()) r.SetCaller(std::move(*decision));
    co_await (*handler)(w, r);
    co_return;
  }
  if (impl->policy.onDenial) impl->policy.onDenial(r, decision.error());
  if (decision.error() == Denial::kRepeatedField) {
    co_await http::AnswerJson(w, 400, kBodyRepeatedField);
  } else if (decision.error() == Denial::kUnauthorized) {
    w.SetHeader("WWW-Authenticate", kChallenge);
    co_await http::AnswerJson(w, 401, kBodyUnauthorized);
  } else {
    co_await http::AnswerJson(w, 403, kBodyForbidden);
  }
}

}  // namespace

http::Handler Guard::Wrap(http::Handler handler, Protect what) const {
  auto shared = std::make_shared<const http::Handler>(std::move(handler));
  return [impl = impl_, shared, what](http::ResponseWriter& w, http::Request& r) {
    return Guarded(impl, shared, what, w, r);
  };
}

http::Handler DenyFraming(http::Handler handler) {
  auto shared = std::make_shared<const http::Handler>(std::move(handler));
  return [shared](http::ResponseWriter& w, http::Request& r) {
    w.SetHeader("X-Frame-Options", "DENY");
    w.SetHeader("Content-Security-Policy", "frame-ancestors 'none'");
    return (*shared)(w, r);
  };
}

}  // namespace tarnwick::access
