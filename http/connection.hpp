#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/router.hpp"

namespace http {

// Serves one client connection until it closes: requests are read, routed and answered one
// after another, pipelined ones included. While idle the connection holds no read buffer.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket,
                                             const Router& router);

}  // namespace http
