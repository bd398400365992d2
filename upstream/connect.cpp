#include "upstream/connect.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "upstream/field_text.hpp"
#include "upstream/get_error.hpp"

namespace upstream {
namespace {

namespace asio = boost::asio;
namespace bh = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

using Clock = std::chrono::steady_clock;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Bounds the proxy's answer to CONNECT: a status line and a few fields.
constexpr std::uint32_t kConnectAnswerLimit = 16 * 1024;

// Runs a deferred operation against the timer: resolves once either has completed and the other
// has been cancelled and has completed too. The result starts with the order of completion (the
// timer first: the operation ran out of time), then the operation's values, then the timer's.
template <class Operation>
auto againstTimer(asio::steady_timer& timer, Operation operation) {
  return asio::experimental::make_parallel_group(std::move(operation),
                                                 timer.async_wait(asio::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

// The awaiting coroutine was cancelled through its cancellation slot.
asio::awaitable<bool> cancelled() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

Connected failure(std::string cause, Outcome kind) {
  return Connected{std::nullopt, std::move(cause), kind};
}

Connected cancellation() {
  return failure(std::string(kCancelledCause), Outcome::cancelled);
}

std::string milliseconds(std::chrono::milliseconds limit) {
  return std::to_string(limit.count()) + " ms";
}

bool isAddressLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// "localhost" and the names under it, which name this machine whatever the resolver's files
// say (RFC 6761).
bool isLocalhost(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  constexpr std::string_view kName = "localhost";
  return host.size() >= kName.size() &&
         sameIgnoringCase(host.substr(host.size() - kName.size()), kName) &&
         (host.size() == kName.size() || host[host.size() - kName.size() - 1] == '.');
}

// The addresses of `host`, looked up unless it is an address literal or a localhost name (the
// loopback addresses, IPv4 first).
asio::awaitable<std::vector<tcp::endpoint>> resolve(const std::string& host, unsigned short port,
                                                    error_code& ec) {
  std::vector<tcp::endpoint> addresses;
  asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) {
    addresses.emplace_back(literal, port);
    co_return addresses;
  }
  if (isLocalhost(host)) {
    ec = {};
    addresses.emplace_back(asio::ip::address_v4::loopback(), port);
    addresses.emplace_back(asio::ip::address_v6::loopback(), port);
    co_return addresses;
  }
  // A lookup runs to its end on the resolver's thread: it is not cut short by a cancellation
  // or the time limit, which are checked once it is done.
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [error, results] = co_await resolver.async_resolve(host, std::to_string(port),
                                                          tcp::resolver::numeric_service, kTuple);
  ec = error;
  for (const auto& entry : results) addresses.push_back(entry.endpoint());
  if (!ec && addresses.empty()) ec = asio::error::host_not_found;
  co_return addresses;
}

// Opens the tunnel to the route's origin over a connection to its proxy.
asio::awaitable<std::optional<Connected>> openTunnel(tcp::socket& socket, const Route& route,
                                                     Clock::time_point deadline,
                                                     std::chrono::milliseconds limit) {
  const std::string origin = hostAndPort(route.host, route.port);
  std::string request = "CONNECT " + origin + " HTTP/1.1\r\nHost: " + origin + "\r\n";
  if (!route.proxy->authorization.empty()) {
    request += "Proxy-Authorization: " + route.proxy->authorization + "\r\n";
  }
  request += "\r\n";

  asio::steady_timer timer(socket.get_executor(), deadline);
  auto [order, written, size, timerError] = co_await againstTimer(
      timer, asio::async_write(socket, asio::buffer(request), asio::deferred));
  (void)size;
  (void)timerError;
  if (co_await cancelled()) co_return cancellation();
  const std::string via = "CONNECT to " + origin + " through the proxy ";
  if (order[0] == 1) co_return failure(via + "took over " + milliseconds(limit), Outcome::connect);
  if (written) co_return failure(via + "failed: " + written.message(), Outcome::connect);

  boost::beast::flat_buffer buffer;
  bh::response_parser<bh::empty_body> parser;
  parser.header_limit(kConnectAnswerLimit);
  parser.skip(true);  // an answer to CONNECT has no body
  auto [readOrder, read, readSize, readTimerError] =
      co_await againstTimer(timer, bh::async_read_header(socket, buffer, parser, asio::deferred));
  (void)readSize;
  (void)readTimerError;
  if (co_await cancelled()) co_return cancellation();
  if (readOrder[0] == 1) {
    co_return failure(via + "got no answer within " + milliseconds(limit), Outcome::connect);
  }
  if (read == bh::error::end_of_stream || read == asio::error::eof) {
    co_return failure(via + "failed: the proxy closed the connection", Outcome::connect);
  }
  if (read) co_return failure(via + "failed: " + read.message(), Outcome::connect);
  unsigned status = parser.get().result_int();
  if (status / 100 != 2) {
    co_return failure("CONNECT tunnel failed, response " + std::to_string(status),
                      Outcome::connect);
  }
  // The proxy has nothing to say in the tunnel before the origin's TLS server does, and that
  // waits for our hello.
  if (buffer.size() != 0) {
    co_return failure(via + "failed: the proxy sent data after its answer", Outcome::connect);
  }
  co_return std::nullopt;
}

// Why the handshake failed, in words a user can act on.
std::string handshakeCause(const error_code& ec, SSL* ssl) {
  long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) {
    return std::string("SSL certificate problem: ") + X509_verify_cert_error_string(verified);
  }
  if (ec == asio::ssl::error::stream_truncated || ec == asio::error::eof) {
    return "TLS handshake failed: the server closed the connection";
  }
  return "TLS handshake failed: " + ec.message();
}

// Sets the name the server is asked for (SNI, for names only) and checked against.
bool expectHost(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (isAddressLiteral(host)) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

asio::awaitable<Connected> handshake(tcp::socket socket, const Route& route, const TlsContext& tls,
                                     TlsSessions* sessions, std::chrono::milliseconds limit) {
  TlsStream stream(std::move(socket), tls, sessions ? &sessions->slot(route.key()) : nullptr);
  if (!expectHost(stream.native_handle(), route.host)) {
    co_return failure("TLS set-up failed for the host " + route.host, Outcome::tls);
  }
  asio::steady_timer timer(stream.get_executor(), Clock::now() + limit);
  auto [order, shaken, timerError] =
      co_await againstTimer(timer, stream.async_handshake(asio::deferred));
  (void)timerError;
  if (co_await cancelled()) co_return cancellation();
  if (order[0] == 1) co_return failure("TLS handshake timeout", Outcome::tls);
  if (shaken) co_return failure(handshakeCause(shaken, stream.native_handle()), Outcome::tls);
  co_return Connected{Connection(std::move(stream)), {}, Outcome::other};
}

}  // namespace

std::vector<tcp::endpoint> connectOrder(std::span<const tcp::endpoint> resolved) {
  std::vector<tcp::endpoint> first, other;
  for (const tcp::endpoint& endpoint : resolved) {
    (endpoint.protocol() == resolved.front().protocol() ? first : other).push_back(endpoint);
  }
  std::vector<tcp::endpoint> order;
  order.reserve(resolved.size());
  for (std::size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
    if (i < first.size()) order.push_back(first[i]);
    if (i < other.size()) order.push_back(other[i]);
  }
  return order;
}

namespace {

// Runs `steps` with a cancellation reported in their result rather than thrown at their next
// wait, and puts the caller's choice back for its own waits afterwards.
asio::awaitable<Connected> reportingCancellation(asio::awaitable<Connected> steps) {
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  Connected connected = co_await std::move(steps);
  co_await asio::this_coro::throw_if_cancelled(throws);
  co_return connected;
}

// Takes its arguments by value: the frame holds them however the caller's copies live.
asio::awaitable<Connected> connectEach(std::vector<tcp::endpoint> to, std::string name,
                                       unsigned short port, Clock::time_point deadline) {
  const std::string failed =
      "Failed to connect to " + name + " port " + std::to_string(port) + ": ";
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  asio::steady_timer timer(executor);
  std::string reason = "no address to connect to";
  for (std::size_t i = 0; i < to.size(); ++i) {
    Clock::time_point now = Clock::now();
    if (now >= deadline) break;
    timer.expires_at(
        i + 1 == to.size() ? deadline : now + (deadline - now) / static_cast<long>(to.size() - i));
    error_code ec;
    socket.close(ec);
    socket.open(to[i].protocol(), ec);
    if (ec) {
      reason = ec.message();
      continue;
    }
    auto [order, connected, timerError] =
        co_await againstTimer(timer, socket.async_connect(to[i], asio::deferred));
    (void)timerError;
    if (co_await cancelled()) co_return cancellation();
    if (order[0] == 1) {
      reason = "Connection timed out";
      continue;
    }
    if (connected) {
      reason = connected.message();
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    co_return Connected{Connection(std::move(socket)), {}, Outcome::other};
  }
  if (Clock::now() >= deadline) reason = "no connection within the time limit";
  co_return failure(failed + reason, Outcome::connect);
}

asio::awaitable<Connected> connectRoute(Route route, const TlsContext& tls, ConnectLimits limits,
                                        TlsSessions* sessions) {
  if (co_await cancelled()) co_return cancellation();
  const Clock::time_point deadline = Clock::now() + limits.connect;
  const std::string& host = route.viaProxy() ? route.proxy->host : route.host;
  const unsigned short port = route.viaProxy() ? route.proxy->port : route.port;

  error_code resolved;
  std::vector<tcp::endpoint> addresses = co_await resolve(host, port, resolved);
  if (co_await cancelled()) co_return cancellation();
  if (resolved) {
    co_return failure(
        (route.viaProxy() ? "Could not resolve proxy: " : "Could not resolve host: ") + host,
        Outcome::connect);
  }
  if (Clock::now() >= deadline) {
    co_return failure("Resolving " + host + " took over " + milliseconds(limits.connect),
                      Outcome::connect);
  }

  Connected connected = co_await connectEach(connectOrder(addresses), host, port, deadline);
  if (!connected.connection || !route.tls) co_return connected;
  tcp::socket socket = std::move(connected.connection->socket());
  connected.connection.reset();
  if (route.tunnel()) {
    if (auto failed = co_await openTunnel(socket, route, deadline, limits.connect)) {
      co_return std::move(*failed);
    }
  }
  co_return co_await handshake(std::move(socket), route, tls, sessions, limits.tlsHandshake);
}

}  // namespace

asio::awaitable<Connected> connectAny(std::span<const tcp::endpoint> to, std::string_view name,
                                      unsigned short port, Clock::time_point deadline) {
  return reportingCancellation(
      connectEach({to.begin(), to.end()}, std::string(name), port, deadline));
}

asio::awaitable<Connected> connect(const Route& route, const TlsContext& tls, ConnectLimits limits,
                                   TlsSessions* sessions) {
  return reportingCancellation(connectRoute(route, tls, limits, sessions));
}

}  // namespace upstream
