#pragma once

#include <cstdint>
#include <span>

// The data behind unicode::isPrintable, defined in the generated printable_table.cpp.
namespace unicode::detail {

// Inclusive ranges; each table is sorted, and its ranges neither overlap nor touch.
struct Range16 {
  char16_t first;
  char16_t last;
};
struct Range32 {
  char32_t first;
  char32_t last;
};

// Bit c is set when U+00c is printable, for c below 0x100.
extern const std::uint64_t kLatin1Printable[4];
// Ranges within U+0000..U+FFFF (Latin-1 included, so the table alone is complete).
extern const std::span<const Range16> kPrintableBmp;
// Ranges within U+10000..U+10FFFF.
extern const std::span<const Range32> kPrintableAstral;

}  // namespace unicode::detail
