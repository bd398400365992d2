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
      {"a\0b"s, "a\\x00b"},
      {"\x1a", "\\x1a"},                         // hex digits are lower case
      {"\x06\x07\x0d\x0e", "\\x06\\a\\r\\x0e"},  // around the named controls
      {"\x1f\x20\x21", "\\x1f !"},               // the first plain byte is the space
      {"!\"#[\\]", "!\\\"#[\\\\]"},              // neighbours of the two that need a backslash
      {"x\x7fy", "x\\u007fy"},
      {"~\x7f", "~\\u007f"},  // the last plain byte, then DEL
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
      {"\x7f\x80", "\\u007f\\x80"},                  // 0x80 is ASCII no more, and no lead byte
      {"\xbf", "\\xbf"},                             // the last continuation byte, alone
      {"\xc1\xbf", "\\xc1\\xbf"},                    // overlong U+007F
      {"\xe0\x9f\xbf", "\\xe0\\x9f\\xbf"},           // overlong U+07FF
      {"\xf0\x8f\xbf\xbf", "\\xf0\\x8f\\xbf\\xbf"},  // overlong U+FFFF
      {"\xed\xbf\xbf", "\\xed\\xbf\\xbf"},           // encoded surrogate U+DFFF
      {"\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},  // a lead byte that is never valid
      {"\xc3\xc0", "\\xc3\\xc0"},                    // a lead byte where a continuation belongs
      {"\xc3", "\\xc3"},                             // two-byte sequence cut short by the end
      {"\xf0\x9f\x98!", "\\xf0\\x9f\\x98!"},         // four-byte sequence cut short by '!'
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
      // Borders of the escape forms and of the UTF-8 lengths.
      {"\xc2\x80", "\\u0080"},                   // first two-byte character, a control
      {"\xc2\x9f", "\\u009f"},                   // last C1 control
      {"\xc2\xa1", "\xc2\xa1"},                  // ¡, first printable past U+00A0
      {"\xc2\xad", "\\u00ad"},                   // soft hyphen
      {"\xdf\xbf", "\xdf\xbf"},                  // U+07FF, last two-byte character
      {"\xe0\xa0\x80", "\xe0\xa0\x80"},          // U+0800, first three-byte character
      {"\xed\x9f\xbb", "\xed\x9f\xbb"},          // U+D7FB, last assigned before the surrogates
      {"\xed\x9f\xbf", "\\ud7ff"},               // U+D7FF, unassigned, last before them
      {"\xee\x80\x80", "\\ue000"},               // U+E000, first past them, private use
      {"\xef\xbf\xbe", "\\ufffe"},               // noncharacter
      {"\xef\xbf\xbf", "\\uffff"},               // U+FFFF, last with four hex digits
      {"\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},  // U+10000, first four-byte character
      {"\xf0\x9f\x9b\x94", "\xf0\x9f\x9b\x94"},  // U+1F6D4, in 11.0
      {"\xf0\x9f\x9b\x95", "\\U0001f6d5"},       // U+1F6D5, added in 12.0
      {"\xf3\xa0\x87\xaf", "\xf3\xa0\x87\xaf"},  // U+E01EF, last variation selector
      {"\xf3\xa0\x87\xb0", "\\U000e01f0"},       // U+E01F0, unassigned
      {"\xf3\xbf\xbf\xbd", "\\U000ffffd"},       // plane 15 private use
      // Plain runs resume after a character that is not ASCII.
      {"\xc3\xa9\"\xc3\xa9\x01\xef\xbf\xbfz", "\xc3\xa9\\\"\xc3\xa9\\x01\\uffffz"},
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
