// Request targets resolved without a socket: the path routed, the redirect to the clean
// path, the refusals.

#include "http/target.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::http {
namespace {

// path is percent-decoded and query is the raw text after the first "?". A path that needs
// cleaning redirects, and location keeps the escapes and the query: "/a%20b//c" has path "/a b//c"
// and location "/a%20b/c". CONNECT is not cleaned, so "/a//b" routes as it stands.
TEST(Target, Resolutions) {
  using K = TargetResolution::Kind;
  struct Case {
    std::string method, target;
    K kind;
    // On a redirect, path still holds the decoded path before cleaning; a refused target expects
    // all three to be empty.
    std::string path, query, location;
  } cases[] = {
      {"GET", "/api/run", K::kRoute, "/api/run", "", ""},
      {"post", "/api/run?x=1", K::kRoute, "/api/run", "x=1", ""},
      {"GET", "/api%2Frun?", K::kRoute, "/api/run", "", ""},
      {"GET", "/a?b?c", K::kRoute, "/a", "b?c", ""},
      {"GET", "http://host:8084/api/run?x", K::kRoute, "/api/run", "x", ""},
      {"GET", "http://host", K::kRedirect, "", "", "/"},
      {"OPTIONS", "*", K::kRoute, "*", "", ""},
      {"CONNECT", "host:443", K::kRoute, "", "", ""},
      {"CONNECT", "/a//b", K::kRoute, "/a//b", "", ""},
      {"POST", "/api//run?x=1&y=2", K::kRedirect, "/api//run", "x=1&y=2", "/api/run?x=1&y=2"},
      {"POST", "/api/./run", K::kRedirect, "/api/./run", "", "/api/run"},
      {"POST", "/x/../api/run?", K::kRedirect, "/x/../api/run", "", "/api/run"},
      {"POST", "/api//run/", K::kRedirect, "/api//run/", "", "/api/run/"},
      {"POST", "/a%20b//c", K::kRedirect, "/a b//c", "", "/a%20b/c"},
      {"GET", "http://h//a", K::kRedirect, "//a", "", "/a"},
      {"GET", "a", K::kBad, "", "", ""},
      {"GET", "://x/a", K::kBad, "", "", ""},
      {"GET", "/a%zz", K::kBad, "", "", ""},
      {"GET", "/a%2", K::kBad, "", "", ""},
  };
  for (const Case& c : cases) {
    // Starts with old text, so a row passes only if ResolveTarget lets none of it show in the
    // result.
    std::string store = "left over";
    TargetResolution r = ResolveTarget(c.method, c.target, store);
    EXPECT_EQ(r.kind, c.kind) << c.method << " " << c.target;
    EXPECT_EQ(r.path, c.path) << c.target;
    EXPECT_EQ(r.query, c.query) << c.target;
    EXPECT_EQ(r.location, c.location) << c.target;
  }
}

}  // namespace
}  // namespace tarnwick::http
