#include "quote/quoted.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "quote/html_escape.hpp"

namespace {

using namespace std::string_literals;

struct Case {
  std::string in;
  std::string out;  // without the surrounding quotes
};

std::string quotedOf(std::string_view text) {
  std::string out;
  quote::appendQuoted(out, text);
  return out;
}

void expectQuoted(std::initializer_list<Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(quotedOf(c.in), '"' + c.out + '"') << "expected " << c.out;
}

TEST(Quoted, Ascii) {
  expectQuoted({
      {"", ""},
      {"/species/Panthera leo?x=1&y='2'", "/species/Panthera leo?x=1&y='2'"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"\a\b\f\n\r\t\v", "\\a\\b\\f\\n\\r\\t\\v"},
      {"\x00\x01\x1b\x1f"s, "\\x00\\x01\\x1b\\x1f"},
      {"x\x7fy", "x\\u007fy"},
  });
}

TEST(Quoted, InvalidUtf8EscapesEachByte) {
  expectQuoted({
      {"\x80", "\\x80"},
      {"\xff", "\\xff"},
      {"\xc0\xaf", "\\xc0\\xaf"},                    // overlong '/'
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},           // overlong, three bytes
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // encoded surrogate U+D800
      {"\xe2\x82\x61", "\\xe2\\x82a"},               // cut short by 'a'
      {"\xf0\x9f\x98", "\\xf0\\x9f\\x98"},           // cut short by the end
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // U+110000
      {"\xe2\xc3\xa9", "\\xe2\xc3\xa9"},             // decoding resumes at a valid é
  });
}

TEST(Quoted, MultibyteCharacters) {
  expectQuoted({
      {"caf\xc3\xa9", "caf\xc3\xa9"},            // é, 2 bytes
      {"\xc2\x85", "\\u0085"},                   // NEL, 2 bytes
      {"\xc2\xa0", "\\u00a0"},                   // no-break space
      {"\xe2\x82\xac", "\xe2\x82\xac"},          // €, 3 bytes
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},          // U+FFFD itself
      {"\xe2\x80\xa8", "\\u2028"},               // line separator
      {"\xef\xbb\xbf", "\\ufeff"},               // byte order mark
      {"\xf0\x9f\xa5\xb0", "\xf0\x9f\xa5\xb0"},  // U+1F970, in 11.0
      {"\xf0\x9f\xa5\xb1", "\\U0001f971"},       // U+1F971, added in 12.0
      {"\xf3\xa0\x80\x81", "\\U000e0001"},       // language tag
      {"\xf4\x8f\xbf\xbf", "\\U0010ffff"},       // last code point
  });
}

TEST(Quoted, AppendKeepsWhatIsThere) {
  std::string out = "Hello, ";
  quote::appendQuoted(out, "x");
  EXPECT_EQ(out, "Hello, \"x\"");
}

// How the service's greeting uses the two together.
TEST(Quoted, GreetingOfAnEscapedPath) {
  const Case cases[] = {
      {"/", "Hello, \"/\""},
      {"/a<b", "Hello, \"/a&lt;b\""},
      {"/\"x\"", "Hello, \"/&#34;x&#34;\""},
      {"/a\tb", "Hello, \"/a\\tb\""},
      {"/caf\xc3\xa9", "Hello, \"/caf\xc3\xa9\""},
  };
  for (const Case& c : cases) {
    std::string greeting = "Hello, ";
    quote::appendQuoted(greeting, quote::htmlEscape(c.in));
    EXPECT_EQ(greeting, c.out);
  }
}

}  // namespace
