/*
 * Cuts header lines into views of the caller's buffer; only a Response's strings are copies, so a
 * Field must not outlive its line.
 */
#include "client/header_lines.hpp"

#include <charconv>

#include <strings.h>

namespace client {

std::string_view withoutLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

std::string_view trimmed(std::string_view text) {
  std::size_t begin = text.find_first_not_of(" \t");
  // Blank text has to leave here, as substr would throw on a start of npos.
  if (begin == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  // Equal sizes are required first, because strncasecmp reads that many characters from both and
  // views need not end in a null.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<Response> parseStatusLine(std::string_view line) {
  line = withoutLineEnd(line);
  if (!line.starts_with("HTTP/")) return std::nullopt;
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  Response response;
  response.protocol = line.substr(0, space);
  std::string_view rest = trimmed(line.substr(space + 1));
  // Parsing stops at the first non-digit: in "404 Not Found" that is offset 3, and the rest,
  // trimmed, is the reason.
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), response.status);
  if (ec != std::errc{}) return std::nullopt;
  response.reason = trimmed(rest.substr(static_cast<std::size_t>(end - rest.data())));
  return response;
}

std::optional<Field> parseField(std::string_view line) {
  line = withoutLineEnd(line);
  std::size_t colon = line.find(':');
  // Splits at the first colon, so a value may contain more; an empty name is refused, an empty
  // value is not.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  return Field{line.substr(0, colon), trimmed(line.substr(colon + 1))};
}

}  // namespace client
