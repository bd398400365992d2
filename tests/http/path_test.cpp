/*
 * Checks the functions that decode, clean and escape request paths, comparing fixed inputs with
 * exact outputs. Each test stands alone and shares no state. Decoding can fail and so gives an
 * optional; the others give a string for every input here.
 */
#include "http/path.hpp"

#include <gtest/gtest.h>

namespace {

TEST(PercentDecode, ResolvesEscapesAndRejectsBrokenOnes) {
  struct Case {
    std::string_view raw;
    std::optional<std::string> decoded;
  };
  // The expected text for "/%00" is built with its length, 2, because a plain literal would end at
  // the NUL and leave "/".
  const Case cases[] = {
      {"/plain", "/plain"},
      {"/a%3Cb", "/a<b"},
      {"/NO%26limit%3D3", "/NO&limit=3"},
      {"/%c3%A9", "/\xc3\xa9"},
      // Every hex digit, in both cases.
      {"/%01%23%45%67%89%aB%Cd%eF%Ab%cD%Ef", "/\x01\x23\x45\x67\x89\xab\xcd\xef\xab\xcd\xef"},
      {"/a+b", "/a+b"},
      {"/%2F", "//"},
      {"/%00", std::string("/\0", 2)},
      {"/%", std::nullopt},
      {"/%4", std::nullopt},
      {"/%zz", std::nullopt},
      {"/%4g", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(http::percentDecode(c.raw), c.decoded) << c.raw;
}

TEST(CleanPath, CollapsesSlashesAndDotsKeepingTrailingSlash) {
  struct Case {
    std::string_view in, out;
  };
  // A ".." at the root stays there: "/a/../../b//" drops a, stays at the root, adds b and keeps
  // one trailing slash, giving "/b/".
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a/b", "/a/b"},
      {"//", "/"},
      {"/conservation//v1/country/NO&limit=1", "/conservation/v1/country/NO&limit=1"},
      {"/a/./b/", "/a/b/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/..", "/"},
      {"/../../x", "/x"},
      {"/a/../../b//", "/b/"},
      {"/a/..b/.c", "/a/..b/.c"},
      {"/conservation/v1/diag", "/conservation/v1/diag"},
      {"/x/...", "/x/..."},
  };
  for (const Case& c : cases) EXPECT_EQ(http::cleanPath(c.in), c.out) << c.in;
}

TEST(EscapePath, KeepsSubDelimitersAndEncodesTheRest) {
  EXPECT_EQ(http::escapePath("/a b/NO&limit=3"), "/a%20b/NO&limit=3");
  EXPECT_EQ(http::escapePath("/$&+,/:;=@-_.~"), "/$&+,/:;=@-_.~");
  // A percent sign is itself encoded, so escaping an already escaped path changes it again.
  EXPECT_EQ(http::escapePath("/?#%\"<>\x7f"), "/%3F%23%25%22%3C%3E%7F");
  EXPECT_EQ(http::escapePath("/\xc3\xa9"), "/%C3%A9");
}

TEST(HexEscapeNonAscii, WritesHighBytesInLowercase) {
  EXPECT_EQ(http::hexEscapeNonAscii("/d/?q=\xc3\xa9&x= "), "/d/?q=%c3%a9&x= ");
  EXPECT_EQ(http::hexEscapeNonAscii("plain"), "plain");
  // The boundary: 0x7f is still ASCII and passes through, while 0x80 is the first byte escaped.
  EXPECT_EQ(http::hexEscapeNonAscii("\x7f\x80\xff"), "\x7f%80%ff");
}

}  // namespace
