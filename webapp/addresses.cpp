#include "webapp/addresses.hpp"

namespace webapp {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void appendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

std::string encodeQueryValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string encodePathSegment(std::string_view value) {
  if (value == "." || value == "..") {
    std::string dots;
    for (std::size_t i = 0; i < value.size(); ++i) appendEscaped(dots, '.');
    return dots;
  }
  return encodeQueryValue(value);
}

}  // namespace webapp
