#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include "metrics/primitives.hpp"

namespace http {

// What one event loop's server side counts, when the service keeps metrics.
class ServerStats {
 public:
  // Methods as counted: the registered ones by name, any other as "other".
  static constexpr std::array<std::string_view, 10> kMethods = {
      "GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "CONNECT", "TRACE", "other"};
  // Statuses the server answers; the last slot takes any other.
  // 408 is a request whose header block or body did not arrive in time; 499 a request whose
  // client left before its answer, as nginx counts it.
  static constexpr std::array<int, 10> kStatuses = {200, 301, 400, 404, 408, 431, 499, 501, 505, 0};

  // `routes` named routes; slot `routes` counts the requests no handler ran for.
  explicit ServerStats(std::size_t routes)
      : routes_(routes + 1),
        requests_(routes_ * kMethods.size() * kStatuses.size()),
        durations_(routes_) {}

  static std::size_t methodSlot(std::string_view method);
  static std::size_t statusSlot(int status);

  void countRequest(std::size_t route, std::size_t method, int status,
                    std::chrono::nanoseconds took) {
    requests_[(route * kMethods.size() + method) * kStatuses.size() + statusSlot(status)].add();
    durations_[route].observe(took);
  }
  std::uint64_t requests(std::size_t route, std::size_t method, std::size_t status) const {
    return requests_[(route * kMethods.size() + method) * kStatuses.size() + status].value();
  }
  const metrics::Histogram& durations(std::size_t route) const { return durations_[route]; }

  metrics::Gauge inProgress;
  metrics::Gauge connections;
  metrics::Counter accepted;

 private:
  std::size_t routes_;
  std::vector<metrics::Counter> requests_;
  std::vector<metrics::Histogram> durations_;
};

inline std::size_t ServerStats::methodSlot(std::string_view method) {
  for (std::size_t i = 0; i + 1 < kMethods.size(); ++i) {
    if (kMethods[i] == method) return i;
  }
  return kMethods.size() - 1;
}

inline std::size_t ServerStats::statusSlot(int status) {
  for (std::size_t i = 0; i + 1 < kStatuses.size(); ++i) {
    if (kStatuses[i] == status) return i;
  }
  return kStatuses.size() - 1;
}

}  // namespace http
