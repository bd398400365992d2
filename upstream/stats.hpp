#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "metrics/primitives.hpp"

namespace upstream {

// How an upstream request ended: the class of its answer's status, or the kind of failure.
enum class Outcome : std::size_t {
  status1xx,
  status2xx,
  status3xx,
  status4xx,
  status5xx,
  connect,        // name resolution or connection set-up
  tls,            // the TLS handshake or the certificate
  redirectLimit,  // a tenth redirect in a row
  read,           // the answer was malformed, cut short or over the size bound
  cancelled,      // the service's client left
  timeout,        // no complete answer within the request's time limit
  other,
};
inline constexpr std::array<std::string_view, 12> kOutcomeNames = {
    "1xx",  "2xx",       "3xx",     "4xx",  "5xx", "connect", "tls", "redirect_limit",
    "read", "cancelled", "timeout", "other"};

// The outcome of an answer with that status: its class, or "other" outside 100-599.
inline Outcome statusOutcome(long status) {
  if (status < 100 || status > 599) return Outcome::other;
  return static_cast<Outcome>(static_cast<std::size_t>(Outcome::status1xx) +
                              static_cast<std::size_t>(status / 100 - 1));
}

// Requests are tagged with a small number naming the service they go to: the service has two
// upstreams (GBIF and REST Countries).
inline constexpr std::size_t kServices = 2;

// What one event loop's client counts, when the service keeps metrics.
struct ClientStats {
  std::array<std::array<metrics::Counter, kOutcomeNames.size()>, kServices> requests{};
  std::array<metrics::Histogram, kServices> durations{};
  std::array<metrics::Counter, kServices> connectionsOpened{};
};

}  // namespace upstream
