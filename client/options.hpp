#pragma once

#include <chrono>
#include <string>

namespace client {

struct ClientOptions {
  // A PEM file trusted in addition to the system's roots; empty: the system's roots only.
  std::string extraCaFile{};
  // How long a TLS handshake may take once TCP is connected.
  std::chrono::milliseconds tlsHandshakeTimeout{10'000};
  // How long one request may take, its redirects and the whole body included; zero: no limit.
  // Past it the request fails with the cause "no complete answer within <limit>".
  std::chrono::milliseconds requestTimeout{0};
  // libcurl's receive buffer per transfer. Small, since it is held by every request in flight
  // however long the upstream takes to answer; gzip decoding, not the buffer, limits the speed
  // of large answers (bench/client/README.md has the figures behind the choice).
  long receiveBufferSize = 2 * 1024;
  // Count requests, outcomes, durations and new connections (see ClientStats).
  bool keepStats = false;
};

}  // namespace client
