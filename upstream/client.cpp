#include "upstream/client.hpp"

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "cpus/affinity.hpp"
#include "upstream/client_state.hpp"

namespace upstream {
namespace {

std::mutex statsMutex;
std::vector<const ClientStats*>& statsRegistry() {
  static auto* all = new std::vector<const ClientStats*>();
  return *all;
}

}  // namespace

// Starts the loop's resolver thread (Asio makes one per io_context, at its first resolve) on
// the process's CPUs rather than the loop's one: a thread inherits the CPUs of the thread that
// starts it, and a resolver kept to its loop's CPU would compete with the loop.
void ClientState::startResolver() {
  if (resolverStarted) return;
  resolverStarted = true;
  cpus::startOnProcessCpus([this] {
    using boost::asio::ip::tcp;
    auto resolver = std::make_shared<tcp::resolver>(io);
    resolver->async_resolve("127.0.0.1", "0",
                            tcp::resolver::numeric_host | tcp::resolver::numeric_service,
                            [resolver](auto&&...) {});
  });
}

Client::Client(boost::asio::io_context& io, ClientOptions options) {
  state_ = std::make_shared<ClientState>(io);
  state_->tls = options.tls ? options.tls : std::make_shared<const TlsContext>(std::string());
  if (options.keepStats) {
    state_->stats = std::make_unique<ClientStats>();
    std::lock_guard lock(statsMutex);
    statsRegistry().push_back(state_->stats.get());
  }
  state_->options = std::move(options);
}

Client::~Client() {
  if (state_->stats) {
    std::lock_guard lock(statsMutex);
    std::erase(statsRegistry(), state_->stats.get());
  }
}

std::vector<const ClientStats*> Client::allStats() {
  std::lock_guard lock(statsMutex);
  return statsRegistry();
}

std::size_t Client::idleConnections() const {
  return state_->pool.idleConnections();
}

}  // namespace upstream
