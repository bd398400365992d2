#include "upstream/pool.hpp"

#include <stdexcept>

namespace upstream {
namespace {

thread_local Pool* currentPool = nullptr;

}  // namespace

Pool::Pool(boost::asio::io_context& io) : io_(io) {
  if (currentPool != nullptr) throw std::logic_error("upstream: a Pool already runs here");
  currentPool = this;
}

Pool::~Pool() {
  if (currentPool == this) currentPool = nullptr;
}

Pool* Pool::current() {
  return currentPool;
}

std::optional<boost::asio::ip::tcp::socket> Pool::take(std::string_view origin) {
  for (Origin& o : origins_) {
    if (o.name != origin) continue;
    const Clock::time_point oldest = Clock::now() - kIdleLimit;
    // Kept in the order given back, so everything before the first recent one is too old.
    std::size_t stale = 0;
    while (stale < o.idle.size() && o.idle[stale].since < oldest) ++stale;
    o.idle.erase(o.idle.begin(), o.idle.begin() + static_cast<std::ptrdiff_t>(stale));
    if (o.idle.empty()) return std::nullopt;
    boost::asio::ip::tcp::socket socket = std::move(o.idle.back().socket);
    o.idle.pop_back();
    return socket;
  }
  return std::nullopt;
}

void Pool::give(std::string_view origin, boost::asio::ip::tcp::socket socket) {
  Origin* found = nullptr;
  for (Origin& o : origins_) {
    if (o.name == origin) found = &o;
  }
  if (found == nullptr) found = &origins_.emplace_back(Origin{std::string(origin), {}});
  if (found->idle.size() >= kIdlePerOrigin) return;  // closed as it goes out of scope
  found->idle.push_back(Idle{std::move(socket), Clock::now()});
}

std::size_t Pool::idleConnections() const {
  std::size_t n = 0;
  for (const Origin& o : origins_) n += o.idle.size();
  return n;
}

}  // namespace upstream
