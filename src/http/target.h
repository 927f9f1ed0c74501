#pragma once

// What a request target asks for (RFC 9112 section 3.2): the path to route, a redirect to
// the path's clean form, or a refusal. Pure; safe from any thread. Lifetime: `path` points
// into the caller's store, `query` into the target.

#include <string>
#include <string_view>

namespace tarnwick::http {

struct TargetResolution {
  enum Kind {
    kRoute,     // look `path` up in the router
    kRedirect,  // answer 301 with `location`
    kBad,       // answer 400: neither origin, absolute, asterisk nor authority form, or a bad %
  };
  Kind kind = kBad;
  std::string_view path;   // percent-decoded; "*" for "OPTIONS *", empty for CONNECT
  std::string_view query;  // the raw query after the first "?", into the target
  std::string location;    // with kRedirect: the clean path, escaped, with the query
};

// Resolves `target` of a request with `method`. The decoded path is kept in `store` (its
// old contents replaced), which `path` then points into.
TargetResolution ResolveTarget(std::string_view method, std::string_view target,
                               std::string& store);

}  // namespace tarnwick::http
