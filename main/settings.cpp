#include "main/settings.hpp"

#include <charconv>
#include <cstdio>

#include <curl/curl.h>
#include <strings.h>

#include <boost/asio/ip/address.hpp>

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

template <class Number>
bool parseDecimal(std::string_view text, Number& out) {
  if (text.empty() || text.front() == '+' || text.front() == '-') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool parsePort(std::string_view text) {
  unsigned value = 0;
  return parseDecimal(text, value) && value >= 1 && value <= 65535;
}

// An absolute http or https address with a host, ending in '/', with nothing after its path.
bool validBaseAddress(const std::string& value) {
  if (value.empty() || value.back() != '/') return false;
  CURLU* url = curl_url();
  bool ok = curl_url_set(url, CURLUPART_URL, value.c_str(), 0) == CURLUE_OK;
  char* part = nullptr;
  if (ok) {
    ok = curl_url_get(url, CURLUPART_SCHEME, &part, 0) == CURLUE_OK &&
         (::strcasecmp(part, "http") == 0 || ::strcasecmp(part, "https") == 0);
    curl_free(part);
    part = nullptr;
  }
  if (ok) {
    ok = curl_url_get(url, CURLUPART_HOST, &part, 0) == CURLUE_OK && *part != '\0';
    curl_free(part);
    part = nullptr;
  }
  for (CURLUPart absent : {CURLUPART_QUERY, CURLUPART_FRAGMENT, CURLUPART_USER}) {
    if (!ok) break;
    ok = curl_url_get(url, absent, &part, 0) != CURLUE_OK;
    curl_free(part);
    part = nullptr;
  }
  curl_url_cleanup(url);
  return ok;
}

// "host:port", ":port" or "[v6]:port", the host an IP literal.
bool validListenAddress(std::string_view value) {
  std::size_t colon = value.rfind(':');
  if (colon == std::string_view::npos || !parsePort(value.substr(colon + 1))) return false;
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
    if (!parsePort(*port)) return reject("PORT", *port, "want a decimal port from 1 to 65535");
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
  if (auto file = get("CONSERVATION_CA_BUNDLE")) {
    std::FILE* readable = std::fopen(file->c_str(), "r");
    if (readable == nullptr) return reject("CONSERVATION_CA_BUNDLE", *file, "cannot read the file");
    std::fclose(readable);
    settings.caBundle = *file;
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
  };
  for (const Seconds& d : durations) {
    if (auto text = get(d.name)) {
      unsigned seconds = 0;
      if (!parseDecimal(*text, seconds) || seconds > d.most) return reject(d.name, *text, d.want);
      *d.target = std::chrono::seconds(seconds);
    }
  }
  return settings;
}

}  // namespace conservation
