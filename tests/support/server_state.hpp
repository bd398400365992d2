#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "tests/support/routes.hpp"

namespace mock {

// What the mock's connections share. The routes are used on the mock's thread only; the
// counters and the target log are read from others.
struct ServerState {
  ServerState(const std::string& fixturesDir, std::chrono::milliseconds delayBeforeAnswers)
      : routes(fixturesDir), delay(delayBeforeAnswers) {}

  void record(std::string_view target, bool asProxy, std::string_view requestId) {
    ++requests;
    if (asProxy) ++proxied;
    std::lock_guard lock(mutex);
    targets.emplace_back(target);
    requestIds.emplace_back(requestId);
  }
  void recordHead(std::string head) {
    std::lock_guard lock(mutex);
    heads.push_back(std::move(head));
  }

  Routes routes;
  std::chrono::milliseconds delay;
  // The TLS listener's context, which CONNECT tunnels serve too; null without TLS.
  boost::asio::ssl::context* tls = nullptr;
  std::atomic<std::uint64_t> plainConnections{0};
  std::atomic<std::uint64_t> tlsConnections{0};
  std::atomic<std::uint64_t> tlsResumed{0};  // TLS handshakes that resumed a session
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> proxied{0};
  std::atomic<std::int64_t> open{0};  // connections not yet closed
  std::atomic<std::uint64_t> tunnels{0};
  std::mutex mutex;
  std::vector<std::string> targets;
  std::vector<std::string> requestIds;  // beside targets: each one's X-Request-Id, or ""
  std::vector<std::string> heads;       // every request's head, CONNECT requests included
};

}  // namespace mock
