#include "cache/cache_control.hpp"

#include <charconv>
#include <optional>
#include <string_view>

#include "upstream/field_text.hpp"

namespace cache {
namespace {

// Calls `each` with every directive of a Cache-Control value, white space trimmed.
template <class Each>
void forEachDirective(std::string_view value, Each each) {
  bool quoted = false;
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= value.size(); ++i) {
    if (i < value.size()) {
      const char c = value[i];
      if (quoted && c == '\\') {
        ++i;
        continue;
      }
      if (c == '"') quoted = !quoted;
      if (quoted || c != ',') continue;
    }
    std::string_view directive = upstream::trimmed(value.substr(begin, i - begin));
    if (!directive.empty()) each(directive);
    begin = i + 1;
  }
}

// delta-seconds, quoted or not; nothing when it is not a number. Past the range it is as good
// as for ever.
std::optional<std::chrono::seconds> deltaSeconds(std::string_view text) {
  text = upstream::trimmed(text);
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    text = text.substr(1, text.size() - 2);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  long long seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec == std::errc::result_out_of_range) return std::chrono::seconds::max();
  return std::chrono::seconds(seconds);
}

}  // namespace

std::chrono::seconds keepFor(const std::vector<std::pair<std::string, std::string>>& fields,
                             std::chrono::seconds ttl) {
  bool never = false;
  std::optional<std::chrono::seconds> maxAge;
  for (const auto& [name, value] : fields) {
    if (!upstream::sameIgnoringCase(name, "Cache-Control")) continue;
    forEachDirective(value, [&](std::string_view directive) {
      const std::size_t equals = directive.find('=');
      const std::string_view key = upstream::trimmed(directive.substr(0, equals));
      if (upstream::sameIgnoringCase(key, "no-store") ||
          upstream::sameIgnoringCase(key, "no-cache") ||
          upstream::sameIgnoringCase(key, "private")) {
        never = true;
      } else if (upstream::sameIgnoringCase(key, "max-age") && !maxAge) {
        maxAge = equals == std::string_view::npos
                     ? std::chrono::seconds(0)
                     : deltaSeconds(directive.substr(equals + 1)).value_or(std::chrono::seconds(0));
      }
    });
  }
  if (never) return std::chrono::seconds(0);
  return maxAge && *maxAge < ttl ? *maxAge : ttl;
}

}  // namespace cache
