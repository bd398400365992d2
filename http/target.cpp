/*
 * Splits a request target into path and raw query. Both are views into the caller's string, which
 * must outlive them.
 */
#include "http/target.hpp"

namespace http {
namespace {

bool isSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

TargetParts splitQuery(std::string_view pathAndQuery) {
  std::size_t q = pathAndQuery.find('?');
  // Only the first '?' splits: "/a?b?c" gives the query "b?c".
  if (q == std::string_view::npos) return {pathAndQuery, {}};
  return {pathAndQuery.substr(0, q), pathAndQuery.substr(q + 1)};
}

}  // namespace

std::optional<TargetParts> splitTarget(std::string_view target, bool isConnect) {
  // Comes before the CONNECT test, so a CONNECT target that starts with a slash still yields a
  // path.
  if (!target.empty() && target.front() == '/') return splitQuery(target);
  if (isConnect) return TargetParts{};

  // Absolute form: scheme "://" authority, then an optional path and query.
  std::size_t colon = target.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!isSchemeChar(target[i], i == 0)) return std::nullopt;
  }
  std::string_view rest = target.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  std::size_t pathStart = rest.find_first_of("/?");
  if (pathStart == std::string_view::npos) return TargetParts{};
  return splitQuery(rest.substr(pathStart));
}

}  // namespace http
