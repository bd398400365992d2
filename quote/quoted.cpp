#include "quote/quoted.hpp"

#include <array>
#include <boost/locale/utf.hpp>
#include <cstdint>

#include "unicode/printable.hpp"

namespace quote {
namespace {

// Bytes that are copied as they are: printable ASCII other than the two that need a backslash.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7f; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out.push_back(kHex[(value >> shift) & 0xf]);
}

// The escape for an ASCII byte that is not plain.
void appendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\a':
      out.append("\\a");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\v':
      out.append("\\v");
      return;
    case 0x7f:
      out.append("\\u007f");
      return;  // DEL is valid UTF-8, just not printable
    default:
      out.append("\\x");
      appendHex(out, c, 2);
  }
}

}  // namespace

void appendQuoted(std::string& out, std::string_view text) {
  using Utf8 = boost::locale::utf::utf_traits<char>;
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    // Paths and names are mostly plain ASCII: find the whole run and append it at once.
    const char* run = p;
    while (p != end && kPlain[static_cast<unsigned char>(*p)]) ++p;
    out.append(run, p);
    if (p == end) break;

    const auto lead = static_cast<unsigned char>(*p);
    if (lead < 0x80) {
      appendAsciiEscape(out, lead);
      ++p;
      continue;
    }
    const char* const start = p;
    const boost::locale::utf::code_point c = Utf8::decode(p, end);
    if (c == boost::locale::utf::illegal || c == boost::locale::utf::incomplete) {
      // Only the first byte is given up on; the next one may begin a valid character.
      out.append("\\x");
      appendHex(out, lead, 2);
      p = start + 1;
    } else if (unicode::isPrintable(c)) {
      out.append(start, p);
    } else if (c <= 0xffff) {
      out.append("\\u");
      appendHex(out, c, 4);
    } else {
      out.append("\\U");
      appendHex(out, c, 8);
    }
  }
  out.push_back('"');
}

}  // namespace quote
