#include "upstream/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace upstream {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string Route::key() const {
  return (tls ? "https://" : "http://") + host + ":" + std::to_string(port) + " " + proxyHost +
         ":" + std::to_string(proxyPort);
}

asio::awaitable<Connected> connect(const Route& route, const TlsContext&, ConnectLimits) {
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  Connected result;
  if (route.tls) {
    result.cause = "TLS is not built in";
    result.kind = Outcome::tls;
    co_return result;
  }
  const std::string& host = route.proxyHost.empty() ? route.host : route.proxyHost;
  const unsigned short port = route.proxyHost.empty() ? route.port : route.proxyPort;
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolved, endpoints] =
      co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
  if (resolved) {
    result.cause = "Could not resolve host: " + host;
    result.kind = Outcome::connect;
    co_return result;
  }
  tcp::socket socket(executor);
  auto [ec, at] = co_await asio::async_connect(socket, endpoints, use_tuple);
  if (ec) {
    result.cause =
        "Failed to connect to " + host + " port " + std::to_string(port) + ": " + ec.message();
    result.kind = Outcome::connect;
    co_return result;
  }
  socket.set_option(tcp::no_delay(true), ec);
  result.connection.emplace(std::move(socket));
  co_return result;
}

}  // namespace upstream
