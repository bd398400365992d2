// Connections to an origin: TCP over every resolved address, CONNECT tunnels through a proxy,
// and verified TLS, with their failures and limits.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "tests/support/mock_upstream.hpp"
#include "tests/upstream/listener.hpp"
#include "upstream/connect.hpp"
#include "upstream/get.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using upstream::Outcome;
using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

const std::string kTestCa = mock::defaultCertDir() + "/ca.pem";

// A loopback port that nothing listens on.
unsigned short closedPort() {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Runs connect() on `io`, cancelling it through its slot after `cancelAfter` when given.
upstream::Connected connectNow(asio::io_context& io, const upstream::Route& route,
                               const upstream::TlsContext& tls, upstream::ConnectLimits limits,
                               std::optional<std::chrono::milliseconds> cancelAfter = {}) {
  std::optional<upstream::Connected> result;
  io.restart();  // stopped when the last run ran out of work
  asio::cancellation_signal cancel;
  asio::co_spawn(io, upstream::connect(route, tls, limits),
                 asio::bind_cancellation_slot(
                     cancel.slot(), [&](std::exception_ptr error, upstream::Connected connected) {
                       if (error) std::rethrow_exception(error);
                       result = std::move(connected);
                     }));
  asio::steady_timer canceller(io);
  if (cancelAfter) {
    canceller.expires_after(*cancelAfter);
    canceller.async_wait([&](boost::system::error_code ec) {
      if (!ec) cancel.emit(asio::cancellation_type::terminal);
    });
  }
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!result && std::chrono::steady_clock::now() < deadline) io.run_one_until(deadline);
  canceller.cancel();
  EXPECT_TRUE(result) << "connect did not finish";
  return result ? std::move(*result) : upstream::Connected{};
}

// GETs `target` over the connection and answers the status and body.
std::pair<unsigned, std::string> getOver(asio::io_context& io, upstream::Connection& connection,
                                         const std::string& host, const std::string& target) {
  std::optional<std::pair<unsigned, std::string>> answer;
  io.restart();
  auto exchange = [&]() -> asio::awaitable<void> {
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, host);
    co_await http::async_write(connection, request, asio::use_awaitable);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    co_await http::async_read(connection, buffer, response, asio::use_awaitable);
    answer.emplace(response.result_int(), response.body());
  };
  asio::co_spawn(io, exchange(), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!answer && std::chrono::steady_clock::now() < deadline) io.run_one_until(deadline);
  return answer.value_or(std::pair<unsigned, std::string>{0, ""});
}

using upstream_test::bytes;
using upstream_test::Listener;
using upstream_test::SharedSocket;

// Reads whatever comes and answers nothing: a TLS server that never answers the hello, or a
// proxy that never answers CONNECT.
class MuteListener {
 public:
  explicit MuteListener(asio::io_context& io)
      : listener_(io, [received = received_](SharedSocket socket) {
          return readAll(std::move(socket), received);
        }) {}
  unsigned short port() const { return listener_.port(); }
  const std::string& received() const { return *received_; }

 private:
  static asio::awaitable<void> readAll(SharedSocket socket, std::shared_ptr<std::string> received) {
    char chunk[4096];
    for (;;) {
      auto [ec, n] = co_await socket->async_read_some(asio::buffer(chunk), kTuple);
      if (ec) co_return;
      received->append(chunk, n);
    }
  }

  std::shared_ptr<std::string> received_ = std::make_shared<std::string>();
  Listener listener_;
};

// An http proxy that answers CONNECT with `status`, and on 200 relays the tunnel to `target`
// (a loopback port). It keeps each CONNECT request's head as received.
class TunnelProxy {
 public:
  TunnelProxy(asio::io_context& io, unsigned status, unsigned short target)
      : listener_(io, [status, target, requests = requests_](SharedSocket socket) {
          return serve(std::move(socket), status, target, requests);
        }) {}
  unsigned short port() const { return listener_.port(); }
  const std::vector<std::string>& requests() const { return *requests_; }

 private:
  static asio::awaitable<void> serve(SharedSocket client, unsigned status, unsigned short target,
                                     std::shared_ptr<std::vector<std::string>> requests) {
    std::string head;
    auto [ec, n] =
        co_await asio::async_read_until(*client, asio::dynamic_buffer(head), "\r\n\r\n", kTuple);
    if (ec) co_return;
    requests->push_back(head.substr(0, n));
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " Chosen by the test\r\n" +
                         (status == 200 ? "" : "Content-Length: 0\r\n") + "\r\n";
    co_await asio::async_write(*client, asio::buffer(answer), kTuple);
    if (status != 200) co_return;
    auto origin = std::make_shared<tcp::socket>(client->get_executor());
    auto [connected] =
        co_await origin->async_connect({asio::ip::make_address("127.0.0.1"), target}, kTuple);
    if (connected) co_return;
    asio::co_spawn(client->get_executor(), relay(client, origin), asio::detached);
    co_await relay(origin, client);
  }
  static asio::awaitable<void> relay(SharedSocket from, SharedSocket to) {
    char chunk[4096];
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(chunk), kTuple);
      if (ec) break;
      auto [written, size] = co_await asio::async_write(*to, asio::buffer(chunk, n), kTuple);
      if (written) break;
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  std::shared_ptr<std::vector<std::string>> requests_ =
      std::make_shared<std::vector<std::string>>();
  Listener listener_;
};

class ConnectTest : public ::testing::Test {
 protected:
  asio::io_context io;
  upstream::TlsContext trusting{kTestCa};
};

class ConnectToMockTest : public ConnectTest {
 protected:
  mock::MockUpstream upstream;

  upstream::Route tlsRoute(const std::string& host) const {
    return {.tls = true, .host = host, .port = upstream.httpsPort()};
  }
};

TEST_F(ConnectToMockTest, TlsWithTheTestCaTrustedCarriesRequests) {
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    upstream::Connected connected = connectNow(io, tlsRoute(host), trusting, {});
    ASSERT_TRUE(connected.connection) << connected.cause;
    EXPECT_TRUE(connected.connection->tls());
    auto [status, body] = getOver(io, *connected.connection, host, "/rest/v2/alpha/DK");
    EXPECT_EQ(status, 200u);
    EXPECT_NE(body.find(R"("alpha2Code":"DK")"), std::string::npos) << body;
  }
  EXPECT_EQ(upstream.counters().tlsConnections, 2u);
}

TEST_F(ConnectToMockTest, PlainConnectionCarriesRequests) {
  upstream::Route route{.host = "localhost", .port = upstream.httpPort()};
  upstream::Connected connected = connectNow(io, route, trusting, {});
  ASSERT_TRUE(connected.connection) << connected.cause;
  EXPECT_FALSE(connected.connection->tls());
  EXPECT_EQ(getOver(io, *connected.connection, "localhost", "/rest/v2/alpha/NO").first, 200u);
}

TEST_F(ConnectToMockTest, RefusesTheCertificateWithOnlySystemRootsTrusted) {
  upstream::TlsContext systemOnly("");
  upstream::Connected connected = connectNow(io, tlsRoute("localhost"), systemOnly, {});
  EXPECT_FALSE(connected.connection);
  EXPECT_EQ(connected.kind, Outcome::tls);
  EXPECT_TRUE(connected.cause.starts_with("SSL certificate problem: ")) << connected.cause;
  EXPECT_EQ(upstream.counters().requests, 0u);
}

// The test certificate names localhost and 127.0.0.1 only.
TEST(ConnectTls, RefusesACertificateForAnotherHost) {
  mock::MockUpstream other{mock::MockOptions{.host = "127.0.0.2"}};
  asio::io_context io;
  upstream::TlsContext trusting{kTestCa};
  upstream::Route route{.tls = true, .host = "127.0.0.2", .port = other.httpsPort()};
  upstream::Connected connected = connectNow(io, route, trusting, {});
  EXPECT_FALSE(connected.connection);
  EXPECT_EQ(connected.kind, Outcome::tls);
  EXPECT_EQ(connected.cause, "SSL certificate problem: IP address mismatch");
}

TEST(TlsContextFile, RefusesAFileWithoutCertificates) {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("connect_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "text.pem") << "no certificate here\n";
  for (const auto& path : {dir, dir / "text.pem", dir / "absent.pem"}) {
    SCOPED_TRACE(path);
    EXPECT_THROW(upstream::TlsContext{path.string()}, std::runtime_error);
  }
  std::filesystem::remove_all(dir);
}

TEST_F(ConnectTest, RefusedConnectNamesTheAddressAndPort) {
  unsigned short port = closedPort();
  upstream::Connected connected = connectNow(io, {.host = "127.0.0.1", .port = port}, trusting, {});
  EXPECT_FALSE(connected.connection);
  EXPECT_EQ(connected.kind, Outcome::connect);
  EXPECT_EQ(connected.cause,
            "Failed to connect to 127.0.0.1 port " + std::to_string(port) + ": Connection refused");
}

TEST_F(ConnectTest, NameThatDoesNotResolveIsNamed) {
  const std::vector<std::pair<upstream::Route, std::string>> cases = {
      {{.host = "nothing.invalid", .port = 80}, "Could not resolve host: nothing.invalid"},
      {{.tls = true,
        .host = "localhost",
        .port = 443,
        .proxy = upstream::Proxy{.host = "proxy.invalid", .port = 3128}},
       "Could not resolve proxy: proxy.invalid"},
  };
  for (const auto& [route, cause] : cases) {
    upstream::Connected connected = connectNow(io, route, trusting, {});
    EXPECT_EQ(connected.cause, cause);
    EXPECT_EQ(connected.kind, Outcome::connect);
  }
}

TEST_F(ConnectTest, TriesTheNextAddressWhenOneRefuses) {
  tcp::acceptor listening(io, {asio::ip::make_address("127.0.0.1"), 0});
  const tcp::endpoint refused{asio::ip::make_address("127.0.0.1"), closedPort()};
  const std::vector<tcp::endpoint> addresses = {refused, listening.local_endpoint()};
  std::optional<upstream::Connected> result;
  asio::co_spawn(
      io, upstream::connectAny(addresses, "localhost", 1, std::chrono::steady_clock::now() + 5s),
      [&](std::exception_ptr, upstream::Connected connected) { result = std::move(connected); });
  io.run_for(5s);
  ASSERT_TRUE(result && result->connection) << (result ? result->cause : "unfinished");
  EXPECT_EQ(result->connection->socket().remote_endpoint(), listening.local_endpoint());
}

TEST(ConnectOrder, AlternatesFamiliesStartingWithTheFirst) {
  auto at = [](const char* address) { return tcp::endpoint(asio::ip::make_address(address), 1); };
  const std::vector<std::pair<std::vector<tcp::endpoint>, std::vector<tcp::endpoint>>> cases = {
      {{}, {}},
      {{at("::1"), at("::2"), at("10.0.0.1")}, {at("::1"), at("10.0.0.1"), at("::2")}},
      {{at("10.0.0.1"), at("10.0.0.2"), at("::1"), at("::2")},
       {at("10.0.0.1"), at("::1"), at("10.0.0.2"), at("::2")}},
      {{at("10.0.0.1"), at("10.0.0.2")}, {at("10.0.0.1"), at("10.0.0.2")}},
  };
  for (const auto& [resolved, expected] : cases) {
    EXPECT_EQ(upstream::connectOrder(resolved), expected);
  }
}

// Requests in absolute form share the proxy's connection whatever their origin; a tunnel and a
// direct connection belong to their origin.
TEST(RouteKey, SharesOnlyWhatCanCarryTheRequest) {
  const upstream::Route direct{.host = "a.test", .port = 80};
  auto via = [](upstream::Route route, std::string authorization = "") {
    route.proxy = upstream::Proxy{
        .host = "proxy.test", .port = 3128, .authorization = std::move(authorization)};
    return route;
  };
  const upstream::Route otherOrigin{.host = "b.test", .port = 80};
  const upstream::Route secure{.tls = true, .host = "a.test", .port = 443};
  const upstream::Route otherSecure{.tls = true, .host = "b.test", .port = 443};
  struct Pair {
    const char* name;
    upstream::Route one, two;
    bool shared;
  };
  const std::vector<Pair> pairs = {
      {"direct, other origin", direct, otherOrigin, false},
      {"direct, other port", direct, {.host = "a.test", .port = 8080}, false},
      {"direct or proxied", direct, via(direct), false},
      {"http and https", direct, {.tls = true, .host = "a.test", .port = 80}, false},
      {"absolute form, other origin", via(direct), via(otherOrigin), true},
      {"absolute form, other credentials", via(direct), via(direct, "Basic eDp5"), false},
      {"tunnel, other origin", via(secure), via(otherSecure), false},
      {"tunnel, same origin", via(secure), via(secure), true},
  };
  for (const Pair& pair : pairs) {
    EXPECT_EQ(pair.one.key() == pair.two.key(), pair.shared) << pair.name;
  }
}

TEST_F(ConnectToMockTest, TunnelsThroughAProxyWithItsAuthorization) {
  TunnelProxy proxy(io, 200, upstream.httpsPort());
  upstream::Route route = tlsRoute("localhost");
  route.proxy = upstream::Proxy{
      .host = "127.0.0.1", .port = proxy.port(), .authorization = "Basic dXNlcjpzZWNyZXQ="};
  upstream::Connected connected = connectNow(io, route, trusting, {});
  ASSERT_TRUE(connected.connection) << connected.cause;
  auto [status, body] = getOver(io, *connected.connection, "localhost", "/rest/v2/alpha/DK");
  EXPECT_EQ(status, 200u);
  ASSERT_EQ(proxy.requests().size(), 1u);
  const std::string origin = "localhost:" + std::to_string(upstream.httpsPort());
  EXPECT_EQ(proxy.requests()[0], "CONNECT " + origin + " HTTP/1.1\r\nHost: " + origin +
                                     "\r\nProxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n\r\n");
}

TEST_F(ConnectToMockTest, AProxyRefusingTheTunnelFailsWithItsStatus) {
  for (unsigned status : {407u, 403u}) {
    TunnelProxy proxy(io, status, upstream.httpsPort());
    upstream::Route route = tlsRoute("localhost");
    route.proxy = upstream::Proxy{.host = "127.0.0.1", .port = proxy.port()};
    upstream::Connected connected = connectNow(io, route, trusting, {});
    EXPECT_FALSE(connected.connection);
    EXPECT_EQ(connected.kind, Outcome::connect);
    EXPECT_EQ(connected.cause, "CONNECT tunnel failed, response " + std::to_string(status));
  }
  EXPECT_EQ(upstream.counters().tlsConnections, 0u);
}

// A server that takes the connection and then says nothing: the wait ends at its limit, or at a
// cancellation, well before the other limit.
TEST_F(ConnectTest, AStalledPeerEndsAtItsLimitOrACancellation) {
  struct Stall {
    const char* name;
    bool proxy;  // the mute listener is a proxy, else the origin's TLS server
    upstream::ConnectLimits limits;
    std::optional<std::chrono::milliseconds> cancelAfter;
    const char* cause;
    Outcome kind;
  };
  const std::string cancelled(upstream::kCancelledCause);
  const std::vector<Stall> stalls = {
      {"handshake limit",
       false,
       {.connect = 30s, .tlsHandshake = 200ms},
       {},
       "TLS handshake timeout",
       Outcome::tls},
      {"handshake cancelled", false, {}, 100ms, cancelled.c_str(), Outcome::cancelled},
      {"proxy answer limit",
       true,
       {.connect = 200ms, .tlsHandshake = 30s},
       {},
       nullptr,
       Outcome::connect},
      {"proxy answer cancelled", true, {}, 100ms, cancelled.c_str(), Outcome::cancelled},
  };
  for (const Stall& stall : stalls) {
    SCOPED_TRACE(stall.name);
    MuteListener mute(io);
    upstream::Route route{.tls = true, .host = "localhost", .port = mute.port()};
    if (stall.proxy) {
      route.proxy = upstream::Proxy{.host = "127.0.0.1", .port = mute.port()};
      route.port = 443;
    }
    auto started = std::chrono::steady_clock::now();
    upstream::Connected connected =
        connectNow(io, route, trusting, stall.limits, stall.cancelAfter);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_FALSE(connected.connection);
    EXPECT_EQ(connected.kind, stall.kind) << connected.cause;
    if (stall.cause != nullptr) {
      EXPECT_EQ(connected.cause, stall.cause);
    }
    // What reached the listener: the client's hello with the server's name (SNI) in it, or
    // the CONNECT request.
    EXPECT_NE(mute.received().find(stall.proxy ? "CONNECT localhost:443 " : "localhost"),
              std::string::npos);
  }
}

// What a server that is no TLS server, or a broken one, may send in answer to the client's
// hello; then it closes, resets or keeps the connection open. The handshake fails at once with
// a cause, never waits for more than a record can hold, and never reaches its time limit.
TEST_F(ConnectTest, AHandshakeWithAHostilePeerFailsAtOnce) {
  enum class End { close, reset, stay };
  struct Peer {
    const char* name;
    std::string answer;
    End end;
    const char* cause;  // after "TLS handshake failed: "
  };
  const std::vector<Peer> peers = {
      {"closes after the hello", "", End::close, "the server closed the connection"},
      {"resets after the hello", "", End::reset, "Connection reset by peer"},
      {"answers in plain http", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", End::stay,
       "wrong version number (SSL routines)"},
      {"a record cut short, then the close", bytes({0x16, 0x03, 0x03, 0x00, 0x40, 0x02, 0x00}),
       End::close, "the server closed the connection"},
      // The bounds: OpenSSL's, as nothing of ours holds a TLS peer's bytes.
      {"a record longer than TLS allows", bytes({0x16, 0x03, 0x03, 0x48, 0x01}), End::stay,
       "packet length too long (SSL routines)"},
      {"a handshake message of 16 MiB",
       bytes({0x16, 0x03, 0x03, 0x00, 0x04, 0x02, 0xff, 0xff, 0xff}), End::stay,
       "excessive message size (SSL routines)"},
      {"a fatal alert", bytes({0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28}), End::stay,
       "sslv3 alert handshake failure (SSL routines)"},
      {"a record of no known type", bytes({0x42, 0x03, 0x03, 0x00, 0x01, 0x00}), End::stay,
       "unexpected message (SSL routines)"},
  };
  for (const Peer& peer : peers) {
    SCOPED_TRACE(peer.name);
    Listener listener(io, [&peer](SharedSocket socket) -> asio::awaitable<void> {
      char hello[4096];
      auto [ec, n] = co_await socket->async_read_some(asio::buffer(hello), kTuple);
      if (ec) co_return;
      co_await asio::async_write(*socket, asio::buffer(peer.answer), kTuple);
      boost::system::error_code ignored;
      if (peer.end == End::reset) socket->set_option(asio::socket_base::linger(true, 0), ignored);
      if (peer.end != End::stay) {
        socket->close(ignored);
        co_return;
      }
      asio::steady_timer hold(socket->get_executor(), 20s);
      co_await hold.async_wait(kTuple);
    });
    const upstream::Route route{.tls = true, .host = "localhost", .port = listener.port()};
    upstream::Connected connected =
        connectNow(io, route, trusting, {.connect = 30s, .tlsHandshake = 8s});
    EXPECT_FALSE(connected.connection);
    EXPECT_EQ(connected.kind, Outcome::tls);
    EXPECT_EQ(connected.cause, std::string("TLS handshake failed: ") + peer.cause);
  }
}

}  // namespace
