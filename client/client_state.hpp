#pragma once

#include <memory>

#include "client/easy_pool.hpp"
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
  // Kept for reuse, and gone before the multi handle their connections live in.
  EasyPool easies;
  DecoderPool decoders;
};

}  // namespace client
