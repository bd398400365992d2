#include "quote/percent.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;
using quote::HexDigits;
using quote::KeptBytes;

constexpr KeptBytes kNone{};
constexpr KeptBytes kPathLike = KeptBytes::alphanumericsAnd("-_.~/%");
constexpr KeptBytes kAsciiButSpace = KeptBytes::asciiBut(" ");

TEST(PercentEncode, EncodesEveryByteTheSetDoesNotKeep) {
  struct Case {
    const char* name;
    const KeptBytes* kept;
    HexDigits digits;
    std::string in, out;
  };
  const Case cases[] = {
      {"empty", &quote::kUnreserved, HexDigits::upper, "", ""},
      {"unreserved kept", &quote::kUnreserved, HexDigits::upper, "Az09-._~", "Az09-._~"},
      {"reserved", &quote::kUnreserved, HexDigits::upper, "a/b?c#d&e=f g+h",
       "a%2Fb%3Fc%23d%26e%3Df%20g%2Bh"},
      {"a percent sign encoded", &quote::kUnreserved, HexDigits::upper, "%41", "%2541"},
      {"a percent sign kept", &kPathLike, HexDigits::upper, "/a%20b/<c>", "/a%20b/%3Cc%3E"},
      {"NUL, DEL and past ASCII", &quote::kUnreserved, HexDigits::upper, "\x00\x7f\x80\xff"s,
       "%00%7F%80%FF"},
      {"lower-case digits", &quote::kUnreserved, HexDigits::lower, "\xc3\xa9 ", "%c3%a9%20"},
      {"nothing kept", &kNone, HexDigits::upper, "..", "%2E%2E"},
      {"ASCII but the space", &kAsciiButSpace, HexDigits::upper, "/a b/\xc3\xa6?q=%7e\r",
       "/a%20b/%C3%A6?q=%7e\r"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quote::percentEncode(c.in, *c.kept, c.digits), c.out) << c.name;
  }
}

// Each of the 256 bytes alone, through each kind of set: kept as it is, or written as '%' and
// its own value in two digits of the case asked for.
TEST(PercentEncode, EachByteIsKeptOrWrittenAsItsOwnValue) {
  for (const KeptBytes* kept : {&kNone, &quote::kUnreserved, &kPathLike, &kAsciiButSpace}) {
    for (HexDigits digits : {HexDigits::upper, HexDigits::lower}) {
      for (unsigned value = 0; value < 256; ++value) {
        const std::string byte(1, static_cast<char>(value));
        const std::string out = quote::percentEncode(byte, *kept, digits);
        if (kept->has(static_cast<unsigned char>(value))) {
          EXPECT_EQ(out, byte) << value;
          continue;
        }
        ASSERT_EQ(out.size(), 3u) << value;
        EXPECT_EQ(out[0], '%');
        const std::string hex = out.substr(1);
        EXPECT_EQ(std::stoul(hex, nullptr, 16), value);
        const char* other = digits == HexDigits::upper ? "abcdef" : "ABCDEF";
        EXPECT_EQ(hex.find_first_of(other), std::string::npos) << hex;
      }
    }
  }
}

}  // namespace
