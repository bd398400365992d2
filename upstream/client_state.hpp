#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>

#include "upstream/address.hpp"
#include "upstream/gzip_decoder.hpp"
#include "upstream/options.hpp"
#include "upstream/pool.hpp"
#include "upstream/stats.hpp"

namespace upstream {

// What a Client's requests share. Each request holds it too, so that one whose coroutine is
// destroyed with the loop, after the Client, still finds it.
struct ClientState {
  explicit ClientState(boost::asio::io_context& context) : io(context) {}
  boost::asio::io_context& io;
  ClientOptions options;
  std::shared_ptr<const TlsContext> tls;
  std::unique_ptr<ClientStats> stats;  // with ClientOptions::keepStats
  // The routes' TLS sessions, for new connections to resume; they outlive the pool's
  // connections, which may still hand over a session.
  TlsSessions sessions;
  Pool pool;
  // Kept for reuse: a decoder's state is large, and allocated only when a body needs it.
  DecoderPool decoders;
  // The base addresses' hops, parsed once.
  OriginHops origins;
  // Before the first connection of the loop, which resolves its host: starts the loop's resolver
  // thread on the process's CPUs rather than on the loop's one.
  void startResolver();
  bool resolverStarted = false;
};

}  // namespace upstream
