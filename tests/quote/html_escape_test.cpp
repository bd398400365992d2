/*
 * Checks HTML escaping in both forms, one returning a new string and one appending to an existing
 * string.
 */
#include "quote/html_escape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;

TEST(HtmlEscape, EscapesTheFiveSpecialCharactersOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The s suffix on the last entry keeps the bytes after \x00; a plain literal would end there on
  // both sides and the test would still pass.
  const Case cases[] = {
      {"", ""},
      {"/plain/path-1_2.3~", "/plain/path-1_2.3~"},
      {"&", "&amp;"},
      {"'", "&#39;"},
      {"<", "&lt;"},
      {">", "&gt;"},
      {"\"", "&#34;"},
      {"a<b>&'c\"d", "a&lt;b&gt;&amp;&#39;c&#34;d"},
      {"&amp;", "&amp;amp;"},  // one pass: entities are not recognised
      {"<<>>", "&lt;&lt;&gt;&gt;"},
      // Any other byte is left alone, valid UTF-8 or not, NUL included.
      {"\xc3\xa9\xff\x00\t%3C"s, "\xc3\xa9\xff\x00\t%3C"s},
  };
  for (const Case& c : cases) EXPECT_EQ(quote::htmlEscape(c.in), c.out) << "input: " << c.in;
}

TEST(HtmlEscape, AppendKeepsWhatIsThere) {
  std::string out = "x=";
  quote::appendHtmlEscaped(out, "<b>");
  // Appending empty text must add nothing.
  quote::appendHtmlEscaped(out, "");
  quote::appendHtmlEscaped(out, "&");
  EXPECT_EQ(out, "x=&lt;b&gt;&amp;");
}

}  // namespace
