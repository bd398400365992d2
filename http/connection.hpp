#pragma once

#include <functional>

#include <boost/asio/ip/tcp.hpp>

#include "http/loop.hpp"
#include "http/router.hpp"

namespace http {

// Serves one client connection until it closes: requests are read, routed and answered one
// after another, pipelined ones included. While idle the connection holds a small read buffer.
// While an asynchronous handler waits, what the client sends is read on: pipelined
// requests are kept, and a client that closes its side or resets the connection has the
// handler's lookups cancelled; it gets no answer.
// Its requests and the connection itself count in the loop's statistics when `counted`.
// Served in a coroutine of its own on the loop; `ended` (if any) is called there once the
// connection has closed.
void startConnection(boost::asio::ip::tcp::socket socket, const Router& router, Loop& loop,
                     bool counted = true, std::function<void()> ended = {});

}  // namespace http
