#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "upstream/proxy_settings.hpp"
#include "upstream/tls_stream.hpp"

namespace upstream {

struct ClientOptions {
  // The roots TLS connections trust, shared by every loop's client; null: the system's roots
  // only, in a context of this client's own.
  std::shared_ptr<const TlsContext> tls{};
  // How long a TLS handshake may take once TCP (and a proxy's tunnel) is up.
  std::chrono::milliseconds tlsHandshakeTimeout{10'000};
  // How long one request may take, its redirects and the whole body included; zero: no limit.
  // Past it the request fails with the cause "no complete answer within <limit>".
  std::chrono::milliseconds requestTimeout{0};
  // The most bytes of body one answer may bring, as the caller's sink bounds its decoded body:
  // every byte read of one answer, framing included, is bounded by this and the header block's
  // bound together. Past it the body ends as at a read error.
  std::size_t bodyLimit = std::size_t{16} << 20;
  // The proxies to use (read from the environment at start, ProxySettings::fromEnvironment);
  // none by default: every request goes directly.
  ProxySettings proxies{};
  // Count requests, outcomes, durations and new connections (see ClientStats).
  bool keepStats = false;
};

}  // namespace upstream
