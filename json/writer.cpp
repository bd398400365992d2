/*
 * Quotes a byte string as JSON at the end of the caller's buffer. It copies a run of plain bytes
 * in one append, deals with the byte or sequence that ended the run, and repeats until the text is
 * used up. The class table and the SSE2 loop test for the same set of bytes, so a change to one
 * needs the same change in the other. The html choice is applied after a run has ended, so <, >
 * and & end runs in both modes.
 */
#include "json/writer.hpp"

#include <array>
#include <cstdint>

#include "json/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json {
namespace {

enum ByteClass : std::uint8_t { kPlain, kEscape, kMultiByte };

// kPlain is 0, so entries the loop leaves alone are already plain.
constexpr std::array<std::uint8_t, 256> makeByteClasses() {
  std::array<std::uint8_t, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      classes[c] = kEscape;
    } else if (c >= 0x80) {
      classes[c] = kMultiByte;
    }
  }
  return classes;
}
constexpr std::array<std::uint8_t, 256> kByteClasses = makeByteClasses();

void appendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      constexpr char kHex[] = "0123456789abcdef";
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, 6);
    }
  }
}

// End of the run of bytes from p on that are written as they are.
const unsigned char* plainRunEnd(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  const __m128i lastControl = _mm_set1_epi8(0x1F);
  const __m128i zero = _mm_setzero_si128();
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // The unsigned minimum equals the byte just when it is at most 0x1F: 0x0A stays 0x0A and hits,
    // 0x41 becomes 0x1F and does not.
    __m128i hit = _mm_cmpeq_epi8(_mm_min_epu8(v, lastControl), v);  // below 0x20
    hit = _mm_or_si128(hit, _mm_cmplt_epi8(v, zero));               // 0x80 and above
    for (const char c : {'"', '\\', '<', '>', '&'}) {
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(c)));
    }
    const int mask = _mm_movemask_epi8(hit);
    // Bit i stands for p[i], so the lowest set bit is the first byte to stop at: mask 0x0030 gives
    // p + 4.
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && kByteClasses[*p] == kPlain) ++p;
  return p;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text, Escape html) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  out += '"';
  while (p < end) {
    const unsigned char* run = p;
    p = plainRunEnd(p, end);
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;
    if (kByteClasses[*p] == kEscape) {
      const unsigned char c = *p++;
      if (html == Escape::noHtml && (c == '<' || c == '>' || c == '&')) {
        out += static_cast<char>(c);
      } else {
        appendEscape(out, c);
      }
      continue;
    }
    const std::size_t n = utf8::sequenceLength(p, end);
    if (n == 0) {
      out += "\\ufffd";
      // Steps over one byte, so the next is judged afresh: E2 82 41 gives two replacements, then
      // A.
      ++p;
    } else if (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      // Line and paragraph separators end a JavaScript string literal: escape them.
      out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
      p += 3;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  out += '"';
}

}  // namespace json
