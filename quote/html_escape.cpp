#include "quote/html_escape.hpp"

#include <string_view>

namespace quote {
namespace {

// The replacement for a byte, or an empty view for a byte that stays as it is.
constexpr std::string_view replacement(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '\'':
      return "&#39;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&#34;";
    default:
      return {};
  }
}

}  // namespace

void appendHtmlEscaped(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  std::size_t runStart = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view r = replacement(text[i]);
    if (r.empty()) continue;
    // Unchanged bytes are copied in runs rather than one by one.
    out.append(text, runStart, i - runStart);
    out.append(r);
    runStart = i + 1;
  }
  out.append(text, runStart);
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  appendHtmlEscaped(out, text);
  return out;
}

}  // namespace quote
