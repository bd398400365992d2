#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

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
  // Upstream answers kept and shared, and the time limit of an upstream request.
  std::chrono::seconds cacheTtl{0};             // CONSERVATION_CACHE_TTL_SECONDS: 0 is no cache
  std::size_t cacheBytes = kDefaultCacheBytes;  // CONSERVATION_CACHE_BYTES
  std::chrono::seconds upstreamTimeout{0};      // CONSERVATION_UPSTREAM_TIMEOUT_SECONDS: 0, none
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

using Environment = std::function<const char*(const char* name)>;

// Reads the settings; a malformed value gives nullopt and the reason in `problem`, for the
// fatal line. An empty variable counts as unset. The proxy variables the upstream client reads
// for itself (client/proxy_settings.hpp) are checked here too.
std::optional<Settings> readSettings(const Environment& environment,
                                     const SettingDefaults& defaults, std::string& problem);

}  // namespace conservation
