#include "upstream/field_text.hpp"

#include <algorithm>
#include <charconv>

#include <strings.h>

namespace upstream {

std::string_view trimmed(std::string_view text) {
  std::size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool readHeaderBlock(std::string_view block, Response& response) {
  response = Response{};
  bool first = true;
  while (!block.empty()) {
    std::size_t end = block.find("\r\n");
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(0, end);
    block.remove_prefix(std::min(block.size(), end + 2));
    if (first) {
      first = false;
      if (!line.starts_with("HTTP/")) return false;
      const std::size_t space = line.find(' ');
      if (space == std::string_view::npos) return false;
      response.protocol = line.substr(0, space);
      std::string_view rest = trimmed(line.substr(space + 1));
      auto [at, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), response.status);
      if (ec != std::errc{}) return false;
      response.reason = trimmed(rest.substr(static_cast<std::size_t>(at - rest.data())));
      continue;
    }
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      if (!response.fields.empty()) response.fields.back().second.append(" ").append(trimmed(line));
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    response.fields.emplace_back(line.substr(0, colon), trimmed(line.substr(colon + 1)));
  }
  return !first;
}

std::size_t headerBlockEnd(std::string_view received) {
  const std::size_t at = received.find("\r\n\r\n");
  return at == std::string_view::npos ? 0 : at + 4;
}

void blankControlCharacters(char* block, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const auto c = static_cast<unsigned char>(block[i]);
    const bool lineEnd = c == '\r' ? i + 1 < size && block[i + 1] == '\n'
                                   : c == '\n' && i > 0 && block[i - 1] == '\r';
    if ((c < 0x20 && c != '\t' && !lineEnd) || c == 0x7f) block[i] = ' ';
  }
}

}  // namespace upstream
