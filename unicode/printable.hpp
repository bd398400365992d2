#pragma once

namespace unicode {

// True for code points that Unicode 11.0 puts in a letter, mark, number, punctuation or symbol
// category, and for U+0020 SPACE. Controls, format characters, other separators, surrogates,
// private use, unassigned code points and values above U+10FFFF are not printable.
// Pinned to 11.0 so that output does not change when the data of later versions would.
bool isPrintable(char32_t c) noexcept;

}  // namespace unicode
