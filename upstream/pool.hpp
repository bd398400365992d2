#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "upstream/connection.hpp"

namespace upstream {

// Whether bytes wait to be read on a connection that should have none (one between requests):
// in its TLS layer (Connection::bufferedInput), or on its socket, looked at without waiting. An
// end of the stream or an error on the socket counts too. Such bytes belong to no request: a
// stray or repeated answer, the late tail of the last one.
bool hasUnreadInput(Connection& connection);

// The keep-alive connections of one event loop, by route (Route::key): a connection whose
// answer was read to its end, with nothing after it, waits here for the next request of its
// route. Used only on the loop's thread.
class Pool {
 public:
  using Clock = std::chrono::steady_clock;
  // An idle connection older than this is closed, not reused, when its route is next asked for.
  static constexpr std::chrono::seconds kIdleLimit{90};
  // Idle connections kept per route; one given back past this is closed.
  static constexpr std::size_t kIdlePerRoute = 100;

  // The connection of that route given back last, if one is kept and not too old. One that
  // became readable while it was kept (hasUnreadInput) is closed instead, and the next tried.
  std::optional<Connection> take(std::string_view key);
  // Keeps a connection whose last answer was read to its end, for the next request.
  void give(std::string_view key, Connection connection);

  std::size_t idleConnections() const;

 private:
  struct Idle {
    Connection connection;
    Clock::time_point since;
  };
  struct Kept {
    std::string key;
    std::vector<Idle> idle;  // the most recently given back last
  };
  std::vector<Kept> routes_;  // the service talks to one or two
};

}  // namespace upstream
