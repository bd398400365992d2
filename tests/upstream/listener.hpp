#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace upstream_test {

using SharedSocket = std::shared_ptr<boost::asio::ip::tcp::socket>;

// A loopback listener that serves each connection it accepts with `serve(socket)`, a coroutine
// of its own.
class Listener {
 public:
  template <class Serve>
  Listener(boost::asio::io_context& io, Serve serve)
      : acceptor_(io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    boost::asio::co_spawn(io, acceptEach(acceptor_, std::move(serve)), boost::asio::detached);
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  template <class Serve>
  static boost::asio::awaitable<void> acceptEach(boost::asio::ip::tcp::acceptor& acceptor,
                                                 Serve serve) {
    for (;;) {
      auto [ec, socket] =
          co_await acceptor.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;  // the listener is gone
      boost::asio::co_spawn(
          acceptor.get_executor(),
          serve(std::make_shared<boost::asio::ip::tcp::socket>(std::move(socket))),
          boost::asio::detached);
    }
  }

  boost::asio::ip::tcp::acceptor acceptor_;
};

// Bytes as a peer writes them raw, the fields of a TLS record say.
inline std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

}  // namespace upstream_test
