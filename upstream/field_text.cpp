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

namespace {

// The first line of `block` without its line end (CR LF or LF), and the block after it.
std::string_view nextLine(std::string_view& block) {
  std::size_t end = block.find('\n');
  std::string_view line = block.substr(0, end);
  block.remove_prefix(end == std::string_view::npos ? block.size() : end + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

bool readHeaderBlock(std::string_view block, Response& response) {
  response = Response{};
  // One field a line at most, past the status line: one allocation for the list.
  response.fields.reserve(static_cast<std::size_t>(std::count(block.begin(), block.end(), '\n')));
  bool first = true;
  while (!block.empty()) {
    std::string_view line = nextLine(block);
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

std::size_t headerBlockEnd(std::string_view received, std::size_t from) {
  // A blank line follows a line end: "\n\n" or "\n\r\n". The LF before it may be one of the
  // last two bytes looked at before ("\n\r" seen, its "\n" new).
  for (std::size_t at = from < 2 ? 0 : from - 2;
       (at = received.find('\n', at)) != std::string_view::npos; ++at) {
    if (at + 1 < received.size() && received[at + 1] == '\n') return at + 2;
    if (at + 2 < received.size() && received[at + 1] == '\r' && received[at + 2] == '\n') {
      return at + 3;
    }
  }
  return 0;
}

void strictCopy(std::string_view block, std::string& copy) {
  copy.clear();
  copy.reserve(block.size() + block.size() / 8);
  for (bool first = true; !block.empty(); first = false) {
    const std::size_t begin = copy.size();
    copy += nextLine(block);
    for (std::size_t i = begin; i < copy.size(); ++i) {
      const auto c = static_cast<unsigned char>(copy[i]);
      if ((c < 0x20 && c != '\t') || c == 0x7f) copy[i] = ' ';
    }
    // "HTTP/1.1 200": the parser wants the space before a reason, also an empty one.
    if (first && copy.size() == 12) copy += ' ';
    copy += "\r\n";
  }
}

}  // namespace upstream
