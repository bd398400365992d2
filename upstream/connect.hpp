#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "upstream/connection.hpp"
#include "upstream/route.hpp"
#include "upstream/stats.hpp"
#include "upstream/tls_stream.hpp"

namespace upstream {

struct Connected {
  std::optional<Connection> connection;  // set on success
  std::string cause;                     // on failure: what went wrong
  // On failure: connect (resolution, TCP connect, the proxy, the connect limit), tls (the
  // handshake, the certificate, the handshake's limit) or cancelled.
  Outcome kind = Outcome::other;
};

struct ConnectLimits {
  // Resolution and the TCP connect, over every resolved address in turn, and the proxy's
  // answer to CONNECT.
  std::chrono::milliseconds connect{30'000};
  // The TLS handshake, once TCP (and a tunnel) is up.
  std::chrono::milliseconds tlsHandshake{10'000};
};

// Resolves the route's first hop (the proxy, else the origin), connects to each resolved address
// in turn until one takes the connection, opens a CONNECT tunnel when the route says so, and for
// https origins does the TLS handshake (SNI; the peer's chain and host name verified), resuming
// the route's session in `sessions` when there is one. Cancellable through the awaiting coroutine's
// cancellation slot: the cause is then kCancelledCause and the kind Outcome::cancelled.
boost::asio::awaitable<Connected> connect(const Route& route, const TlsContext& tls,
                                          ConnectLimits limits = {},
                                          TlsSessions* sessions = nullptr);

// The steps of connect(), for tests.

// The order in which to try resolved addresses: the families alternate, starting with the
// family of the first address, each family in the order resolved. A host whose IPv6 addresses
// are unreachable then costs one failed attempt before an IPv4 address is tried, not one per
// IPv6 address.
std::vector<boost::asio::ip::tcp::endpoint> connectOrder(
    std::span<const boost::asio::ip::tcp::endpoint> resolved);

// Connects to each address in turn until one takes the connection. Each attempt but the last
// may take its share of the time left (the time left over the number of addresses left), the
// last all of it, so that an address that drops the connection attempt silently leaves time for
// the others. On failure the cause names `name` and `port`, as "Failed to connect to 127.0.0.1
// port 1: Connection refused", with the last address's reason.
boost::asio::awaitable<Connected> connectAny(std::span<const boost::asio::ip::tcp::endpoint> to,
                                             std::string_view name, unsigned short port,
                                             std::chrono::steady_clock::time_point deadline);

}  // namespace upstream
