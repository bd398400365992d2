/*
 * Turns the process's environment into a checked Settings, driven by one table, kSettings, whose
 * rows name each variable, its form, its range, its default and the member it sets. The same rows
 * serve the reading, the messages for bad values, the help, the listing of effective values and
 * the suggestions for unknown names, so a new row reaches them all. readSettings comes first: the
 * TLS context and the listing work from the Settings it fills. A bad value comes back as one line
 * of text in `problem`, not as an exception. The last two functions only compute limits from the
 * numbers they are given.
 */
#include "main/settings.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include <boost/url/parse.hpp>

#include "http/listen_address.hpp"
#include "quote/log_safe.hpp"
#include "upstream/proxy_settings.hpp"
#include "upstream/tls_stream.hpp"

namespace conservation {
namespace {

std::string quoted(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out += '"';
  out += value;
  out += '"';
  return out;
}

// A proxy's address as the fatal line may show it: a password in it replaced by "***", the user's
// name kept. Read loosely, as the address may be malformed: the credentials end at its last '@'.
std::string withoutPassword(std::string_view address) {
  const std::size_t scheme = address.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t at = address.rfind('@');
  // An '@' before `start` belongs to no credentials, and letting it through would wrap `at -
  // start` below zero.
  if (at == std::string_view::npos || at < start) return std::string(address);
  // The first colon ends the user's name, so a password that holds colons itself is masked whole.
  const std::size_t colon = address.substr(start, at - start).find(':');
  if (colon == std::string_view::npos) return std::string(address);
  return std::string(address.substr(0, start + colon + 1)) + "***" +
         std::string(address.substr(at));
}

// Decimal digits only: no sign, no space, no unit.
bool parseDecimal(std::string_view text, std::uint64_t& out) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // A number too large for 64 bits sets `ec`, and text left over stops `end` short: "80a" parses
  // as 80 but ends before the 'a'. Leading zeros pass, so "080" is 80.
  return ec == std::errc() && end == text.data() + text.size();
}

// An absolute http or https address with a host, ending in '/', with nothing after its path.
bool validBaseAddress(const std::string& value) {
  if (value.empty() || value.back() != '/') return false;
  // The authority follows "//", and is not empty ("http:/x/" and "http:///x/" are refused).
  const std::size_t colon = value.find(':');
  // The order matters: compare throws when its position is past the end, and only a found "://"
  // proves that colon + 3 is within the string.
  if (colon == std::string::npos || value.compare(colon, 3, "://") != 0 ||
      value.compare(colon + 3, 1, "/") == 0) {
    return false;
  }
  // The parsed view points into `value`, which outlives it here.
  auto parsed = boost::urls::parse_absolute_uri(value);
  if (!parsed) return false;
  const boost::urls::url_view& url = *parsed;
  if (url.scheme_id() != boost::urls::scheme::http &&
      url.scheme_id() != boost::urls::scheme::https) {
    return false;
  }
  if (url.encoded_host().empty() || url.has_userinfo() || url.has_query() || url.has_fragment()) {
    return false;
  }
  // Boost.URL takes "http://host:8o/" for port 8 and the path "o/".
  if (url.encoded_path().empty() || url.encoded_path().front() != '/') return false;
  return !url.has_port() || upstream::portNumber(url.port());
}

#ifndef BUILT_GBIF_URL
#error "the build gives the upstream defaults (main/CMakeLists.txt)"
#endif

// The phrase of each unit follows "a " in the fatal line, so it has to read as a singular: "a
// decimal port from 1 to 65535". The table's rows keep pointers to these constants.
constexpr Unit kPort{"decimal port", ""};
constexpr Unit kBytes{"number of bytes", "bytes"};
constexpr Unit kSeconds{"whole number of seconds", "seconds"};
constexpr Unit kLoops{"whole number of event loops", "event loops"};
constexpr Unit kConnections{"number of connections", "connections"};

// A year, the longest a cache's times may be.
constexpr std::uint64_t kYear = 31'536'000;

// clang-format off
const Setting kSettings[] = {
    {.name = "PORT", .form = Form::number, .field = &Settings::port,
     .unit = &kPort, .least = 1, .most = 65535, .byDefault = "8080",
     .help = "the port of the client listener, on all interfaces"},
    {.name = "CONSERVATION_GBIF_URL", .form = Form::baseAddress, .field = &Settings::gbifUrl,
     .byDefault = BUILT_GBIF_URL, .built = true,
     .help = "GBIF's base address"},
    {.name = "CONSERVATION_RESTCOUNTRIES_URL", .form = Form::baseAddress,
     .field = &Settings::restCountriesUrl, .byDefault = BUILT_RESTCOUNTRIES_URL, .built = true,
     .help = "REST Countries' base address"},
    {.name = "CONSERVATION_CA_BUNDLE", .form = Form::caFile, .field = &Settings::caBundle,
     .byDefault = BUILT_CA_BUNDLE, .unset = "none", .built = true,
     .help = "CA certificates trusted besides the system's roots"},
    // Species texts are kept with 32-bit offsets, which a gibibyte of answer cannot overflow.
    {.name = "CONSERVATION_UPSTREAM_BODY_LIMIT", .form = Form::number,
     .field = &Settings::upstreamBodyLimit, .unit = &kBytes, .least = 1, .most = 1u << 30,
     .byDefault = BUILT_UPSTREAM_BODY_LIMIT, .built = true,
     .help = "the most bytes of decoded body read from one upstream answer"},
    {.name = "CONSERVATION_METRICS_ADDR", .form = Form::listenAddress,
     .field = &Settings::metricsAddress, .unset = "no metrics listener",
     .help = "a second listener, for GET /metrics"},
    {.name = "CONSERVATION_MAX_CONNECTIONS", .form = Form::number,
     .field = &Settings::maxConnections, .unit = &kConnections, .least = 1, .most = 1u << 30,
     .unset = "the descriptor limit less a reserve",
     .help = "the most client connections open at once; more wait in the listen backlog"},
    {.name = "CONSERVATION_SHUTDOWN_GRACE_SECONDS", .form = Form::number,
     .field = &Settings::shutdownGrace, .unit = &kSeconds, .most = 3600, .byDefault = "20",
     .help = "how long a stop waits for the requests in progress"},
    {.name = "CONSERVATION_HEADER_TIMEOUT_SECONDS", .form = Form::number,
     .field = &Settings::headerTimeout, .unit = &kSeconds, .most = 86400, .zero = "no limit",
     .byDefault = "60", .help = "how long a request's header block may take to arrive"},
    {.name = "CONSERVATION_KEEPALIVE_TIMEOUT_SECONDS", .form = Form::number,
     .field = &Settings::keepAliveTimeout, .unit = &kSeconds, .most = 86400, .zero = "no limit",
     .byDefault = "75", .help = "how long a connection may wait idle between requests"},
    {.name = "CONSERVATION_BODY_TIMEOUT_SECONDS", .form = Form::number,
     .field = &Settings::bodyTimeout, .unit = &kSeconds, .most = 86400, .zero = "no limit",
     .byDefault = "60", .help = "how long a request body may pause between two reads"},
    {.name = "CONSERVATION_SEND_TIMEOUT_SECONDS", .form = Form::number,
     .field = &Settings::sendTimeout, .unit = &kSeconds, .most = 86400, .zero = "no limit",
     .byDefault = "60", .help = "how long an answer may wait for the client to take more of it"},
    // Each loop holds a few descriptors and its own upstream connections: a bound well past any
    // machine's CPUs keeps a typo from taking them all.
    {.name = "CONSERVATION_EVENT_LOOPS", .form = Form::number, .field = &Settings::eventLoops,
     .unit = &kLoops, .least = 1, .most = 1024, .unset = "one per usable CPU",
     .help = "the number of event loops"},
    // Whether the file can be opened is found when it is opened, at start.
    {.name = "CONSERVATION_ACCESS_LOG", .form = Form::text, .field = &Settings::accessLog,
     .unset = "no access log",
     .help = "the access log: one JSON line per request"},
    {.name = "CONSERVATION_FORWARD_REQUEST_ID", .form = Form::flag,
     .field = &Settings::forwardRequestId, .most = 1, .byDefault = "0",
     .help = "each report's request id goes upstream as X-Request-Id"},
    {.name = "CONSERVATION_CACHE_TTL_SECONDS", .form = Form::number, .field = &Settings::cacheTtl,
     .unit = &kSeconds, .most = kYear, .zero = "no cache", .byDefault = "0",
     .help = "how long complete upstream answers are kept; requests in flight are shared"},
    {.name = "CONSERVATION_CACHE_BYTES", .form = Form::number, .field = &Settings::cacheBytes,
     .unit = &kBytes, .least = 1u << 16, .most = std::uint64_t{1} << 36,
     .byDefault = "67108864", .help = "with the cache on, the most its answers may hold"},
    {.name = "CONSERVATION_CACHE_STALE_IF_ERROR_SECONDS", .form = Form::number,
     .field = &Settings::cacheStaleIfError, .unit = &kSeconds, .most = kYear, .zero = "never",
     .byDefault = "0",
     .help = "with the cache on, how long past its TTL a kept answer stands in for a failure"},
    {.name = "CONSERVATION_CACHE_REFRESH_AHEAD_SECONDS", .form = Form::number,
     .field = &Settings::cacheRefreshAhead, .unit = &kSeconds, .most = kYear, .zero = "never",
     .byDefault = "0",
     .help = "with the cache on, how long before its TTL's end a hit has an answer refreshed"},
    {.name = "CONSERVATION_UPSTREAM_TIMEOUT_SECONDS", .form = Form::number,
     .field = &Settings::upstreamTimeout, .unit = &kSeconds, .most = 3600, .zero = "no limit",
     .byDefault = "0",
     .help = "how long one upstream request, its redirects and body included, may take"},
};
// clang-format on

// The values a setting takes, as the help and the fatal line ("want ...") say them.
std::string values(const Setting& s, bool forHelp) {
  switch (s.form) {
    case Form::number: {
      // The meaning of 0 is told only where the range admits 0.
      const bool zeroSaid = !s.zero.empty() && s.least == 0;
      std::string text;
      if (forHelp) {  // "0-86400 seconds, 0: no limit"
        text.append(std::to_string(s.least)).append("-").append(std::to_string(s.most));
        if (!s.unit->plural.empty()) text.append(" ").append(s.unit->plural);
        if (zeroSaid) text.append(", 0: ").append(s.zero);
      } else {  // "a whole number of seconds from 0 (no limit) to 86400"
        text.append("a ").append(s.unit->phrase).append(" from ").append(std::to_string(s.least));
        if (zeroSaid) text.append(" (").append(s.zero).append(")");
        text.append(" to ").append(std::to_string(s.most));
      }
      return text;
    }
    case Form::flag:
      return "1 (on) or 0 (off)";
    case Form::baseAddress:
      return "an absolute http or https address ending in /";
    case Form::listenAddress:
      return "host:port, :port or [ipv6]:port with an IP address";
    case Form::caFile:
      return "the path of a PEM file";
    case Form::text:
      return "stderr, or the path of a file to append to";
  }
  // Reached only by a value that is none of the enumerators, as the cases above cover them all.
  return {};
}

// Sets the setting's member from `text`; false when the text is not one of its values.
bool store(const Setting& s, std::string_view text, Settings& settings) {
  // Stays 0 for the forms that are not numbers.
  std::uint64_t number = 0;
  switch (s.form) {
    case Form::number:
    case Form::flag:
      // A flag is read as a number too, its row giving the range 0 to 1: "2" and "on" are both
      // refused. The bounds themselves are allowed values.
      if (!parseDecimal(text, number) || number < s.least || number > s.most) return false;
      break;
    case Form::baseAddress:
      if (!validBaseAddress(std::string(text))) return false;
      break;
    case Form::listenAddress:
      // The parsed address is dropped: this is a check only, and the member keeps the text as
      // written.
      if (!http::parseListenAddress(text)) return false;
      break;
    case Form::caFile:
    // No check is made here, so a wrong path is not noticed by readSettings.
    case Form::text:
      break;
  }
  // One overload for each alternative of Field, chosen by the type of the member. A type added to
  // Field needs an overload here and another in Show, or std::visit does not compile.
  struct Assign {
    Settings& settings;
    std::string_view text;
    std::uint64_t number;
    void operator()(std::string Settings::*m) const { settings.*m = std::string(text); }
    void operator()(std::optional<std::string> Settings::*m) const {
      settings.*m = std::string(text);
    }
    void operator()(std::size_t Settings::*m) const { settings.*m = number; }
    void operator()(std::optional<std::size_t> Settings::*m) const { settings.*m = number; }
    void operator()(std::chrono::seconds Settings::*m) const {
      settings.*m = std::chrono::seconds(number);
    }
    void operator()(bool Settings::*m) const { settings.*m = number == 1; }
  };
  // The form chose the check above, and the member's type chooses the conversion here, so a row
  // has to pair them rightly: a numeric, duration or bool member needs the form number or flag,
  // since under any other form `number` is still 0 and 0 would be stored.
  std::visit(Assign{settings, text, number}, s.field);
  return true;
}

// The reverse of store: gives text that store would read back to the same value, such as "60" for
// a minute. A plain string that is empty counts as unset and gives nothing, while a number or a
// duration of 0 is a value and gives "0".
std::optional<std::string> shown(const Setting& s, const Settings& settings) {
  struct Show {
    const Settings& settings;
    std::optional<std::string> operator()(std::string Settings::*m) const {
      if ((settings.*m).empty()) return std::nullopt;
      return settings.*m;
    }
    std::optional<std::string> operator()(std::optional<std::string> Settings::*m) const {
      return settings.*m;
    }
    std::optional<std::string> operator()(std::size_t Settings::*m) const {
      return std::to_string(settings.*m);
    }
    std::optional<std::string> operator()(std::optional<std::size_t> Settings::*m) const {
      if (!(settings.*m)) return std::nullopt;
      return std::to_string(*(settings.*m));
    }
    std::optional<std::string> operator()(std::chrono::seconds Settings::*m) const {
      return std::to_string((settings.*m).count());
    }
    std::optional<std::string> operator()(bool Settings::*m) const {
      return settings.*m ? "1" : "0";
    }
  };
  return std::visit(Show{settings}, s.field);
}

// The common shape of the fatal lines that name a variable. The value goes in whole, so a caller
// that has a secret in it must mask it first, as readSettings does for the proxies.
std::string rejection(std::string_view name, std::string_view value, std::string_view why) {
  std::string line(name);
  line += '=';
  line += quoted(value);
  line += ": ";
  line += why;
  return line;
}

// The edits (a letter added, dropped or changed) that make one name the other.
std::size_t distance(std::string_view a, std::string_view b) {
  // Levenshtein's distance, keeping one row of the table instead of all of it. After round i,
  // row[j] is the number of edits between the first i letters of `a` and the first j of `b`; at
  // the start `a` gives no letters, so j additions are needed. Two neighbouring letters swapped
  // cost 2: "PROT" is 2 from "PORT".
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Still the value of the round before; it is saved because the next column needs it as its
      // diagonal once row[j] is overwritten.
      const std::size_t above = row[j];
      // In order: drop a letter of `a`, add a letter of `b`, or keep the letter when both agree
      // and change it when they differ.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The setting an unknown name most likely meant: one a few edits away, or one the name begins
// (CONSERVATION_CACHE_TTL for CONSERVATION_CACHE_TTL_SECONDS); nullptr for none.
const char* closest(std::string_view name) {
  const char* best = nullptr;
  // The most edits still taken for a slip; a name further than this from every setting gets no
  // suggestion.
  std::size_t least = 3;
  for (const Setting& s : kSettings) {
    const std::string_view known = s.name;
    std::size_t d = distance(name, known);
    // The length test keeps the bare prefix from matching every setting. `name` must not be a
    // setting's full name, as known[name.size()] would then lie past the end; unknownSettings
    // skips those before it asks. The '_' makes the match end at a whole word.
    if (name.size() > std::strlen("CONSERVATION_") && known.starts_with(name) &&
        known[name.size()] == '_') {
      // Counts as one edit however much is missing, so it beats a setting that is two or three
      // letters away.
      d = std::min<std::size_t>(d, 1);
    }
    // On a tie the later row wins: CONSERVATION_CACHE begins four settings, each at 1, and gets
    // CONSERVATION_CACHE_REFRESH_AHEAD_SECONDS, the last of them in the table.
    if (d <= least) {
      best = s.name;
      least = d;
    }
  }
  return best;
}

}  // namespace

std::span<const Setting> settingsTable() {
  return kSettings;
}

// Stops at the first value it refuses, so `problem` holds one line even when several variables are
// bad; on success it is left untouched.
std::optional<Settings> readSettings(const Environment& environment, std::string& problem) {
  Settings settings;
  for (const Setting& s : kSettings) {
    const char* value = environment(s.name);
    // A default takes the same path as a value from the environment, so one that the build gives
    // in a wrong form stops the start as well.
    const std::string_view text = value != nullptr && *value != '\0' ? value : s.byDefault;
    // Neither a value nor a default: the member keeps its initial state, which for the optional
    // ones means unset.
    if (text.empty()) continue;
    if (!store(s, text, settings)) {
      problem = rejection(s.name, text, "want " + values(s, false));
      return std::nullopt;
    }
  }
  // OPENSSL_CONF naming a configuration leaves the key exchange groups and suites to it.
  const char* openSslConf = environment("OPENSSL_CONF");
  // Only the variable's presence is tested, so an empty one counts as set here, unlike a
  // setting's.
  settings.groupsFromOpenSsl = openSslConf != nullptr;
  // The proxies go to the upstream client, which could use none of a bad one: it stops the start
  // instead.
  std::optional<upstream::ProxySettings::Variable> refused;
  std::optional<upstream::ProxySettings> proxies =
      upstream::ProxySettings::fromEnvironment(environment, refused);
  if (!proxies) {
    // Relies on fromEnvironment filling `refused` whenever it returns no proxies. The password is
    // masked before the value enters the line.
    problem = rejection(refused->name, withoutPassword(refused->value),
                        "want [http://][user[:password]@]host[:port], the port 1-65535 (only "
                        "http proxies are spoken to)");
    return std::nullopt;
  }
  settings.proxies = std::move(*proxies);
  return settings;
}

// Turns a std::runtime_error from loading the certificates into a null pointer and a line in
// `problem`; exceptions of other kinds, such as std::bad_alloc, pass on to the caller.
std::shared_ptr<const upstream::TlsContext> makeTlsContext(const Settings& settings,
                                                           std::string& problem) {
  try {
    return std::make_shared<const upstream::TlsContext>(settings.caBundle,
                                                        settings.groupsFromOpenSsl);
  } catch (const std::runtime_error& e) {
    // Without a file of its own, only the system's default roots can have failed.
    problem = settings.caBundle.empty()
                  ? std::string("trusted roots: ") + e.what()
                  : rejection("CONSERVATION_CA_BUNDLE", settings.caBundle, e.what());
    return nullptr;
  }
}

std::vector<std::string> unknownSettings(const char* const* environment) {
  constexpr std::string_view kPrefix = "CONSERVATION_";
  std::vector<std::string> warnings;
  // The array ends at its first null pointer, and a null array gives no warnings.
  for (; environment != nullptr && *environment != nullptr; ++environment) {
    const std::string_view entry = *environment;
    // An entry without '=' is taken whole as the name, as find then gives npos.
    const std::string_view name = entry.substr(0, entry.find('='));
    if (!name.starts_with(kPrefix)) continue;
    if (std::any_of(std::begin(kSettings), std::end(kSettings),
                    [name](const Setting& s) { return name == s.name; })) {
      continue;
    }
    // The name comes from outside and may hold control characters, so it goes through logSafe
    // before it joins the line.
    std::string line = "settings: " + quote::logSafe(name) + " is not a setting and is ignored";
    // CONSERVATION_CACHE_TTL gets "; did you mean CONSERVATION_CACHE_TTL_SECONDS?"; a name close
    // to no setting gets the plain warning.
    if (const char* meant = closest(name)) line += std::string("; did you mean ") + meant + "?";
    warnings.push_back(std::move(line));
  }
  return warnings;
}

// Gives one entry for each row, in the table's order, unset settings included. The names point
// into kSettings and stay valid for the whole run.
std::vector<SettingValue> effectiveSettings(const Settings& settings) {
  std::vector<SettingValue> out;
  out.reserve(std::size(kSettings));
  for (const Setting& s : kSettings) out.push_back({s.name, shown(s, settings)});
  return out;
}

std::string helpText() {
  std::string text =
      "Usage: conservation [--help | --version | --check]\n"
      "\n"
      "Serves country and species reports from GBIF and REST Countries over HTTP. Every setting\n"
      "comes from the environment; an empty variable counts as unset, and a malformed value\n"
      "stops the start with one line on standard error and exit status 1. Any other argument\n"
      "is ignored.\n"
      "\n"
      "  --help     print this and exit\n"
      "  --version  print the version and the git revision and exit\n"
      "  --check    read the settings and the CA file, print the effective settings (NAME=value,\n"
      "             empty when unset) and exit 0; or print the fatal line and exit 1\n"
      "\n"
      "Settings, with their defaults:\n";
  // The longest name sets the column: every default starts two spaces after it, and the padding
  // below cannot go under two.
  std::size_t width = 0;
  for (const Setting& s : kSettings) width = std::max(width, std::strlen(s.name));
  for (const Setting& s : kSettings) {
    text += "  ";
    text += s.name;
    text.append(width + 2 - std::strlen(s.name), ' ');
    if (!s.byDefault.empty()) {
      text += s.byDefault;
      if (s.built) text += " (the build's)";
    } else {
      // A row without a default has to say in `unset` what its absence means, or this line ends in
      // nothing.
      text += "unset: ";
      text += s.unset;
    }
    // The help, and its values on the same line when they fit in 96 columns.
    const std::string range = values(s, true);
    text += "\n      ";
    text += s.help;
    // Adds up the indent, the help, the "; " and the range. PORT comes to 6 + 50 + 2 + 7 = 65 and
    // stays on one line; CONSERVATION_SEND_TIMEOUT_SECONDS comes to 6 + 61 + 2 + 28 = 97, so its
    // range goes to a line of its own.
    text += 6 + s.help.size() + 2 + range.size() <= 96 ? "; " : ";\n      ";
    text += range;
    text += '\n';
  }
  text +=
      "\n"
      "HTTP_PROXY, HTTPS_PROXY and NO_PROXY (or lower case; upper case wins) name the proxies of\n"
      "upstream requests: [http://][user[:password]@]host[:port], checked at start.\n"
      "README.md and docs/operations.md tell each setting in full.\n";
  return text;
}

// Lists the rows of the table only: the proxies and groupsFromOpenSsl are read outside it and do
// not appear.
std::string checkText(const Settings& settings) {
  std::string text;
  for (const SettingValue& s : effectiveSettings(settings)) {
    text += s.name;
    text += '=';
    // Escaping keeps each setting on one line, even when a path holds a line break.
    if (s.value) quote::appendLogSafe(text, *s.value);
    text += '\n';
  }
  return text;
}

// With 1024 descriptors, 4 loops and the metrics listener, the process keeps 16 + 24 + 20 = 60; of
// the 964 left a quarter, 241, is set aside, and the cap is 723.
std::size_t defaultMaxConnections(std::uint64_t descriptorLimit, std::size_t loops, bool metrics) {
  if (descriptorLimit == 0) return 0;
  const std::uint64_t own = 16 + 6 * std::uint64_t{loops} + (metrics ? 20 : 0);
  // Must come before the subtraction, which is unsigned and would wrap to a huge cap.
  if (descriptorLimit <= own) return 1;
  const std::uint64_t rest = descriptorLimit - own;
  // The quarter is rounded down, so a rest of 1 to 3 goes to the clients whole and the result is
  // never 0, which would mean no cap.
  return static_cast<std::size_t>(rest - rest / 4);
}

http::Timeouts metricsTimeouts(const http::Timeouts& clients) {
  auto shortened = [](std::chrono::seconds limit) {
    // 0 stands for no limit, yet std::min would take it for the shortest, so it is handled apart:
    // 60 s becomes 5 s, 3 s stays 3 s and 0 becomes 5 s.
    return limit.count() == 0 ? kMetricsWaitLimit : std::min(limit, kMetricsWaitLimit);
  };
  // Starting from a copy carries the limits not set below over unchanged.
  http::Timeouts metrics = clients;
  metrics.header = shortened(clients.header);
  metrics.keepAlive = shortened(clients.keepAlive);
  return metrics;
}

}  // namespace conservation
