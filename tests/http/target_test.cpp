/*
 * Feeds request targets to http::splitTarget with connect on and off, and checks whether each is
 * accepted and which path and query it yields.
 */
#include "http/target.hpp"

#include <gtest/gtest.h>

namespace {

TEST(SplitTarget, OriginAbsoluteAndAuthorityForms) {
  struct Case {
    std::string_view target;
    bool connect;
    bool ok;
    // Compared only when ok is true; in rejected rows they are filler.
    std::string_view path, query;
  };
  const Case cases[] = {
      {"/a/b?x=1&y", false, true, "/a/b", "x=1&y"},
      {"/a?b?c", false, true, "/a", "b?c"},
      {"/a?", false, true, "/a", ""},
      {"http://example.org/p%20q?z", false, true, "/p%20q", "z"},
      {"http://example.org", false, true, "", ""},
      {"http://example.org?q", false, true, "", "q"},
      {"*", false, false, "", ""},
      {"example.org:443", true, true, "", ""},
      {"/conservation/v1/diag", true, true, "/conservation/v1/diag", ""},
      {"example.org:443", false, false, "", ""},
      {"1http://x/", false, false, "", ""},
  };
  for (const Case& c : cases) {
    auto parts = http::splitTarget(c.target, c.connect);
    // Asserts rather than expects, so a wrong verdict ends the test before path and query are
    // compared.
    ASSERT_EQ(parts.has_value(), c.ok) << c.target;
    if (!parts) continue;
    EXPECT_EQ(parts->path, c.path) << c.target;
    EXPECT_EQ(parts->query, c.query) << c.target;
  }
}

}  // namespace
