/*
 * Works out how long an answer may be kept from its Cache-Control fields, with the caller's
 * settings as upper limits. Each field's value is split into directives, and what they say is
 * gathered over all fields before anything is decided, so a ban counts wherever it stands. A
 * result with zero `fresh` makes the flight that asked leave the answer out of the cache.
 */
#include "cache/cache_control.hpp"

#include <algorithm>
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
  // Runs one step past the last character, so that the end closes the final directive as a comma
  // would: `private="a,b", max-age=5` gives two directives.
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
  // Digits only: from_chars alone would accept "-5", and would read "10s" as 10.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  long long seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The largest value loses to the setting in atMost, so the setting applies.
  if (ec == std::errc::result_out_of_range) return std::chrono::seconds::max();
  return std::chrono::seconds(seconds);
}

}  // namespace

Lifetimes lifetimes(const std::vector<std::pair<std::string, std::string>>& fields,
                    Lifetimes most) {
  bool never = false;       // not kept at all
  bool revalidate = false;  // kept, but used only while fresh
  std::optional<std::chrono::seconds> maxAge, staleIfError, staleWhileRevalidate;
  // The first value of a directive; no value or a malformed one is zero.
  auto first = [](std::optional<std::chrono::seconds>& into, std::string_view directive,
                  std::size_t equals) {
    // A malformed first value holds its place too: "max-age=x, max-age=60" gives zero.
    if (into) return;
    into = equals == std::string_view::npos
               ? std::chrono::seconds(0)
               : deltaSeconds(directive.substr(equals + 1)).value_or(std::chrono::seconds(0));
  };
  for (const auto& [name, value] : fields) {
    if (!upstream::sameIgnoringCase(name, "Cache-Control")) continue;
    forEachDirective(value, [&](std::string_view directive) {
      const std::size_t equals = directive.find('=');
      // Without an equals sign this is the whole directive, so `private` and `private="x"` match
      // alike.
      const std::string_view key = upstream::trimmed(directive.substr(0, equals));
      auto is = [key](std::string_view known) { return upstream::sameIgnoringCase(key, known); };
      if (is("no-store") || is("no-cache") || is("private")) {
        never = true;
      } else if (is("must-revalidate") || is("proxy-revalidate")) {
        revalidate = true;
      } else if (is("max-age")) {
        first(maxAge, directive, equals);
      } else if (is("stale-if-error")) {
        first(staleIfError, directive, equals);
      } else if (is("stale-while-revalidate")) {
        first(staleWhileRevalidate, directive, equals);
      }
    });
  }
  if (never) return {};
  auto atMost = [](std::chrono::seconds setting, std::optional<std::chrono::seconds> given) {
    // With a setting of 60, max-age=10 gives 10, while max-age=300 or none gives 60.
    return given && *given < setting ? *given : setting;
  };
  Lifetimes kept{.fresh = atMost(most.fresh, maxAge)};
  // The stale and refresh times stay zero here.
  if (revalidate) return kept;
  kept.staleIfError = atMost(most.staleIfError, staleIfError);
  // With fresh at 60 s, a refreshAhead of 40 s becomes 30 s; at 1 s the half rounds down to zero
  // and no refresh happens.
  kept.refreshAhead = std::min(atMost(most.refreshAhead, staleWhileRevalidate), kept.fresh / 2);
  return kept;
}

}  // namespace cache
