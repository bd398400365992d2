#pragma once

#include <memory>

#include "client/gzip_decoder.hpp"
#include "client/multi.hpp"
#include "client/options.hpp"
#include "client/proxy_settings.hpp"
#include "client/stats.hpp"

namespace client {

// What a Client's transfers share.
struct ClientState {
  std::shared_ptr<Multi> multi;
  ClientOptions options;
  ProxySettings proxies;
  std::unique_ptr<ClientStats> stats;  // with ClientOptions::keepStats
  // Kept for reuse: a decoder's state is large, and allocated only when a body needs it.
  DecoderPool decoders;
};

}  // namespace client
