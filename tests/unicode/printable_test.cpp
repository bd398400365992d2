/*
 * Checks unicode::isPrintable at chosen code points, then the tables it reads. The parameterized
 * test sends each Case through the public function, fed by one list of borders and one of version
 * changes. The table tests read unicode::detail directly, so a bad table is reported as such and
 * not only as a wrong answer for some code point.
 */
#include "unicode/printable.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "unicode/printable_table.hpp"

namespace {

struct Case {
  char32_t c;
  bool printable;
  // Shown when the case fails, to say what the code point stands for.
  const char* why;
};

class PrintableTest : public testing::TestWithParam<Case> {};

TEST_P(PrintableTest, MatchesUnicode11) {
  const Case& k = GetParam();
  EXPECT_EQ(unicode::isPrintable(k.c), k.printable)
      << "U+" << std::hex << static_cast<std::uint32_t>(k.c) << " " << k.why;
}

// Category borders, then the Unicode version: 11.0 additions are in, later ones are out.
INSTANTIATE_TEST_SUITE_P(
    Borders, PrintableTest,
    testing::Values(
        Case{0x0000, false, "NUL (Cc)"}, Case{0x001f, false, "last C0 control"},
        Case{0x0020, true, "SPACE, the one printable separator"}, Case{0x007e, true, "TILDE"},
        Case{0x007f, false, "DEL (Cc)"}, Case{0x0085, false, "NEL (Cc)"},
        Case{0x00a0, false, "NO-BREAK SPACE (Zs)"}, Case{0x00a1, true, "INVERTED EXCLAMATION MARK"},
        Case{0x00ad, false, "SOFT HYPHEN (Cf)"}, Case{0x00ff, true, "last Latin-1"},
        Case{0x0100, true, "first past Latin-1"}, Case{0x0300, true, "COMBINING GRAVE ACCENT (Mn)"},
        Case{0x061c, false, "ARABIC LETTER MARK (Cf)"}, Case{0x2028, false, "LINE SEPARATOR (Zl)"},
        Case{0x3000, false, "IDEOGRAPHIC SPACE (Zs)"}, Case{0xd800, false, "first surrogate"},
        Case{0xdfff, false, "last surrogate"}, Case{0xe000, false, "first private use"},
        Case{0xfeff, false, "ZERO WIDTH NO-BREAK SPACE (Cf)"},
        Case{0xfffd, true, "REPLACEMENT CHARACTER (So)"}, Case{0xffff, false, "noncharacter"},
        Case{0x10000, true, "LINEAR B SYLLABLE B008 A, first above the BMP"},
        Case{0x1f600, true, "GRINNING FACE"}, Case{0xe0001, false, "LANGUAGE TAG (Cf)"},
        Case{0xe0100, true, "VARIATION SELECTOR-17 (Mn)"},
        Case{0xf0000, false, "plane 15 private use"},
        Case{0x10ffff, false, "last code point, noncharacter"},
        Case{0x110000, false, "beyond Unicode"}, Case{0xffffffff, false, "far beyond Unicode"}));

// U+1F970 and U+1F971 are neighbours on either side of the 11.0 border, so a table made from later
// data fails here.
INSTANTIATE_TEST_SUITE_P(
    Version, PrintableTest,
    testing::Values(Case{0x0560, true, "ARMENIAN SMALL LETTER TURNED AYB, new in 11.0"},
                    Case{0x1f970, true, "SMILING FACE WITH SMILING EYES AND THREE HEARTS, 11.0"},
                    Case{0x1f971, false, "YAWNING FACE, new in 12.0"},
                    Case{0xa7ba, false, "LATIN CAPITAL LETTER GLOTTAL A, new in 12.0"},
                    Case{0x32ff, false, "SQUARE ERA NAME REIWA, new in 12.1"},
                    Case{0x1fad0, false, "BLUEBERRIES, new in 13.0"}));

// The lookup's binary search and its Latin-1 shortcut both rely on the generated data.
TEST(PrintableTable, RangesAreSortedAndDisjoint) {
  const auto& bmp = unicode::detail::kPrintableBmp;
  const auto& astral = unicode::detail::kPrintableAstral;
  // Assertions, not expectations: front() and back() below are undefined on an empty span.
  ASSERT_FALSE(bmp.empty());
  ASSERT_FALSE(astral.empty());
  for (const auto& r : bmp) EXPECT_LE(r.first, r.last);
  for (std::size_t i = 1; i < bmp.size(); ++i) {
    // Strict even after adding 1, so ranges that touch fail too: 5..7 followed by 8..9 compares 8
    // < 8. The char16_t value is widened to int first, so 0xffff + 1 does not wrap.
    EXPECT_LT(bmp[i - 1].last + 1, bmp[i].first) << "range " << i;
  }
  // With the ranges in order, the two ends bound the whole table. The BMP table needs no such
  // check, as its 16-bit fields cannot hold more.
  EXPECT_GE(astral.front().first, 0x10000u);
  EXPECT_LE(astral.back().last, 0x10ffffu);
  for (const auto& r : astral) EXPECT_LE(r.first, r.last);
  for (std::size_t i = 1; i < astral.size(); ++i) {
    EXPECT_LT(astral[i - 1].last + 1, astral[i].first) << "range " << i;
  }
}

TEST(PrintableTable, Latin1BitsAgreeWithRanges) {
  const auto& bmp = unicode::detail::kPrintableBmp;
  for (char32_t c = 0; c < 0x100; ++c) {
    bool inRange = false;
    // A plain scan of every range, so the result does not depend on the binary search or on the
    // order of the table.
    for (const auto& r : bmp) inRange = inRange || (r.first <= c && c <= r.last);
    // Four words of 64 bits: c >> 6 picks the word and c & 63 the bit, so U+0041 (65) is bit 1 of
    // word 1.
    const bool bit = (unicode::detail::kLatin1Printable[c >> 6] >> (c & 63)) & 1;
    EXPECT_EQ(bit, inRange) << "U+" << std::hex << static_cast<std::uint32_t>(c);
  }
}

}  // namespace
