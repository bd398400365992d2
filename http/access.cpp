/*
 * Checks ids against explicit ASCII ranges, whatever the locale, and draws new ones from a
 * generator seeded once, at construction.
 */
#include "http/access.hpp"

#include <algorithm>

namespace http {

bool validRequestId(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

RequestIds::RequestIds() {
  std::random_device device;
  // A single 32-bit draw would allow at most 2^32 different id sequences.
  std::seed_seq seed{device(), device(), device(), device()};
  random_.seed(seed);
}

std::string RequestIds::next() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint64_t bits = random_();
  std::string id(16, '0');
  // Fills from the last digit back, keeping leading zeros: 0x1f gives fourteen zeros, then "1f".
  for (std::size_t i = id.size(); i-- > 0; bits >>= 4) id[i] = kHex[bits & 0xF];
  return id;
}

}  // namespace http
