#include "main/settings.hpp"

#include <charconv>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <strings.h>
#include <sys/stat.h>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include "upstream/proxy_settings.hpp"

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
  if (at == std::string_view::npos || at < start) return std::string(address);
  const std::size_t colon = address.substr(start, at - start).find(':');
  if (colon == std::string_view::npos) return std::string(address);
  return std::string(address.substr(0, start + colon + 1)) + "***" +
         std::string(address.substr(at));
}

template <class Number>
bool parseDecimal(std::string_view text, Number& out) {
  if (text.empty() || text.front() == '+' || text.front() == '-') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// An absolute http or https address with a host, ending in '/', with nothing after its path.
bool validBaseAddress(const std::string& value) {
  if (value.empty() || value.back() != '/') return false;
  // The authority follows "//", and is not empty ("http:/x/" and "http:///x/" are refused).
  const std::size_t colon = value.find(':');
  if (colon == std::string::npos || value.compare(colon, 3, "://") != 0 ||
      value.compare(colon + 3, 1, "/") == 0) {
    return false;
  }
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

// What is wrong with `path` as a file of extra trusted CAs, or "" when nothing is: it must be a
// regular file whose PEM blocks all parse, at least one of them a certificate. OpenSSL loads it
// for the upstream client the same way, and every TLS handshake would fail on a file it cannot
// load.
std::string caBundleProblem(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return "cannot read the file";
  if (!S_ISREG(status.st_mode)) return "not a regular file";
  BIO* file = BIO_new_file(path.c_str(), "r");
  if (file == nullptr) {
    ERR_clear_error();
    return "cannot read the file";
  }
  STACK_OF(X509_INFO)* blocks = PEM_X509_INFO_read_bio(file, nullptr, nullptr, nullptr);
  BIO_free(file);
  ERR_clear_error();
  if (blocks == nullptr) return "a PEM block in it does not parse";
  int certificates = 0;
  for (int i = 0; i < sk_X509_INFO_num(blocks); ++i) {
    if (sk_X509_INFO_value(blocks, i)->x509 != nullptr) ++certificates;
  }
  sk_X509_INFO_pop_free(blocks, X509_INFO_free);
  return certificates == 0 ? "holds no PEM certificate" : "";
}

// "host:port", ":port" or "[v6]:port", the host an IP literal.
bool validListenAddress(std::string_view value) {
  std::size_t colon = value.rfind(':');
  if (colon == std::string_view::npos || !upstream::portNumber(value.substr(colon + 1)))
    return false;
  std::string_view host = value.substr(0, colon);
  if (host.empty()) return true;
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  boost::asio::ip::address ip = boost::asio::ip::make_address(std::string(host), ec);
  return !ec && ip.is_v6() == bracketed;
}

}  // namespace

std::optional<Settings> readSettings(const Environment& environment,
                                     const SettingDefaults& defaults, std::string& problem) {
  auto get = [&environment](const char* name) -> std::optional<std::string> {
    const char* value = environment(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
  };
  auto reject = [&problem](const char* name, const std::string& value, const char* want) {
    problem = name;
    problem += '=';
    problem += quoted(value);
    problem += ": ";
    problem += want;
    return std::nullopt;
  };

  Settings settings;
  settings.gbifUrl = defaults.gbifUrl;
  settings.restCountriesUrl = defaults.restCountriesUrl;
  settings.caBundle = defaults.caBundle;
  settings.upstreamBodyLimit = defaults.upstreamBodyLimit;

  if (auto port = get("PORT")) {
    if (!upstream::portNumber(*port))
      return reject("PORT", *port, "want a decimal port from 1 to 65535");
    settings.port = *port;
  }
  for (auto [name, target] :
       {std::pair{"CONSERVATION_GBIF_URL", &settings.gbifUrl},
        std::pair{"CONSERVATION_RESTCOUNTRIES_URL", &settings.restCountriesUrl}}) {
    if (auto url = get(name)) {
      if (!validBaseAddress(*url)) {
        return reject(name, *url, "want an absolute http or https address ending in /");
      }
      *target = *url;
    }
  }
  // The CA file and the proxies go to the upstream client, which would fail every lookup on a
  // bad one: they stop the start instead.
  if (auto file = get("CONSERVATION_CA_BUNDLE")) {
    if (std::string why = caBundleProblem(*file); !why.empty()) {
      return reject("CONSERVATION_CA_BUNDLE", *file, why.c_str());
    }
    settings.caBundle = *file;
  }
  for (auto [upper, lower] : upstream::kProxyVariables) {
    std::optional<upstream::ChosenVariable> proxy =
        upstream::chooseVariable(environment, upper, lower);
    if (proxy && !upstream::parseProxyAddress(proxy->value)) {
      return reject(proxy->name, withoutPassword(proxy->value),
                    "want [http://][user[:password]@]host[:port], the port 1-65535 (only http "
                    "proxies are spoken to)");
    }
  }
  if (auto limit = get("CONSERVATION_UPSTREAM_BODY_LIMIT")) {
    // Species texts are kept with 32-bit offsets, which a gibibyte of answer cannot overflow.
    std::size_t bytes = 0;
    if (!parseDecimal(*limit, bytes) || bytes == 0 || bytes > kMostUpstreamBodyLimit) {
      return reject("CONSERVATION_UPSTREAM_BODY_LIMIT", *limit,
                    "want a number of bytes from 1 to 1073741824");
    }
    settings.upstreamBodyLimit = bytes;
  }
  if (auto address = get("CONSERVATION_METRICS_ADDR")) {
    if (!validListenAddress(*address)) {
      return reject("CONSERVATION_METRICS_ADDR", *address,
                    "want host:port, :port or [ipv6]:port with an IP address");
    }
    settings.metricsAddress = *address;
  }
  struct Seconds {
    const char* name;
    std::chrono::seconds* target;
    unsigned most;
    const char* want;
  };
  const Seconds durations[] = {
      {"CONSERVATION_SHUTDOWN_GRACE_SECONDS", &settings.shutdownGrace, 3600,
       "want a whole number of seconds from 0 to 3600"},
      {"CONSERVATION_HEADER_TIMEOUT_SECONDS", &settings.headerTimeout, 86400,
       "want a whole number of seconds from 0 (no limit) to 86400"},
      {"CONSERVATION_KEEPALIVE_TIMEOUT_SECONDS", &settings.keepAliveTimeout, 86400,
       "want a whole number of seconds from 0 (no limit) to 86400"},
      {"CONSERVATION_BODY_TIMEOUT_SECONDS", &settings.bodyTimeout, 86400,
       "want a whole number of seconds from 0 (no limit) to 86400"},
      {"CONSERVATION_SEND_TIMEOUT_SECONDS", &settings.sendTimeout, 86400,
       "want a whole number of seconds from 0 (no limit) to 86400"},
      {"CONSERVATION_CACHE_TTL_SECONDS", &settings.cacheTtl, kMostCacheTtlSeconds,
       "want a whole number of seconds from 0 (no cache) to 31536000"},
      {"CONSERVATION_CACHE_STALE_IF_ERROR_SECONDS", &settings.cacheStaleIfError,
       kMostCacheTtlSeconds, "want a whole number of seconds from 0 (never) to 31536000"},
      {"CONSERVATION_CACHE_REFRESH_AHEAD_SECONDS", &settings.cacheRefreshAhead,
       kMostCacheTtlSeconds, "want a whole number of seconds from 0 (never) to 31536000"},
      {"CONSERVATION_UPSTREAM_TIMEOUT_SECONDS", &settings.upstreamTimeout,
       kMostUpstreamTimeoutSeconds, "want a whole number of seconds from 0 (no limit) to 3600"},
  };
  for (const Seconds& d : durations) {
    if (auto text = get(d.name)) {
      unsigned seconds = 0;
      if (!parseDecimal(*text, seconds) || seconds > d.most) return reject(d.name, *text, d.want);
      *d.target = std::chrono::seconds(seconds);
    }
  }
  if (auto loops = get("CONSERVATION_EVENT_LOOPS")) {
    // Each loop holds a few descriptors and its own upstream connections: a bound well past any
    // machine's CPUs keeps a typo from taking them all.
    unsigned count = 0;
    if (!parseDecimal(*loops, count) || count == 0 || count > kMostEventLoops) {
      return reject("CONSERVATION_EVENT_LOOPS", *loops,
                    "want a whole number of event loops from 1 to 1024");
    }
    settings.eventLoops = count;
  }
  // Whether the file can be opened is found when it is opened, at start.
  settings.accessLog = get("CONSERVATION_ACCESS_LOG");
  if (auto forward = get("CONSERVATION_FORWARD_REQUEST_ID")) {
    if (*forward != "0" && *forward != "1") {
      return reject("CONSERVATION_FORWARD_REQUEST_ID", *forward, "want 1 (on) or 0 (off)");
    }
    settings.forwardRequestId = *forward == "1";
  }
  if (auto cap = get("CONSERVATION_MAX_CONNECTIONS")) {
    std::size_t connections = 0;
    if (!parseDecimal(*cap, connections) || connections == 0 || connections > kMostConnections) {
      return reject("CONSERVATION_MAX_CONNECTIONS", *cap,
                    "want a number of connections from 1 to 1073741824");
    }
    settings.maxConnections = connections;
  }
  if (auto bytes = get("CONSERVATION_CACHE_BYTES")) {
    std::size_t most = 0;
    if (!parseDecimal(*bytes, most) || most < kLeastCacheBytes || most > kMostCacheBytes) {
      return reject("CONSERVATION_CACHE_BYTES", *bytes,
                    "want a number of bytes from 65536 to 68719476736");
    }
    settings.cacheBytes = most;
  }
  return settings;
}

std::size_t defaultMaxConnections(std::uint64_t descriptorLimit, std::size_t loops, bool metrics) {
  if (descriptorLimit == 0) return 0;
  const std::uint64_t own = 16 + 6 * std::uint64_t{loops} + (metrics ? 20 : 0);
  if (descriptorLimit <= own) return 1;
  const std::uint64_t rest = descriptorLimit - own;
  return static_cast<std::size_t>(rest - rest / 4);
}

http::Timeouts metricsTimeouts(const http::Timeouts& clients) {
  auto shortened = [](std::chrono::seconds limit) {
    return limit.count() == 0 ? kMetricsWaitLimit : std::min(limit, kMetricsWaitLimit);
  };
  http::Timeouts metrics = clients;
  metrics.header = shortened(clients.header);
  metrics.keepAlive = shortened(clients.keepAlive);
  return metrics;
}

}  // namespace conservation
