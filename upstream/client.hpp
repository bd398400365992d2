#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "upstream/options.hpp"
#include "upstream/stats.hpp"

namespace upstream {

struct ClientState;

// The upstream HTTP client of one event loop: its keep-alive connections, its gzip decoders and
// its statistics. Make one for each loop, before its first request, and hand it to the loop's
// every Get; destroy it after its last Get.
class Client {
 public:
  explicit Client(boost::asio::io_context& io, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The statistics of every client made with keepStats, for reading from any thread.
  static std::vector<const ClientStats*> allStats();

  // Connections kept for reuse, over all routes.
  std::size_t idleConnections() const;

 private:
  friend class Get;
  std::shared_ptr<ClientState> state_;
};

}  // namespace upstream
