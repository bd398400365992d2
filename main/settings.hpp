#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "http/timeouts.hpp"

namespace conservation {

inline constexpr std::size_t kDefaultCacheBytes = std::size_t{64} << 20;
inline constexpr std::size_t kLeastCacheBytes = std::size_t{64} << 10;
inline constexpr std::size_t kMostCacheBytes = std::size_t{64} << 30;
inline constexpr unsigned kMostCacheTtlSeconds = 31'536'000;  // a year
inline constexpr unsigned kMostUpstreamTimeoutSeconds = 3600;

// What the environment may change about a run. Unset variables keep the defaults: port 8080,
// the upstream base addresses the program was built with, no metrics listener.
struct Settings {
  std::string port = "8080";                  // PORT: decimal, 1-65535
  std::string gbifUrl;                        // CONSERVATION_GBIF_URL
  std::string restCountriesUrl;               // CONSERVATION_RESTCOUNTRIES_URL
  std::string caBundle;                       // CONSERVATION_CA_BUNDLE: extra trusted CAs (PEM)
  std::size_t upstreamBodyLimit = 0;          // CONSERVATION_UPSTREAM_BODY_LIMIT: bytes
  std::optional<std::string> metricsAddress;  // CONSERVATION_METRICS_ADDR: host:port
  std::chrono::seconds shutdownGrace{20};     // CONSERVATION_SHUTDOWN_GRACE_SECONDS
  unsigned eventLoops = 0;  // CONSERVATION_EVENT_LOOPS: 1-1024; 0 follows the usable CPUs
  // CONSERVATION_MAX_CONNECTIONS: client connections open at once; unset, see
  // defaultMaxConnections.
  std::optional<std::size_t> maxConnections;
  // How long a client may keep a connection waiting (0: no limit), 0-86400 seconds each:
  std::chrono::seconds headerTimeout{60};     // CONSERVATION_HEADER_TIMEOUT_SECONDS
  std::chrono::seconds keepAliveTimeout{75};  // CONSERVATION_KEEPALIVE_TIMEOUT_SECONDS
  std::chrono::seconds bodyTimeout{60};       // CONSERVATION_BODY_TIMEOUT_SECONDS
  std::chrono::seconds sendTimeout{60};       // CONSERVATION_SEND_TIMEOUT_SECONDS
  // CONSERVATION_ACCESS_LOG: "stderr" or the path of a file to append to; unset, no access log.
  std::optional<std::string> accessLog;
  bool forwardRequestId = false;  // CONSERVATION_FORWARD_REQUEST_ID: 1 (on) or 0
  // Upstream answers kept and shared, and the time limit of an upstream request.
  std::chrono::seconds cacheTtl{0};             // CONSERVATION_CACHE_TTL_SECONDS: 0 is no cache
  std::size_t cacheBytes = kDefaultCacheBytes;  // CONSERVATION_CACHE_BYTES
  // How long past its TTL a kept answer may stand in for a failed request, and how long before
  // it a hit has it refreshed in the background; 0 is never.
  std::chrono::seconds cacheStaleIfError{0};  // CONSERVATION_CACHE_STALE_IF_ERROR_SECONDS
  std::chrono::seconds cacheRefreshAhead{0};  // CONSERVATION_CACHE_REFRESH_AHEAD_SECONDS
  std::chrono::seconds upstreamTimeout{0};    // CONSERVATION_UPSTREAM_TIMEOUT_SECONDS: 0, none
};

// The build's defaults for the settings that have them.
struct SettingDefaults {
  std::string gbifUrl;
  std::string restCountriesUrl;
  std::string caBundle;
  std::size_t upstreamBodyLimit = 0;
};

inline constexpr std::size_t kMostUpstreamBodyLimit = std::size_t{1} << 30;
inline constexpr unsigned kMostEventLoops = 1024;
inline constexpr std::size_t kMostConnections = std::size_t{1} << 30;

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

using Environment = std::function<const char*(const char* name)>;

// Reads the settings; a malformed value gives nullopt and the reason in `problem`, for the
// fatal line. An empty variable counts as unset. The proxy variables the upstream client reads
// for itself (upstream/proxy_settings.hpp) are checked here too.
std::optional<Settings> readSettings(const Environment& environment,
                                     const SettingDefaults& defaults, std::string& problem);

}  // namespace conservation
