/*
 * Turns a request target into an Answer from fixture files, generated searches and requested
 * faults. The constructor loads the fixtures into memory; answer() then looks for a fault in the
 * target, builds the normal answer for the target without it, distorts that answer, and compresses
 * the result last. Search texts and the gzip form of undistorted answers are cached, so repeated
 * requests are cheap. The caches and the record of targets already answered have no lock, so calls
 * must come from one thread.
 */
#include "tests/support/routes.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "tests/support/fault_modes.hpp"
#include "tests/support/gzip.hpp"
#include "tests/support/occurrence_search.hpp"

namespace mock {
namespace {

constexpr std::string_view kCountryPath = "/rest/v2/alpha/";
constexpr std::string_view kSearchPath = "/v1/occurrence/search";
constexpr std::string_view kSpeciesPath = "/v1/species/";
constexpr long kDefaultLimit = 20;  // GBIF's, when the request names none it can read
constexpr long kMaxLimit = 300;     // GBIF's too: a larger limit gets this many

// The cast to unsigned char matters: toupper is undefined for negative values, which a plain char
// above 127 may have.
std::string upperCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// "%4E%4F" becomes "NO". An escape that is cut short or isn't two hex digits is copied as it
// stands, so "%zz" stays "%zz".
std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned value = 0;
    if (text[i] == '%' && i + 2 < text.size() &&
        std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr ==
            text.data() + i + 3) {
      out += static_cast<char>(value);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The decoded value of query parameter `name`, or nothing.
std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    std::size_t end = query.find('&');
    std::string_view pair = query.substr(0, end);
    std::size_t equals = pair.find('=');
    // The first match wins: "limit=5&limit=9" gives 5. Names are compared undecoded, and a
    // parameter without "=" gives an empty string rather than nothing.
    if (pair.substr(0, equals) == name) {
      return equals == std::string_view::npos ? std::string()
                                              : percentDecoded(pair.substr(equals + 1));
    }
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// A whole occurrence search answer cut to its first `limit` results, its other members as they
// are. The results are objects, each skipped by its brackets with strings stepped over; an
// answer without a "results" array is left whole.
std::string firstResults(const std::string& answer, long limit) {
  std::size_t open = answer.find("\"results\"");
  if (open != std::string::npos) open = answer.find('[', open);
  if (open == std::string::npos) return answer;
  // With limit 1, {"results":[{"a":1},{"b":2}],"n":3} keeps everything up to the first "}", then
  // goes on from the "]", giving {"results":[{"a":1}],"n":3}. The comma after the last kept result
  // falls in the gap. With limit 0 the cut stays just after "[", which leaves an empty array.
  std::size_t cut = open + 1;  // just after the last result kept
  long kept = 0;
  int depth = 0;
  for (std::size_t i = open; i < answer.size(); ++i) {
    switch (answer[i]) {
      case '"':
        // Brackets inside strings must not change the depth. A backslash skips the character after
        // it, so an escaped quote doesn't end the string.
        while (++i < answer.size() && answer[i] != '"') {
          if (answer[i] == '\\') ++i;
        }
        break;
      case '[':
      case '{':
        ++depth;
        break;
      case ']':
      case '}':
        if (--depth == 0) return answer.substr(0, cut) + answer.substr(i);
        // Depth 1 after a closing bracket means a whole result has just ended; brackets nested in
        // a result close at a greater depth.
        if (depth == 1 && kept < limit) {
          ++kept;
          cut = i + 1;
        }
        break;
      default:
        break;
    }
  }
  return answer;
}

}  // namespace

// Files are keyed by name without extension, so country_NO.json is found as "country_NO".
// Subdirectories aren't searched, and the files are read only here, so later changes on disk have
// no effect.
Routes::Routes(const std::string& fixturesDir) {
  for (const auto& entry : std::filesystem::directory_iterator(fixturesDir)) {
    if (entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::string body = text.str();
    while (!body.empty() && body.back() == '\n') body.pop_back();
    files_.emplace(entry.path().stem().string(), std::move(body));
  }
  if (files_.empty()) throw std::runtime_error("mock upstream: no fixtures in " + fixturesDir);
}

Answer Routes::answer(std::string_view target, bool acceptsGzip) {
  std::optional<FaultRequest> fault = findFault(target);
  // emplace reports whether the target is new, which tells takeTurn whether this is the first
  // answer. Only targets with a fault are recorded.
  if (fault) takeTurn(*fault, !answered_.emplace(target).second);
  std::string normalTarget = fault ? fault->normalTarget : std::string(target);
  Answer answer = normal(normalTarget, acceptsGzip);
  if (fault && !applyFault(*fault, answer)) {
    answer = Answer{};
    answer.status = 400;
    answer.contentType = "text/plain";
    answer.body = "unknown fault mode " + fault->mode + "\n";
  }
  if (answer.gzip) {
    // A faulty body must not enter the cache: it is keyed by the normal target, so later ordinary
    // requests would get the distorted answer.
    if (fault) {
      answer.body = gzip(answer.body);
    } else {
      auto cached = gzipped_.find(normalTarget);
      if (cached == gzipped_.end())
        cached = gzipped_.emplace(normalTarget, gzip(answer.body)).first;
      answer.body = cached->second;
    }
    if (answer.damage == Answer::GzipDamage::corrupt) {
      // Bits flipped in the middle of the deflate data: it decodes to garbage, then fails.
      for (std::size_t i = answer.body.size() / 2; i < answer.body.size() / 2 + 8; ++i) {
        // A gzip stream has 18 bytes of header and trailer besides its data, so eight bytes from
        // the middle stay within it.
        answer.body[i] = static_cast<char>(~answer.body[i]);
      }
    } else if (answer.damage == Answer::GzipDamage::cut) {
      answer.body.resize(answer.body.size() / 2);  // a complete answer, half a gzip stream
    }
    // With an empty label the compressed body goes out with no field saying that it is compressed.
    if (!answer.encodingLabel.empty()) {
      answer.fields.emplace_back("Content-Encoding", answer.encodingLabel);
    }
    answer.fields.emplace_back("Vary", "Accept-Encoding");
  }
  return answer;
}

Answer Routes::normal(std::string_view target, bool acceptsGzip) {
  std::size_t queryAt = target.find('?');
  std::string_view path = target.substr(0, queryAt);
  std::string_view query = queryAt == std::string_view::npos ? "" : target.substr(queryAt + 1);

  if (path == "/") {
    Answer answer;
    answer.contentType = "text/plain; charset=utf-8";
    answer.body = "mock upstream: GBIF and REST Countries\n";
    return answer;
  }
  // The code must be the last segment: "/rest/v2/alpha/no" looks up "country_NO", while a further
  // slash leads to the plain 404 at the end.
  if (path.starts_with(kCountryPath) && path.find('/', kCountryPath.size()) == path.npos) {
    std::string code = upperCase(percentDecoded(path.substr(kCountryPath.size())));
    return fromFile("country_" + code, R"({"status":404,"message":"Not Found"})");
  }
  if (path == kSearchPath) {
    std::string country = queryValue(query, "country").value_or("");
    std::string limitText = queryValue(query, "limit").value_or("");
    long limit = kDefaultLimit;
    // from_chars leaves the default alone when it finds no number or one too large for a long, so
    // "abc" gives 20. It reads a leading number, so "12x" gives 12.
    std::from_chars(limitText.data(), limitText.data() + limitText.size(), limit);
    Answer answer;
    answer.body = search(country, limit);
    answer.gzip = acceptsGzip;  // as GBIF does
    return answer;
  }
  if (path.starts_with(kSpeciesPath)) {
    std::string_view rest = path.substr(kSpeciesPath.size());
    std::size_t slash = rest.find('/');
    std::string key = percentDecoded(rest.substr(0, slash));
    if (slash == std::string_view::npos) return fromFile("species_" + key, "");
    // "/v1/species/5231190/name" looks up "name_5231190". Any other suffix falls through to the
    // 404 below.
    if (rest.substr(slash) == "/name") return fromFile("name_" + key, "");
  }
  Answer answer;
  answer.status = 404;
  answer.contentType = "text/plain";
  answer.body = "404 page not found\n";
  return answer;
}

Answer Routes::fromFile(const std::string& name, std::string_view notFoundBody) {
  Answer answer;
  auto found = files_.find(name);
  if (found == files_.end()) {
    answer.status = 404;
    answer.body = notFoundBody;
  } else {
    answer.body = found->second;
  }
  return answer;
}

const std::string& Routes::search(const std::string& country, long limit) {
  // Clamping before the lookup lets limits 300 and 1000 share one entry, and -5 counts as 0. The
  // country is kept as given, so "no" and "NO" are cached separately though both find the same
  // fixture.
  auto key = std::make_pair(country, std::clamp(limit, 0L, kMaxLimit));
  auto found = searches_.find(key);
  if (found == searches_.end()) {
    auto file = files_.find("occurrences_" + upperCase(country));
    found = searches_
                .emplace(key, file != files_.end() ? firstResults(file->second, key.second)
                                                   : occurrenceSearch(country, key.second))
                .first;
  }
  // References into a std::map survive later insertions, so the returned one stays valid while the
  // Routes object lives.
  return found->second;
}

}  // namespace mock
