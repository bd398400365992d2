// appendQuoted, the HTML escaper and the log's escaper against plain models of their rules, written
// here from the rules alone: UTF-8 decoded by hand, byte by byte, and the hex of every escape from
// snprintf. Each function runs once into an empty string and once behind a copy of the input, which
// must be kept. Any difference aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "quote/html_escape.hpp"
#include "quote/log_safe.hpp"
#include "quote/quoted.hpp"
#include "unicode/printable.hpp"

namespace {

unsigned byteAt(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

// The length of the UTF-8 sequence that begins at s[i], with its code point in c, or 0 when s[i]
// begins none: a stray continuation byte, a lead byte that is never used (C0, C1, F5..FF), a
// sequence cut short, an overlong form, a surrogate or a value above U+10FFFF.
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& c) {
  const unsigned lead = byteAt(s, i);
  std::size_t length = 0;
  char32_t least = 0;  // the smallest code point that needs this many bytes
  if (lead < 0x80) {
    c = lead;
    return 1;
  } else if ((lead & 0xe0) == 0xc0) {
    length = 2, least = 0x80, c = lead & 0x1f;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, least = 0x800, c = lead & 0x0f;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, least = 0x10000, c = lead & 0x07;
  } else {
    return 0;
  }
  if (s.size() - i < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned next = byteAt(s, i + k);
    if ((next & 0xc0) != 0x80) return 0;
    c = (c << 6) | (next & 0x3f);
  }
  if (c < least || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
  return length;
}

// An escape such as \x1f: the prefix, then value in lower case hex, padded to digits.
void appendEscape(std::string& out, const char* prefix, unsigned value, int digits) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%0*x", digits, value);
  out += prefix;
  out += hex;
}

struct Named {
  char32_t c;
  const char* text;
};
constexpr Named kQuotedNamed[] = {{'\\', "\\\\"}, {'"', "\\\""}, {0x07, "\\a"},
                                  {0x08, "\\b"},  {0x0c, "\\f"}, {0x0a, "\\n"},
                                  {0x0d, "\\r"},  {0x09, "\\t"}, {0x0b, "\\v"}};
constexpr Named kHtmlNamed[] = {
    {'&', "&amp;"}, {'\'', "&#39;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&#34;"}};

const char* named(std::span<const Named> table, char32_t c) {
  for (const Named& entry : table) {
    if (entry.c == c) return entry.text;
  }
  return nullptr;
}

std::string modelQuoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = 0;
    const std::size_t length = decodeUtf8(s, i, c);
    if (length == 0) {
      appendEscape(out, "\\x", byteAt(s, i), 2);
      ++i;
      continue;
    }
    if (const char* escape = named(kQuotedNamed, c)) {
      out += escape;
    } else if (c < 0x20) {
      appendEscape(out, "\\x", c, 2);
    } else if (unicode::isPrintable(c)) {
      out += s.substr(i, length);
    } else if (c <= 0xffff) {
      appendEscape(out, "\\u", c, 4);
    } else {
      appendEscape(out, "\\U", c, 8);
    }
    i += length;
  }
  return out + '"';
}

std::string modelHtmlEscaped(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (const char* escape = named(kHtmlNamed, static_cast<unsigned char>(c))) {
      out += escape;
    } else {
      out += c;
    }
  }
  return out;
}

// Controls as code points: C0 and DEL are one byte each, C1 the pairs c2 80 to c2 9f.
std::string modelLogSafe(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned c = byteAt(s, i);
    if (c < 0x20 || c == 0x7f) {
      appendEscape(out, "\\u", c, 4);
    } else if (c == 0xc2 && i + 1 < s.size() && byteAt(s, i + 1) >= 0x80 &&
               byteAt(s, i + 1) <= 0x9f) {
      appendEscape(out, "\\u", byteAt(s, ++i), 4);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void expectEqual(const char* what, const std::string& actual, const std::string& expected) {
  if (actual == expected) return;
  std::fprintf(stderr, "%s differs from the model\n  actual:   ", what);
  std::fwrite(actual.data(), 1, actual.size(), stderr);
  std::fprintf(stderr, "\n  expected: ");
  std::fwrite(expected.data(), 1, expected.size(), stderr);
  std::fprintf(stderr, "\n");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string before(text);  // what an append must leave in front of its output

  const std::string quoted = modelQuoted(text);
  std::string out;
  quote::appendQuoted(out, text);
  expectEqual("appendQuoted", out, quoted);
  out = before;
  quote::appendQuoted(out, text);
  expectEqual("appendQuoted after text", out, before + quoted);

  const std::string escaped = modelHtmlEscaped(text);
  expectEqual("htmlEscape", quote::htmlEscape(text), escaped);
  out = before;
  quote::appendHtmlEscaped(out, text);
  expectEqual("appendHtmlEscaped after text", out, before + escaped);

  const std::string safe = modelLogSafe(text);
  expectEqual("logSafe", quote::logSafe(text), safe);
  out = before;
  quote::appendLogSafe(out, text);
  expectEqual("appendLogSafe after text", out, before + safe);
  return 0;
}
