#pragma once
// Strict UTF-8 decoding shared by the JSON reader and writer: both replace, byte by byte, every
// byte that does not begin a well-formed sequence (no overlongs, no surrogates, at most U+10FFFF).

#include <cstddef>
#include <string>

namespace json::utf8 {

// U+FFFD in UTF-8.
inline constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Length (2 to 4) of the well-formed multi-byte sequence starting at p, or 0 when the byte at p
// does not begin one within [p, end). Call only for p < end and *p >= 0x80.
inline std::size_t sequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char b0 = p[0];
  const std::size_t avail = static_cast<std::size_t>(end - p);
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return avail >= 2 && cont(p[1]) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (avail < 3) return 0;
    const unsigned char b1 = p[1];
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;  // overlong below U+0800
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;  // surrogates U+D800..U+DFFF
    return b1 >= lo && b1 <= hi && cont(p[2]) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (avail < 4) return 0;
    const unsigned char b1 = p[1];
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;  // overlong below U+10000
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;  // above U+10FFFF
    return b1 >= lo && b1 <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

// Appends code point cp (at most U+10FFFF, not a surrogate) as UTF-8.
inline void appendCodePoint(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (cp >> 12)),
                       static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {
        static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
        static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

}  // namespace json::utf8
