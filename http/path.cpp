#include "http/path.hpp"

#include "quote/percent.hpp"

namespace http {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What a Location field's path keeps of a decoded path: letters, digits, "-_.~" and the
// sub-delimiters "$&+,/:;=@".
constexpr quote::KeptBytes kKeptInPath = quote::KeptBytes::alphanumericsAnd("-_.~$&+,/:;=@");

}  // namespace

std::optional<std::string> percentDecode(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // Both digits must be there: at i = 0, "%4" has size 2 and fails, while "%41" has size 3 and
    // gives 'A'.
    if (i + 2 >= raw.size()) return std::nullopt;
    int hi = hexValue(raw[i + 1]);
    int lo = hexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string cleanPath(std::string_view path) {
  // Segments are resolved into `out`, which always starts with '/'; `out` never ends in '/'
  // except when it is the root.
  std::string out = "/";
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(i, end - i);
    i = end;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      std::size_t slash = out.rfind('/');
      // In "/a/b" the last slash is at 2, which leaves "/a"; in "/a" or "/" it is at 0, and the
      // root slash is kept.
      out.resize(slash == 0 ? 1 : slash);
      continue;
    }
    if (out.size() > 1) out += '/';
    out += segment;
  }
  // "/a/b/../" ends as "/a/", but "/a/." ends as "/a", since only a final slash in the input
  // counts.
  if (!path.empty() && path.back() == '/' && out.size() > 1) out += '/';
  return out;
}

std::string escapePath(std::string_view path) {
  return quote::percentEncode(path, kKeptInPath);
}

std::string hexEscapeNonAscii(std::string_view text) {
  return quote::percentEncode(text, quote::KeptBytes::asciiBut(""), quote::HexDigits::lower);
}

}  // namespace http
