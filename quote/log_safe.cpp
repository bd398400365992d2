#include "quote/log_safe.hpp"

#include <array>

namespace quote {
namespace {

// Bytes that may begin a control character: C0, DEL, and 0xc2, the lead byte of C1.
constexpr std::array<bool, 256> kMayControl = [] {
  std::array<bool, 256> may{};
  for (int c = 0; c < 0x20; ++c) may[c] = true;
  may[0x7f] = true;
  may[0xc2] = true;
  return may;
}();

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void appendLogSafe(std::string& out, std::string_view text) {
  std::size_t copied = 0;  // text before this is in `out`
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!kMayControl[c]) continue;
    unsigned code = c;
    if (c == 0xc2) {
      // Only c2 80 to c2 9f are C1; c2 a0 onwards are printable Latin-1 characters.
      if (i + 1 == text.size()) continue;
      code = static_cast<unsigned char>(text[i + 1]);
      if (code < 0x80 || code > 0x9f) continue;
    }
    out.append(text, copied, i - copied);
    out += "\\u00";
    out += kHex[code >> 4];
    out += kHex[code & 0xf];
    if (c == 0xc2) ++i;
    copied = i + 1;
  }
  out.append(text, copied);
}

std::string logSafe(std::string_view text) {
  std::string out;
  appendLogSafe(out, text);
  return out;
}

}  // namespace quote
