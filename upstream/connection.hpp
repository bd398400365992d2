#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>

#include "upstream/stats.hpp"

namespace upstream {

// How a request reaches its origin: directly, or through an http proxy (absolute-form requests
// for http origins, a CONNECT tunnel for https ones).
struct Route {
  bool tls = false;    // the origin is https
  std::string host{};  // the origin's host, an IPv6 literal without brackets
  unsigned short port = 0;
  std::string proxyHost{};  // empty: direct
  unsigned short proxyPort = 0;
  // The Proxy-Authorization value ("Basic ...") for user:password in the proxy's address, else
  // empty.
  std::string proxyAuthorization{};

  bool viaProxy() const { return !proxyHost.empty(); }
  // Through a proxy to an https origin: the connection is a CONNECT tunnel.
  bool tunnel() const { return tls && viaProxy(); }
  // Through a proxy to an http origin: requests go to the proxy in absolute form.
  bool absoluteForm() const { return !tls && viaProxy(); }
  // The key of the keep-alive pool: routes with equal keys may share a connection.
  std::string key() const;
};

// One connection to an origin: a TCP socket, or a TLS stream over one. An AsyncReadStream and
// AsyncWriteStream, so Beast's http::async_read/async_write and Asio's async_read/async_write
// work on it. Small: the TLS stream's state lives only in connections that use TLS.
class Connection {
 public:
  using executor_type = boost::asio::any_io_executor;
  using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

  explicit Connection(boost::asio::ip::tcp::socket socket) : stream_(std::move(socket)) {}
  explicit Connection(TlsStream stream) : stream_(std::make_unique<TlsStream>(std::move(stream))) {}

  executor_type get_executor() { return socket().get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          std::visit([&](auto& stream) { at(stream).async_read_some(b, std::move(handler)); },
                     stream_);
        },
        token, buffers);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          std::visit([&](auto& stream) { at(stream).async_write_some(b, std::move(handler)); },
                     stream_);
        },
        token, buffers);
  }

  // The TCP socket beneath (cancel, close, readiness waits).
  boost::asio::ip::tcp::socket& socket() {
    if (auto* tls = std::get_if<std::unique_ptr<TlsStream>>(&stream_)) return (*tls)->next_layer();
    return std::get<boost::asio::ip::tcp::socket>(stream_);
  }
  bool tls() const { return std::holds_alternative<std::unique_ptr<TlsStream>>(stream_); }
  // Bytes the TLS layer has taken from the socket and not handed over (records read ahead,
  // decrypted data not read yet); always false for a plain connection. A look at the socket
  // alone misses them (see hasUnreadInput).
  bool bufferedInput();

 private:
  static boost::asio::ip::tcp::socket& at(boost::asio::ip::tcp::socket& socket) { return socket; }
  static TlsStream& at(std::unique_ptr<TlsStream>& stream) { return *stream; }

  // The TLS stream on the heap: a plain connection, and every frame that moves one, stays the
  // size of a socket (a TLS stream's state is some 440 bytes).
  std::variant<boost::asio::ip::tcp::socket, std::unique_ptr<TlsStream>> stream_;
};

// Process-wide TLS settings: the system's roots plus an optional extra PEM file of trusted
// certificates. Made once at start and shared read-only by every loop. The constructor throws
// std::runtime_error, with what is wrong with the file (upstream/trusted_cas.hpp), when the
// extra file cannot be loaded, or when the default roots cannot be set.
class TlsContext {
 public:
  explicit TlsContext(const std::string& extraCaFile = {});
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // Const for its users: streams take the context by reference but only read it.
  boost::asio::ssl::context& context() const { return context_; }

 private:
  mutable boost::asio::ssl::context context_;
};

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
// https origins does the TLS handshake (SNI; the peer's chain and host name verified).
// Cancellable through the awaiting coroutine's cancellation slot: the cause is then
// kCancelledCause and the kind Outcome::cancelled.
boost::asio::awaitable<Connected> connect(const Route& route, const TlsContext& tls,
                                          ConnectLimits limits = {});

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
