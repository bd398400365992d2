#include "unicode/printable.hpp"

#include <algorithm>
#include <span>

#include "unicode/printable_table.hpp"

namespace unicode {
namespace {

template <typename Range, typename Unit>
bool inRanges(std::span<const Range> ranges, Unit c) {
  // The first range starting after c; c is printable when the one before it reaches c.
  auto after = std::upper_bound(ranges.begin(), ranges.end(), c,
                                [](Unit value, const Range& r) { return value < r.first; });
  return after != ranges.begin() && c <= std::prev(after)->last;
}

}  // namespace

bool isPrintable(char32_t c) noexcept {
  if (c < 0x100) return (detail::kLatin1Printable[c >> 6] >> (c & 63)) & 1;
  if (c < 0x10000) return inRanges(detail::kPrintableBmp, static_cast<char16_t>(c));
  return inRanges(detail::kPrintableAstral, c);
}

}  // namespace unicode
