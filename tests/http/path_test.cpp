/*
 * Pins how request paths are normalised, percent-decoded, percent-encoded and escaped for HTML.
 */
#include "http/path.h"

#include <gtest/gtest.h>

namespace tarnwick::http {
namespace {

// A trailing slash survives cleaning, ".." at the root goes no higher, and "..." is an ordinary
// name.
TEST(Path, CleanPathTable) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"/", "/"},
      {"/api/run", "/api/run"},
      {"/api//run", "/api/run"},
      {"/api/run/", "/api/run/"},
      {"//api//run//", "/api/run/"},
      {"/./api/./run", "/api/run"},
      {"/a/../api/run", "/api/run"},
      {"/../../api", "/api"},
      {"/api/..", "/"},
      {"/a/b/../..", "/"},
      {"/a/.../b", "/a/.../b"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(Path, UnescapeAndEscape) {
  std::string out;
  ASSERT_TRUE(UnescapePath("/a%20b%2Fc+d", out));
  // %2F becomes a plain slash, so it can no longer be told from a separator; "+" is not a space
  // here.
  EXPECT_EQ(out, "/a b/c+d");
  for (std::string_view bad : {"/a%", "/a%2", "/a%zz"}) {
    out.clear();
    EXPECT_FALSE(UnescapePath(bad, out)) << bad;
  }
  EXPECT_EQ(EscapePath("/a b/\"x\"/~$&+,:;=@/é"), "/a%20b/%22x%22/~$&+,:;=@/%C3%A9");
  EXPECT_EQ(HtmlEscape("/a?x=1&y='<\">'"), "/a?x=1&amp;y=&#39;&lt;&#34;&gt;&#39;");
}

}  // namespace
}  // namespace tarnwick::http
