/*
 * Decodes a string's raw bytes in one pass from left to right: ASCII runs are copied whole,
 * escapes are resolved, and multi-byte UTF-8 is checked before it is copied. A high surrogate
 * escape is held back until what follows shows whether it forms a pair. Escapes are read without
 * bounds checks, so the text must already have passed the grammar.
 */
#include "json/string.hpp"

#include <cstdint>

#include "json/utf8.hpp"

namespace json {
namespace {

unsigned hexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  // Setting bit 0x20 folds upper case onto lower: 'C' (0x43) becomes 'c' (0x63), giving 12. Only
  // hex digits give a meaningful value.
  return static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

char32_t hex4(const char* p) {
  return static_cast<char32_t>(hexValue(p[0]) << 12 | hexValue(p[1]) << 8 | hexValue(p[2]) << 4 |
                               hexValue(p[3]));
}

char simpleEscape(char c) {
  switch (c) {
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return c;  // " \ /
  }
}

}  // namespace

void appendDecoded(std::string& out, std::string_view raw) {
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  const auto* const end = p + raw.size();
  // A high surrogate escape waits here for the low one that may follow it directly.
  char32_t pendingHigh = 0;
  auto flushPending = [&] {
    if (pendingHigh != 0) {
      out += utf8::kReplacement;
      pendingHigh = 0;
    }
  };
  while (p < end) {
    const unsigned char* run = p;
    while (p < end && *p < 0x80 && *p != '\\') ++p;
    if (p != run) {
      flushPending();
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      if (p == end) break;
    }
    if (*p == '\\') {
      const char e = static_cast<char>(p[1]);
      if (e != 'u') {
        flushPending();
        out += simpleEscape(e);
        p += 2;
        continue;
      }
      const char32_t cp = hex4(reinterpret_cast<const char*>(p + 2));
      p += 6;
      if (pendingHigh != 0) {
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          utf8::appendCodePoint(out, 0x10000 + ((pendingHigh - 0xD800) << 10) + (cp - 0xDC00));
          pendingHigh = 0;
          continue;
        }
        // The held surrogate stays unpaired, but cp still gets its own turn below and may itself
        // be a high one.
        flushPending();
      }
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        pendingHigh = cp;
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        out += utf8::kReplacement;
      } else {
        utf8::appendCodePoint(out, cp);
      }
      continue;
    }
    flushPending();
    const std::size_t n = utf8::sequenceLength(p, end);
    if (n == 0) {
      out += utf8::kReplacement;
      ++p;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  flushPending();
}

}  // namespace json
