#include "json/fields.hpp"

#include <cstring>

namespace json {
namespace {

bool isAsciiLetter(unsigned char c) {
  return ((c | 0x20) >= 'a') && ((c | 0x20) <= 'z');
}

// key letter for letter against name, ignoring ASCII case; the long s (C5 BF) may stand for s/S
// and the Kelvin sign (E2 84 AA) for k/K. No other folding: upstream keys are ASCII.
bool foldedEqual(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  for (const char k : key) {
    if (i == name.size()) return false;
    const auto kc = static_cast<unsigned char>(k);
    const auto nc = static_cast<unsigned char>(name[i]);
    if (nc < 0x80) {
      if (nc != kc && !(isAsciiLetter(kc) && (nc | 0x20) == (kc | 0x20))) return false;
      ++i;
    } else if ((kc | 0x20) == 's' && name.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if ((kc | 0x20) == 'k' && name.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == name.size();
}

}  // namespace

const Field* findFieldAmong(const RecordTable& table, std::uint32_t candidates,
                            std::string_view name) {
  for (std::uint32_t c = candidates; c != 0; c &= c - 1) {
    const Field& f = table.fields[static_cast<std::size_t>(__builtin_ctz(c))];
    if (f.key.size() == name.size() && std::memcmp(f.key.data(), name.data(), name.size()) == 0) {
      return &f;
    }
  }
  for (std::uint32_t c = candidates; c != 0; c &= c - 1) {
    const Field& f = table.fields[static_cast<std::size_t>(__builtin_ctz(c))];
    if (name.size() >= f.key.size() && name.size() <= f.longestFolded && foldedEqual(f.key, name)) {
      return &f;
    }
  }
  return nullptr;
}

}  // namespace json
