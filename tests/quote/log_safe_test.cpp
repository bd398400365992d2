#include "quote/log_safe.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(LogSafe, EscapesControlCharactersAndKeepsEveryOtherByte) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"NO&limit=3", "NO&limit=3"},
      // A forged line and a terminal escape sequence, as a request path may carry them.
      {"NO\nCountryCode is: SE", "NO\\u000aCountryCode is: SE"},
      {"\x1b[2J", "\\u001b[2J"},
      {"\r\t\v\f\a\b", "\\u000d\\u0009\\u000b\\u000c\\u0007\\u0008"},
      {"a\0b"s, "a\\u0000b"},
      {"\x1f\x20\x7e\x7f", "\\u001f ~\\u007f"},  // the edges of printable ASCII
      // C1 in UTF-8: c2 80 to c2 9f, the 8-bit CSI (U+009B) among them.
      {"\xc2\x80\xc2\x85\xc2\x9b"
       "2J\xc2\x9f",
       "\\u0080\\u0085\\u009b2J\\u009f"},
      // Neighbours that are not C1: NBSP and é stay, as do stray and cut-off bytes.
      {"\xc2\xa0\xc3\xa9\xc2\x7f", "\xc2\xa0\xc3\xa9\xc2\\u007f"},
      {"\x85\x9b\xc2", "\x85\x9b\xc2"},
      {"\xc2\xc2\x85", "\xc2\\u0085"},
      {"\xe2\x80\xa8", "\xe2\x80\xa8"},  // U+2028 is no control character
      // Backslashes stay: the escape form is not undone by a reader.
      {"a\\u000ab\\", "a\\u000ab\\"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quote::logSafe(c.in), c.out) << c.in;
    std::string behind = "before ";
    quote::appendLogSafe(behind, c.in);
    EXPECT_EQ(behind, "before " + c.out);
  }
}

}  // namespace
