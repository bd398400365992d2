#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "tests/support/server_state.hpp"

namespace mock {

// Serves the requests of one accepted connection, plain or after a TLS handshake, until the
// client closes it or a fault ends it.
boost::asio::awaitable<void> servePlain(boost::asio::ip::tcp::socket socket, ServerState& state);
boost::asio::awaitable<void> serveTls(boost::asio::ip::tcp::socket socket,
                                      boost::asio::ssl::context& tls, ServerState& state);

}  // namespace mock
