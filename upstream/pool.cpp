#include "upstream/pool.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace upstream {

bool hasUnreadInput(Connection& connection) {
  if (connection.bufferedInput()) return true;
  char byte = 0;
  const ssize_t n = ::recv(connection.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n >= 0) return true;  // a byte, or the peer's close
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

std::optional<Connection> Pool::take(std::string_view key) {
  for (Kept& kept : routes_) {
    if (kept.key != key) continue;
    const Clock::time_point oldest = Clock::now() - kIdleLimit;
    // Kept in the order given back, so everything before the first recent one is too old.
    std::size_t stale = 0;
    while (stale < kept.idle.size() && kept.idle[stale].since < oldest) ++stale;
    kept.idle.erase(kept.idle.begin(), kept.idle.begin() + static_cast<std::ptrdiff_t>(stale));
    while (!kept.idle.empty()) {
      Connection connection = std::move(kept.idle.back().connection);
      kept.idle.pop_back();
      if (!hasUnreadInput(connection)) return connection;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

void Pool::give(std::string_view key, Connection connection) {
  Kept* found = nullptr;
  for (Kept& kept : routes_) {
    if (kept.key == key) found = &kept;
  }
  if (found == nullptr) found = &routes_.emplace_back(Kept{std::string(key), {}});
  if (found->idle.size() >= kIdlePerRoute) return;  // closed as it goes out of scope
  connection.park();
  found->idle.push_back(Idle{std::move(connection), Clock::now()});
}

std::size_t Pool::idleConnections() const {
  std::size_t n = 0;
  for (const Kept& kept : routes_) n += kept.idle.size();
  return n;
}

}  // namespace upstream
