/*
 * Pins the greeting's body: the path is escaped for HTML first and quoted second, so a double
 * quote has already become &#34; when the quoting adds its backslashes.
 */
#include "main/greeting.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Greeting, EscapesForHtmlThenQuotes) {
  struct Case {
    std::string_view path, body;
  };
  // The last row passes a length because a view made from the literal alone would end at the NUL.
  const Case cases[] = {
      {"/", "Hello, \"/\""},
      {"/a<b", "Hello, \"/a&lt;b\""},
      {"/\"q\"&'", "Hello, \"/&#34;q&#34;&amp;&#39;\""},
      {"/tab\there", "Hello, \"/tab\\there\""},
      {"/caf\xc3\xa9", "Hello, \"/caf\xc3\xa9\""},
      {"/back\\slash", "Hello, \"/back\\\\slash\""},
      {"/del\x7f", "Hello, \"/del\\u007f\""},
      {"/nbsp\xc2\xa0", "Hello, \"/nbsp\\u00a0\""},
      {"/bad\xff", "Hello, \"/bad\\xff\""},
      {std::string_view("/nul\0", 5), "Hello, \"/nul\\x00\""},
  };
  for (const Case& c : cases) {
    std::string body;
    conservation::appendGreeting(body, c.path);
    EXPECT_EQ(body, c.body) << c.path;
  }
}

}  // namespace
