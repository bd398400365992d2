#include "upstream/client.hpp"

#include <mutex>
#include <stdexcept>

#include "upstream/client_state.hpp"

namespace upstream {
namespace {

thread_local Client* currentClient = nullptr;

std::mutex statsMutex;
std::vector<const ClientStats*>& statsRegistry() {
  static auto* all = new std::vector<const ClientStats*>();
  return *all;
}

}  // namespace

Client::Client(boost::asio::io_context& io, ClientOptions options) {
  if (currentClient != nullptr) throw std::logic_error("upstream: a Client already runs here");
  state_ = std::make_shared<ClientState>(io);
  state_->proxies = options.proxies ? *options.proxies : ProxySettings::fromEnvironment();
  state_->tls = options.tls ? options.tls : std::make_shared<const TlsContext>(std::string());
  if (options.keepStats) {
    state_->stats = std::make_unique<ClientStats>();
    std::lock_guard lock(statsMutex);
    statsRegistry().push_back(state_->stats.get());
  }
  state_->options = std::move(options);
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
  if (currentClient == nullptr) throw std::logic_error("upstream: no Client on this thread");
  return *currentClient;
}

std::size_t Client::idleConnections() const {
  return state_->pool.idleConnections();
}

}  // namespace upstream
