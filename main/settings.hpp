#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace conservation {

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
