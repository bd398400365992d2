#pragma once

#include <array>
#include <string>
#include <string_view>

namespace quote {

// The bytes a percent-encoding leaves as they are, every other byte being encoded.
class KeptBytes {
 public:
  // None: every byte is encoded.
  constexpr KeptBytes() = default;
  // The ASCII letters and digits, and the bytes listed.
  static constexpr KeptBytes alphanumericsAnd(std::string_view listed) {
    KeptBytes set;
    for (unsigned c = 0; c < 128; ++c) {
      set.kept_[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }
    for (char c : listed) set.kept_[static_cast<unsigned char>(c)] = true;
    return set;
  }
  // Every ASCII byte (0x00-0x7f) but the bytes listed.
  static constexpr KeptBytes asciiBut(std::string_view listed) {
    KeptBytes set;
    for (unsigned c = 0; c < 128; ++c) set.kept_[c] = true;
    for (char c : listed) set.kept_[static_cast<unsigned char>(c)] = false;
    return set;
  }
  constexpr bool has(unsigned char c) const { return kept_[c]; }

 private:
  std::array<bool, 256> kept_{};
};

// A URI's unreserved characters (RFC 3986, section 2.3): letters, digits and "-._~".
inline constexpr KeptBytes kUnreserved = KeptBytes::alphanumericsAnd("-._~");

enum class HexDigits { upper, lower };

// `text` with each byte that `kept` does not hold written as '%' and its value in two hex
// digits, upper case (as RFC 3986 recommends) unless asked for lower case. A '%' is encoded
// like any other byte unless `kept` holds it: a caller that keeps it keeps the escapes
// already in the text.
std::string percentEncode(std::string_view text, const KeptBytes& kept,
                          HexDigits digits = HexDigits::upper);

}  // namespace quote
