#include "client/client.hpp"

#include <mutex>
#include <stdexcept>

#include "client/client_state.hpp"
#include "client/global_init.hpp"

namespace client {
namespace {

thread_local Client* currentClient = nullptr;

// Idle connections kept for reuse by one thread's client. libcurl has no per-host limit on
// idle connections alone (CURLMOPT_MAX_HOST_CONNECTIONS counts those in use too, and would
// queue requests past it), so none is set: the service talks to two hosts, and a host may keep
// up to as many idle connections as it had requests in flight at once, within this total.
constexpr long kMaxIdleConnections = 100;

std::mutex statsMutex;
std::vector<const ClientStats*>& statsRegistry() {
  static auto* all = new std::vector<const ClientStats*>();
  return *all;
}

}  // namespace

Client::Client(boost::asio::io_context& io, ClientOptions options) {
  if (currentClient != nullptr) throw std::logic_error("client: a Client already runs here");
  initGlobal();
  // This thread's multi handle, and with it the thread's connection pool: every transfer of
  // the thread runs on it, and its connections are reused across them.
  bool keepStats = options.keepStats;
  state_ = std::make_unique<ClientState>();
  state_->multi = std::make_shared<Multi>(io, kMaxIdleConnections);
  state_->options = std::move(options);
  state_->proxies = ProxySettings::fromEnvironment();
  if (keepStats) {
    state_->stats = std::make_unique<ClientStats>();
    std::lock_guard lock(statsMutex);
    statsRegistry().push_back(state_->stats.get());
  }
  currentClient = this;
}

Client::~Client() {
  if (currentClient == this) currentClient = nullptr;
  if (state_->stats) {
    std::lock_guard lock(statsMutex);
    std::erase(statsRegistry(), state_->stats.get());
  }
}

std::vector<const ClientStats*> Client::allStats() {
  std::lock_guard lock(statsMutex);
  return statsRegistry();
}

Client& Client::current() {
  if (currentClient == nullptr) throw std::logic_error("client: no Client on this thread");
  return *currentClient;
}

}  // namespace client
