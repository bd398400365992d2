/*
 * Checks how a country request path is cut into a code and a limit, and what is printed meanwhile.
 * A table pairs each path with both values and the exact standard output. One loop runs the rows
 * through urlSplitForCountry, capturing the output row by row.
 */
#include "main/country_path.hpp"

#include <gtest/gtest.h>

#include "tests/harness/stdout_capture.hpp"

namespace {

TEST(UrlSplitForCountry, SplitsCodeAtAmpersandAndLimitAtEquals) {
  struct Case {
    std::string_view path, code, limit, log;
  };
  // The two cuts are independent: the code is the last piece up to its first '&', the limit is
  // what lies between its first and second '='. So "NO=3" gives code "NO=3" and limit "3". The
  // leading '/' yields an empty first piece, hence 5 parts; PartsOne[4] is the raw length, 10 for
  // "NO&limit=3".
  const Case cases[] = {
      {"/conservation/v1/country/NO&limit=3", "NO", "3",
       " PartsOne: 5\n PartsOne[4]: 10\nCountryCode is: NO\nLimit is: 3\n"},
      {"/conservation/v1/country/limit=3&NO", "limit=3", "3&NO",
       " PartsOne: 5\n PartsOne[4]: 10\nCountryCode is: limit=3\nLimit is: 3&NO\n"},
      {"/conservation/v1/country/NO=3", "NO=3", "3",
       " PartsOne: 5\n PartsOne[4]: 4\nCountryCode is: NO=3\nLimit is: 3\n"},
      {"/conservation/v1/country/NO&limit=3=4", "NO", "3",
       " PartsOne: 5\n PartsOne[4]: 12\nCountryCode is: NO\nLimit is: 3\n"},
      {"/conservation/v1/country/NO&limit=", "NO", "",
       " PartsOne: 5\n PartsOne[4]: 9\nCountryCode is: NO\nLimit is: \n"},
      {"/conservation/v1/country/..&limit=3", "..", "3",
       " PartsOne: 5\n PartsOne[4]: 10\nCountryCode is: ..\nLimit is: 3\n"},
      {"/conservation/v1/country/NO&limit=3&x", "NO", "3&x",
       " PartsOne: 5\n PartsOne[4]: 12\nCountryCode is: NO\nLimit is: 3&x\n"},
      // No '=' at all: no limit, and the report goes on with an empty one.
      {"/conservation/v1/country/NO", "NO", "",
       " PartsOne: 5\n PartsOne[4]: 2\nCountryCode is: NO\nLimit is: \n"},
      {"/conservation/v1/country/", "", "",
       " PartsOne: 5\n PartsOne[4]: 0\nCountryCode is: \nLimit is: \n"},
      // Control characters are escaped in the log only; the values go on as they came.
      {"/conservation/v1/country/NO\n\x1b[2J&limit=3\x7f", "NO\n\x1b[2J", "3\x7f",
       " PartsOne: 5\n PartsOne[4]: 16\nCountryCode is: NO\\u000a\\u001b[2J\nLimit is: "
       "3\\u007f\n"},
      // More pieces: the usage hint, without a line feed, and two empty texts.
      {"/conservation/v1/country/NO&limit=3/", "", "",
       " PartsOne: 6\n PartsOne[4]: 10\n"
       "Remember to use /conservation/v1/country/<value>&limit=<value> "},
      {"/conservation/v1/country/a/b/c", "", "",
       " PartsOne: 7\n PartsOne[4]: 1\n"
       "Remember to use /conservation/v1/country/<value>&limit=<value> "},
  };
  for (const Case& c : cases) {
    // Must exist before the call, which prints as it splits; a new one per row keeps the rows'
    // output apart.
    harness::StdoutCapture out;
    conservation::CountryQuery q = conservation::urlSplitForCountry(c.path);
    // EXPECT, not ASSERT, lets later checks and rows run after a mismatch; the streamed path names
    // the row.
    EXPECT_EQ(q.CountryCode, c.code) << c.path;
    EXPECT_EQ(q.Limit, c.limit) << c.path;
    EXPECT_EQ(out.text(), c.log) << c.path;
  }
}

}  // namespace
