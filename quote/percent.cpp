/*
 * Percent-encodes text in one pass, the caller's set deciding byte by byte what is copied.
 */
#include "quote/percent.hpp"

namespace quote {

std::string percentEncode(std::string_view text, const KeptBytes& kept, HexDigits digits) {
  const char* hex = digits == HexDigits::upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, 0xc3 would be negative and index before `hex`; unsigned, its digits
    // are 12 and 3.
    const auto c = static_cast<unsigned char>(ch);
    if (kept.has(c)) {
      out += ch;
      continue;
    }
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace quote
