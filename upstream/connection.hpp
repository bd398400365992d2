#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "upstream/stats.hpp"

namespace upstream {

// How a request reaches its origin: directly, or through an http proxy (absolute-form requests
// for http origins, a CONNECT tunnel for https ones).
struct Route {
  bool tls = false;  // the origin is https
  std::string host;  // the origin's host, an IPv6 literal without brackets
  unsigned short port = 0;
  std::string proxyHost;  // empty: direct
  unsigned short proxyPort = 0;
  std::string proxyAuthorization;  // "Basic ..." for user:password in the proxy's address
  // The key of the keep-alive pool: routes with equal keys may share a connection.
  std::string key() const;
};

// One connection to an origin. Plain TCP only in this build.
class Connection {
 public:
  using executor_type = boost::asio::any_io_executor;
  explicit Connection(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  executor_type get_executor() { return socket_.get_executor(); }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  bool tls() const { return false; }

 private:
  boost::asio::ip::tcp::socket socket_;
};

// Process-wide TLS settings.
class TlsContext {
 public:
  explicit TlsContext(const std::string& extraCaFile = {}) : extraCaFile_(extraCaFile) {}

 private:
  std::string extraCaFile_;
};

struct Connected {
  std::optional<Connection> connection;
  std::string cause;
  Outcome kind = Outcome::other;
};

struct ConnectLimits {
  std::chrono::milliseconds connect{30'000};
  std::chrono::milliseconds tlsHandshake{10'000};
};

boost::asio::awaitable<Connected> connect(const Route& route, const TlsContext& tls,
                                          ConnectLimits limits);

}  // namespace upstream
