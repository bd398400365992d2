#include "webapp/addresses.hpp"

#include <gtest/gtest.h>

namespace {

TEST(UpstreamAddresses, RequestValuesAreEncodedToStayInTheirPlace) {
  struct Case {
    std::string_view value, segment, query;
  };
  const Case cases[] = {
      {"NO", "NO", "NO"},
      {"", "", ""},
      {"a?b", "a%3Fb", "a%3Fb"},
      {"a#b", "a%23b", "a%23b"},
      {"a b", "a%20b", "a%20b"},
      {"3&x", "3%26x", "3%26x"},
      {"NO=3", "NO%3D3", "NO%3D3"},
      {"a/b", "a%2Fb", "a%2Fb"},
      {"%41", "%2541", "%2541"},
      {"+", "%2B", "%2B"},
      {"-._~", "-._~", "-._~"},
      {"\xc3\xa9", "%C3%A9", "%C3%A9"},
      // Dots alone would be a path segment of their own meaning; in a query they are plain.
      {".", "%2E", "."},
      {"..", "%2E%2E", ".."},
      {"...", "...", "..."},
      {"..a", "..a", "..a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(webapp::encodePathSegment(c.value), c.segment) << c.value;
    EXPECT_EQ(webapp::encodeQueryValue(c.value), c.query) << c.value;
  }
}

}  // namespace
