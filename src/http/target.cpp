/*
 * Splits a request target at its first question mark, finds the path by the target's form, decodes
 * it into the caller's string and asks for a redirect when cleaning changes it. The early returns
 * leave the default kind, kBad.
 */
#include "http/target.h"

#include "http/path.h"

namespace tarnwick::http {

TargetResolution ResolveTarget(std::string_view method, std::string_view target,
                               std::string& store) {
  TargetResolution out;
  const std::size_t q = target.find('?');
  // The query is cut off first, so a "://" inside it cannot pass for a scheme.
  std::string_view rawPath = target.substr(0, q);
  out.query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  const bool connect = method == "CONNECT";

  bool originForm = false;
  if (rawPath.starts_with('/')) {
    originForm = true;
  } else if (target == "*") {
    rawPath = "*";
  } else if (connect) {
    rawPath = {};
  } else if (auto scheme = rawPath.find("://"); scheme != std::string_view::npos && scheme > 0) {
    // Absolute form: the path starts after the authority.
    std::string_view rest = rawPath.substr(scheme + 3);
    std::size_t slash = rest.find('/');
    rawPath = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    originForm = true;
  } else {
    return out;
  }
  store.clear();
  if (!UnescapePath(rawPath, store)) return out;
  out.path = store;
  out.kind = TargetResolution::kRoute;

  // "*" and CONNECT targets are routed uncleaned.
  if (originForm && !connect) {
    std::string clean = CleanPath(out.path);
    if (clean != out.path) {
      out.kind = TargetResolution::kRedirect;
      out.location = EscapePath(clean);
      // A bare trailing "?" is dropped from the redirect.
      if (!out.query.empty()) {
        out.location += '?';
        out.location += out.query;
      }
    }
  }
  return out;
}

}  // namespace tarnwick::http
