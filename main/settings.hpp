#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/timeouts.hpp"
#include "upstream/proxy_settings.hpp"

namespace upstream {
class TlsContext;
}

namespace conservation {

// What the environment may change about a run, as readSettings leaves it: every member holds
// the value of its setting (kSettings in settings.cpp), its default where it was unset. The
// optional ones are unset by default.
struct Settings {
  std::size_t port = 0;                       // PORT
  std::string gbifUrl;                        // CONSERVATION_GBIF_URL
  std::string restCountriesUrl;               // CONSERVATION_RESTCOUNTRIES_URL
  std::string caBundle;                       // CONSERVATION_CA_BUNDLE: empty, none
  std::size_t upstreamBodyLimit = 0;          // CONSERVATION_UPSTREAM_BODY_LIMIT: bytes
  std::optional<std::string> metricsAddress;  // CONSERVATION_METRICS_ADDR
  // CONSERVATION_MAX_CONNECTIONS; unset, see defaultMaxConnections.
  std::optional<std::size_t> maxConnections;
  std::chrono::seconds shutdownGrace{};  // CONSERVATION_SHUTDOWN_GRACE_SECONDS
  // How long a client may keep a connection waiting (0: no limit):
  std::chrono::seconds headerTimeout{};     // CONSERVATION_HEADER_TIMEOUT_SECONDS
  std::chrono::seconds keepAliveTimeout{};  // CONSERVATION_KEEPALIVE_TIMEOUT_SECONDS
  std::chrono::seconds bodyTimeout{};       // CONSERVATION_BODY_TIMEOUT_SECONDS
  std::chrono::seconds sendTimeout{};       // CONSERVATION_SEND_TIMEOUT_SECONDS
  // CONSERVATION_EVENT_LOOPS; unset, one per usable CPU.
  std::optional<std::size_t> eventLoops;
  // CONSERVATION_ACCESS_LOG: "stderr" or the path of a file to append to; unset, no access log.
  std::optional<std::string> accessLog;
  bool forwardRequestId = false;  // CONSERVATION_FORWARD_REQUEST_ID
  // Upstream answers kept and shared, and the time limit of an upstream request (0: none).
  std::chrono::seconds cacheTtl{};           // CONSERVATION_CACHE_TTL_SECONDS: 0 is no cache
  std::size_t cacheBytes = 0;                // CONSERVATION_CACHE_BYTES
  std::chrono::seconds cacheStaleIfError{};  // CONSERVATION_CACHE_STALE_IF_ERROR_SECONDS
  std::chrono::seconds cacheRefreshAhead{};  // CONSERVATION_CACHE_REFRESH_AHEAD_SECONDS
  std::chrono::seconds upstreamTimeout{};    // CONSERVATION_UPSTREAM_TIMEOUT_SECONDS
  // OPENSSL_CONF names an OpenSSL configuration for the service: the TLS key exchange groups
  // and TLS 1.3 cipher suites are that configuration's (or OpenSSL's defaults), not the
  // service's X25519 and AES-128-GCM first.
  bool groupsFromOpenSsl = false;
  // HTTP_PROXY, HTTPS_PROXY and NO_PROXY (or lower case), parsed: the proxies every loop's
  // upstream client keeps.
  upstream::ProxySettings proxies;
};

// What a setting's number counts, as the fatal line names it ("want a number of bytes from 1 to
// 1073741824") and as the help does ("1-1073741824 bytes").
struct Unit {
  std::string_view phrase;
  std::string_view plural;  // empty: the range says it all (a port)
};

// How a setting's text is read.
enum class Form {
  number,         // decimal digits, from `least` to `most` of `unit`
  flag,           // 1 (on) or 0 (off)
  baseAddress,    // an absolute http or https address ending in /
  listenAddress,  // http/listen_address.hpp
  caFile,         // a path; the file is read as the TLS context is made (makeTlsContext)
  text,           // any text
};

// The member of Settings that a setting sets.
using Field = std::variant<std::string Settings::*, std::optional<std::string> Settings::*,
                           std::size_t Settings::*, std::optional<std::size_t> Settings::*,
                           std::chrono::seconds Settings::*, bool Settings::*>;

// One setting: its variable, how it is read, its range, its default and its line of help.
struct Setting {
  const char* name;
  Form form;
  Field field;
  const Unit* unit = nullptr;  // a number's
  std::uint64_t least = 0;
  std::uint64_t most = 0;
  std::string_view zero = {};  // what 0 means, where it means something ("no limit")
  // The default, read as the environment's text would be; empty: unset, meaning `unset`.
  std::string_view byDefault = {};
  std::string_view unset = {};
  bool built = false;  // the build sets the default (cmake -D<name>=...)
  std::string_view help = {};
};

// Every setting, in the order they are read and shown.
std::span<const Setting> settingsTable();

using Environment = std::function<const char*(const char* name)>;

// Walks the table: each setting from the environment, or its default when the variable is
// unset or empty. A malformed value gives nullopt and the fatal line in `problem`
// (`PORT="80a": want a decimal port from 1 to 65535`). Then the proxy variables, parsed once
// into the proxies the upstream client keeps (upstream/proxy_settings.hpp): one that names no
// proxy the client can use is the fatal line too, a password in it masked.
std::optional<Settings> readSettings(const Environment& environment, std::string& problem);

// The TLS context of the upstream client: the system's roots and the settings' CA file, read
// once. Nothing, and the fatal line in `problem`, when the file cannot be loaded.
std::shared_ptr<const upstream::TlsContext> makeTlsContext(const Settings& settings,
                                                           std::string& problem);

// The warnings for the variables of `environment` ("NAME=value" entries, as environ has them)
// that look like settings (CONSERVATION_*) but are none: each is ignored, and a setting of a
// name close to it is suggested.
std::vector<std::string> unknownSettings(const char* const* environment);

// Each setting's value as its variable would write it ("60" for a minute), nothing when unset.
struct SettingValue {
  const char* name;
  std::optional<std::string> value;
};
std::vector<SettingValue> effectiveSettings(const Settings& settings);

// `conservation --help`: the command line and the table. `--check`'s listing: one NAME=value
// line for each setting, the value empty when unset, control characters escaped.
std::string helpText();
std::string checkText(const Settings& settings);

// The metrics listener's cap on its connections (a scraper needs one or two).
inline constexpr std::size_t kMetricsConnections = 16;
// The most a connection to the metrics listener may take over its request's header block, and
// wait idle between requests: a scraper sends its request at once, and gives up on an answer
// after 10 s (Prometheus's default), so a peer that holds connections idle must not make it
// wait for the clients' limits.
inline constexpr std::chrono::seconds kMetricsWaitLimit{5};

// The metrics listener's time limits: the clients' (`clients`), with the header and keep-alive
// limits at most kMetricsWaitLimit (a shorter one of the clients' is kept; 0, none, is not).
http::Timeouts metricsTimeouts(const http::Timeouts& clients);

// The cap on client connections by default: the descriptor limit less what the process keeps
// for itself (16, and 6 for each event loop: its poller, timer, wake-up and its upstream
// client's own pair; 20 more with the metrics listener, for its loop and its connections), and
// less a quarter of the rest, for upstream connections. At least 1; 0 (no cap) when
// `descriptorLimit` is 0, for no limit.
std::size_t defaultMaxConnections(std::uint64_t descriptorLimit, std::size_t loops, bool metrics);

}  // namespace conservation
