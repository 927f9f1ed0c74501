#pragma once

// The checks in front of the handlers: who may call an API route (bearer tokens, when
// configured) and which requests a browser may have been tricked into sending (Origin,
// Sec-Fetch-Site, and the Host of a rebound DNS name). They run before the handler, so a
// refused request never has its body read and never takes an execution slot.
//
// For the protected routes the order is:
//   0. Host, Origin, Sec-Fetch-Site, Authorization or MCP-Protocol-Version given more than
//      once                                   400 {"error":"Bad Request: repeated header field"}
//   1. Origin present and not allowed                      403 {"error":"Forbidden"}
//   2. Sec-Fetch-Site: cross-site                          403
//   3. (MCP route, no tokens configured) Host not allowed  403
//   4. tokens configured and no right bearer token         401 {"error":"Unauthorized"}
// An allowed Origin is one of the configured origins, or "http://" ("https://" when the port
// speaks TLS) + the request's Host when that host is allowed. For an absolute-form target
// ("http://host/mcp") its authority stands for the Host field in rows 1 and 3. An allowed
// host is an IP literal, "localhost", this machine's host name or fully qualified name, or a
// configured name.
//
// Threads: a Guard is immutable once made (the token store inside swaps its list safely on
// its own), so Check, Wrap's handlers and HostAllowed run on any loop at once. A wrapped
// handler holds the guard's state and the handler by shared_ptr, so it may outlive the Guard.
// `onDenial` is called on the request's loop, from any number of loops at once.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/tokens.h"
#include "http/server.h"

namespace tarnwick::access {

// What a route needs.
enum class Protect {
  kToken,           // the bearer token only (read-only API routes)
  kBrowser,         // rows 1, 2 and 4: a route that runs commands
  kBrowserAndHost,  // rows 1 to 4: the MCP route, which browsers could reach through DNS rebinding
};

enum class Denial { kForbidden, kUnauthorized, kRepeatedField };

// The reason's label: "forbidden", "unauthorized" or "repeated_field".
std::string_view DenialName(Denial r);

struct Policy {
  // The configured callers; null when access control is off.
  std::shared_ptr<TokenStore> tokens;
  // Extra allowed origins ("https://ops.example:8443"), as configured.
  std::vector<std::string> allowedOrigins;
  // Extra allowed host names, as configured.
  std::vector<std::string> allowedHosts;
  // Whether the port speaks TLS: the service's own pages then have https:// origins.
  bool https = false;
  // Called once for every refusal, before it is answered (counting, audit). May be empty.
  std::function<void(const http::Request&, Denial)> onDenial;
};

// The policy from the environment: TARNWICK_TOKENS_FILE (loaded here; a file that fails to
// load is returned as the error, "Access tokens file PATH: WHY"), TARNWICK_ALLOWED_ORIGINS and
// TARNWICK_ALLOWED_HOSTS (comma-separated, blanks around items ignored).
std::expected<Policy, std::string> PolicyFromEnvironment();

class Guard {
 public:
  explicit Guard(Policy policy);

  // The decision for a request: the authenticated caller's name (empty when access control is
  // off), or the refusal. The one place where a request is let in or refused.
  std::expected<std::string, Denial> Check(const http::Request& r, Protect what) const;

  // `handler` behind the checks for `what`: a refused request is answered here; an admitted
  // one reaches the handler with its caller recorded (Request::Caller).
  http::Handler Wrap(http::Handler handler, Protect what) const;

  bool TokensConfigured() const;

  // Whether `host` (a host name or IP literal, IPv6 without brackets, any letter case) names
  // this service.
  bool HostAllowed(std::string_view host) const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
};

// `handler` answering with headers that forbid framing the page on any site, so no other page
// can lay it under a decoy and trick a click.
http::Handler DenyFraming(http::Handler handler);

}  // namespace tarnwick::access
