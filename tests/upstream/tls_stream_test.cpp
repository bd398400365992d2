// The TLS stream once the handshake is done: what a server may send then (a close with or
// without close_notify, a reset, bytes that are no TLS record, records cut short or too long,
// records of any size), what OpenSSL lets it ask for (a renegotiation, a key update), writes
// larger than the socket takes; sessions resumed by a route's next connection; the key share
// offered first.
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "tests/support/mock_upstream.hpp"
#include "tests/upstream/fetch.hpp"
#include "tests/upstream/listener.hpp"
#include "upstream/client.hpp"
#include "upstream/connect.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;
using upstream_test::bytes;
using upstream_test::Fetched;
using upstream_test::fetchNow;
using upstream_test::Listener;
using upstream_test::runFor;
using upstream_test::SharedSocket;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

const std::string kTestCa = mock::defaultCertDir() + "/ca.pem";

using TlsServerStream = asio::ssl::stream<tcp::socket&>;
// What a connection of the test's server does once its handshake is done.
using Script = std::function<asio::awaitable<void>(TlsServerStream&)>;

// A TLS server of the test's own on loopback, with the mock's certificate, TLS 1.2 only or 1.2
// and 1.3. Sessions are resumed from its tickets alone (no cache of its own), and it counts its
// handshakes and the resumed ones.
class TlsPeer {
 public:
  TlsPeer(asio::io_context& io, Script script, int maxVersion = TLS1_3_VERSION)
      : listener_(io, [this, script = std::move(script)](SharedSocket socket) {
          return serve(std::move(socket), script);
        }) {
    const std::string dir = mock::defaultCertDir();
    context_.use_certificate_chain_file(dir + "/server.pem");
    context_.use_private_key_file(dir + "/server.key", asio::ssl::context::pem);
    SSL_CTX_set_max_proto_version(context_.native_handle(), maxVersion);
    SSL_CTX_set_session_cache_mode(context_.native_handle(), SSL_SESS_CACHE_OFF);
  }
  unsigned short port() const { return listener_.port(); }
  std::string url(std::string_view host = "localhost") const {
    return "https://" + std::string(host) + ":" + std::to_string(port()) + "/";
  }
  int handshakes() const { return counts_->handshakes; }
  int resumed() const { return counts_->resumed; }
  // No new tickets from now on: a client keeps resuming the last one it got.
  void stopTickets() { SSL_CTX_set_num_tickets(context_.native_handle(), 0); }
  // New ticket keys: the sessions given out so far are not resumed any more.
  void forgetSessions() {
    unsigned char keys[80];
    for (std::size_t i = 0; i < sizeof keys; ++i) keys[i] = static_cast<unsigned char>(i * 7 + 1);
    SSL_CTX_set_tlsext_ticket_keys(context_.native_handle(), keys, sizeof keys);
  }

 private:
  struct Counts {
    int handshakes = 0;
    int resumed = 0;
  };
  asio::awaitable<void> serve(SharedSocket socket, Script script) {
    std::shared_ptr<Counts> counts = counts_;
    TlsServerStream stream(*socket, context_);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (ec) co_return;
    ++counts->handshakes;
    if (SSL_session_reused(stream.native_handle()) == 1) ++counts->resumed;
    co_await script(stream);
  }

  asio::ssl::context context_{asio::ssl::context::tls_server};
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
  Listener listener_;
};

// Reads one request's header block; false when the client has gone.
asio::awaitable<bool> readRequest(TlsServerStream& stream, boost::beast::flat_buffer& buffer) {
  http::request_parser<http::empty_body> parser;
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
  co_return !ec;
}

asio::awaitable<void> send(TlsServerStream& stream, std::string_view bytes) {
  co_await asio::async_write(stream, asio::buffer(bytes), kTuple);
}

// Writes beneath TLS, on the socket itself.
asio::awaitable<void> sendRaw(TlsServerStream& stream, std::string bytes) {
  co_await asio::async_write(stream.next_layer(), asio::buffer(bytes), kTuple);
}

// Holds the connection open until the client leaves.
asio::awaitable<void> holdOn(TlsServerStream& stream) {
  char ignored[256];
  for (;;) {
    auto [ec, n] = co_await stream.next_layer().async_read_some(asio::buffer(ignored), kTuple);
    if (ec) co_return;
  }
}

void closeSocket(TlsServerStream& stream, bool reset) {
  boost::system::error_code ignored;
  if (reset) stream.next_layer().set_option(asio::socket_base::linger(true, 0), ignored);
  stream.next_layer().close(ignored);
}

class TlsStreamTest : public ::testing::Test {
 protected:
  asio::io_context io;
  upstream::Client client{
      io, upstream::ClientOptions{.tls = std::make_shared<const upstream::TlsContext>(kTestCa),
                                  .proxies = upstream::ProxySettings{}}};

  // `n` Gets at once: each but the first ones has to make a connection of its own, when the
  // pool holds fewer.
  std::vector<Fetched> fetchAtOnce(const std::string& url, std::size_t n) {
    auto all = [&]() -> asio::awaitable<std::vector<Fetched>> {
      std::vector<std::optional<Fetched>> results(n);
      std::size_t done = 0;
      for (std::size_t i = 0; i < n; ++i) {
        asio::co_spawn(io, upstream_test::fetch(client, url),
                       [&, i](std::exception_ptr, Fetched fetched) {
                         results[i] = std::move(fetched);
                         ++done;
                       });
      }
      asio::steady_timer pause(io);
      while (done < n) {
        pause.expires_after(1ms);
        co_await pause.async_wait(kTuple);
      }
      std::vector<Fetched> fetched;
      for (auto& result : results) fetched.push_back(std::move(*result));
      co_return fetched;
    };
    return runFor(io, all()).value_or(std::vector<Fetched>{});
  }
};

// Each way a server may end an answer, or spoil it, once the handshake is done. A close without
// close_notify cannot be told from a truncation: it cuts a body short, as any error does.
TEST_F(TlsStreamTest, WhatAServerSendsAfterTheHandshake) {
  struct Expected {
    const char* error;  // the cause, or null: the answer comes
    std::string body;
    bool cutShort;
  };
  struct Case {
    const char* name;
    Script script;
    Expected expected;
  };
  const std::string head10 = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
  const std::string headClose = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
  auto answering = [](std::string answer,
                      std::function<asio::awaitable<void>(TlsServerStream&)> then) {
    return [answer, then](TlsServerStream& stream) -> asio::awaitable<void> {
      boost::beast::flat_buffer buffer;
      if (!co_await readRequest(stream, buffer)) co_return;
      if (!answer.empty()) co_await send(stream, answer);
      co_await then(stream);
    };
  };
  auto closeNotify = [](TlsServerStream& stream) -> asio::awaitable<void> {
    co_await stream.async_shutdown(kTuple);
  };
  auto fin = [](TlsServerStream& stream) -> asio::awaitable<void> {
    boost::system::error_code ignored;
    stream.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
    co_await holdOn(stream);
  };
  auto reset = [](TlsServerStream& stream) -> asio::awaitable<void> {
    closeSocket(stream, true);
    co_return;
  };
  auto raw = [](std::string bytes, bool thenClose) {
    return [bytes, thenClose](TlsServerStream& stream) -> asio::awaitable<void> {
      co_await sendRaw(stream, bytes);
      if (thenClose) {
        boost::system::error_code ignored;
        stream.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
      }
      co_await holdOn(stream);
    };
  };
  auto bytePerRecord = [](TlsServerStream& stream) -> asio::awaitable<void> {
    boost::beast::flat_buffer buffer;
    if (!co_await readRequest(stream, buffer)) co_return;
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789";
    for (char c : answer) co_await send(stream, std::string_view(&c, 1));
    co_await holdOn(stream);
  };
  const std::vector<Case> cases = {
      {"close_notify before the answer",
       answering("", closeNotify),
       {"Empty reply from server", "", false}},
      {"the close before the answer, without close_notify",
       answering("", fin),
       {"stream truncated", "", false}},
      {"a reset before the answer",
       answering("", reset),
       {"Recv failure: Connection reset by peer", "", false}},
      {"half the body, then close_notify",
       answering(head10 + "01234", closeNotify),
       {nullptr, "01234", true}},
      {"half the body, then the close alone",
       answering(head10 + "01234", fin),
       {nullptr, "01234", true}},
      {"a body that ends with close_notify",
       answering(headClose + "0123456789", closeNotify),
       {nullptr, "0123456789", false}},
      {"a body that ends with the close alone",
       answering(headClose + "0123456789", fin),
       {nullptr, "0123456789", true}},
      {"plain http beneath TLS",
       answering("", raw(head10 + "0123456789", false)),
       {"wrong version number (SSL routines)", "", false}},
      {"a record cut short, then the close",
       answering("", raw(bytes({0x17, 0x03, 0x03, 0x00, 0x40, 1, 2, 3}), true)),
       {"stream truncated", "", false}},
      {"a record longer than TLS allows",
       answering("", raw(bytes({0x17, 0x03, 0x03, 0x48, 0x01}), false)),
       {"packet length too long (SSL routines)", "", false}},
      {"a record that fails its check",
       answering("", raw(bytes({0x17, 0x03, 0x03, 0x00, 0x20}) + std::string(32, 'x'), false)),
       {"decryption failed or bad record mac (SSL routines)", "", false}},
      {"the answer a byte per record", bytePerRecord, {nullptr, "0123456789", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsPeer peer(io, c.script);
    const std::string url = peer.url();
    std::optional<Fetched> fetched = fetchNow(io, client, url);
    ASSERT_TRUE(fetched);
    if (c.expected.error != nullptr) {
      EXPECT_EQ(fetched->error, "Get " + url + ": " + c.expected.error);
      EXPECT_FALSE(fetched->response);
    } else {
      EXPECT_FALSE(fetched->error) << *fetched->error;
      EXPECT_EQ(fetched->body, c.expected.body);
      EXPECT_EQ(fetched->cutShort, c.expected.cutShort);
    }
  }
}

// A server may ask for a new handshake (TLS 1.2) or new keys (TLS 1.3) at any time; OpenSSL
// answers either while the client reads, or before its next write, and the connection goes on
// carrying requests.
TEST_F(TlsStreamTest, ARenegotiationOrAKeyUpdateKeepsTheConnectionGoing) {
  struct Case {
    const char* name;
    int version;
    std::function<bool(SSL*)> ask;
  };
  const std::vector<Case> cases = {
      {"renegotiation", TLS1_2_VERSION, [](SSL* ssl) { return SSL_renegotiate(ssl) == 1; }},
      {"key update", TLS1_3_VERSION,
       [](SSL* ssl) { return SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) == 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto asked = std::make_shared<int>(0);
    auto answered = std::make_shared<int>(0);
    TlsPeer peer(
        io,
        [&c, asked, answered](TlsServerStream& stream) -> asio::awaitable<void> {
          boost::beast::flat_buffer buffer;
          for (int request = 0; co_await readRequest(stream, buffer); ++request) {
            if (request == 0 && c.ask(stream.native_handle())) ++*asked;
            // The renegotiation's hello request or the key update goes out first.
            if (request == 0 && c.version == TLS1_2_VERSION) {
              co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
            }
            co_await send(stream, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
            ++*answered;
          }
        },
        c.version);
    for (int i = 0; i < 3; ++i) {
      std::optional<Fetched> fetched = fetchNow(io, client, peer.url());
      ASSERT_TRUE(fetched && !fetched->error) << (fetched ? *fetched->error : "unfinished");
      EXPECT_EQ(fetched->body, "ok");
    }
    EXPECT_EQ(*asked, 1);
    EXPECT_EQ(*answered, 3);
    EXPECT_EQ(peer.handshakes(), 1);  // one connection carried all three
  }
}

// A write larger than the socket takes at once waits for the peer to read, and goes on with the
// rest: every byte arrives, in order.
TEST_F(TlsStreamTest, AWriteLargerThanTheSocketTakesArrivesWhole) {
  std::string sent(4 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 131 % 251);
  auto received = std::make_shared<std::string>();
  TlsPeer peer(io,
               [received, size = sent.size()](TlsServerStream& stream) -> asio::awaitable<void> {
                 asio::steady_timer late(stream.get_executor(),
                                         200ms);  // the client's writes wait meanwhile
                 co_await late.async_wait(kTuple);
                 received->resize(size);
                 co_await asio::async_read(stream, asio::buffer(*received), kTuple);
               });
  upstream::TlsContext tls(kTestCa);
  const upstream::Route route{.tls = true, .host = "localhost", .port = peer.port()};
  auto run = [&]() -> asio::awaitable<bool> {
    upstream::Connected connected = co_await upstream::connect(route, tls);
    if (!connected.connection) co_return false;
    auto [ec, n] = co_await asio::async_write(*connected.connection, asio::buffer(sent), kTuple);
    asio::steady_timer pause(io);
    while (!ec && received->size() == sent.size() && (*received)[sent.size() - 1] != sent.back()) {
      pause.expires_after(5ms);
      co_await pause.async_wait(kTuple);
    }
    co_return !ec && n == sent.size();
  };
  EXPECT_EQ(runFor(io, run()), true);
  EXPECT_TRUE(*received == sent);
}

asio::awaitable<void> answerOk(TlsServerStream& stream) {
  boost::beast::flat_buffer buffer;
  while (co_await readRequest(stream, buffer)) {
    co_await send(stream, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  }
}

// Writes to a server that has gone fail, the ones after the first failure too; none ends the
// process with SIGPIPE.
TEST_F(TlsStreamTest, WritesToAServerThatHasGoneFail) {
  TlsPeer peer(io, [](TlsServerStream& stream) -> asio::awaitable<void> {
    closeSocket(stream, false);
    co_return;
  });
  upstream::TlsContext tls(kTestCa);
  const upstream::Route route{.tls = true, .host = "localhost", .port = peer.port()};
  auto run = [&]() -> asio::awaitable<int> {
    upstream::Connected connected = co_await upstream::connect(route, tls);
    if (!connected.connection) co_return -1;
    const std::string chunk(64 * 1024, 'x');
    int failed = 0;
    for (int i = 0; i < 100 && failed < 3; ++i) {
      auto [ec, n] = co_await asio::async_write(*connected.connection, asio::buffer(chunk), kTuple);
      if (ec) ++failed;
    }
    co_return failed;
  };
  EXPECT_EQ(runFor(io, run()), 3);
}

// A route's new connection resumes the session its last one got, with TLS 1.2 (a ticket given
// in the handshake) and 1.3 (a ticket that comes after it, with the first answer), also when
// that connection ended without close_notify. Another route makes a handshake of its own, and a
// session the server no longer takes costs a full handshake, not the request.
TEST_F(TlsStreamTest, ANewConnectionResumesItsRoutesSession) {
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
    TlsPeer peer(io, answerOk, version);
    auto allOk = [](const std::vector<Fetched>& fetched) {
      for (const Fetched& one : fetched) {
        if (one.error || one.body != "ok") return false;
      }
      return !fetched.empty();
    };
    EXPECT_TRUE(allOk(fetchAtOnce(peer.url(), 1)));
    EXPECT_TRUE(allOk(fetchAtOnce(peer.url(), 2)));  // the kept connection, and a new one
    EXPECT_EQ(peer.handshakes(), 2);
    EXPECT_EQ(peer.resumed(), 1);

    EXPECT_TRUE(allOk(fetchAtOnce(peer.url("127.0.0.1"), 1)));  // another route
    EXPECT_EQ(peer.handshakes(), 3);
    EXPECT_EQ(peer.resumed(), 1);

    peer.forgetSessions();
    EXPECT_TRUE(allOk(fetchAtOnce(peer.url("127.0.0.1"), 2)));
    EXPECT_EQ(peer.handshakes(), 4);
    EXPECT_EQ(peer.resumed(), 1);  // offered, and refused
    EXPECT_TRUE(allOk(fetchAtOnce(peer.url("127.0.0.1"), 3)));
    EXPECT_EQ(peer.handshakes(), 5);
    EXPECT_EQ(peer.resumed(), 2);  // the session of that full handshake
  }
}

// A session serves each new connection of its route, also when the server gives no new one
// meanwhile: OpenSSL lets one session object resume a single TLS 1.3 connection.
TEST_F(TlsStreamTest, ASessionResumesEveryNewConnectionOfItsRoute) {
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
    TlsPeer peer(io, answerOk, version);
    ASSERT_EQ(fetchNow(io, client, peer.url()).value_or(Fetched{}).body, "ok");
    peer.stopTickets();
    for (std::size_t kept = 1; kept <= 3; ++kept) {
      for (const Fetched& fetched : fetchAtOnce(peer.url(), kept + 1)) {  // one new connection
        EXPECT_EQ(fetched.body, "ok");
      }
    }
    EXPECT_EQ(peer.handshakes(), 4);
    EXPECT_EQ(peer.resumed(), 3);
  }
}

// A server that closes each connection after its answer: every request but the first resumes
// the session of the connection before it, which ended without close_notify.
TEST_F(TlsStreamTest, ASessionOutlivesItsConnection) {
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
    TlsPeer peer(
        io,
        [](TlsServerStream& stream) -> asio::awaitable<void> {
          boost::beast::flat_buffer buffer;
          if (!co_await readRequest(stream, buffer)) co_return;
          co_await send(stream,
                        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
          closeSocket(stream, false);
        },
        version);
    for (int i = 0; i < 3; ++i) {
      std::optional<Fetched> fetched = fetchNow(io, client, peer.url());
      ASSERT_TRUE(fetched && !fetched->error && fetched->body == "ok");
    }
    EXPECT_EQ(peer.handshakes(), 3);
    EXPECT_EQ(peer.resumed(), 2);
  }
}

// Once a TLS 1.3 handshake is done the connection gives back what it kept of the name it checked;
// kept in the pool, it carries its route's next requests, and a new connection, to a server
// whose certificate is for another name, is refused all the same.
TEST_F(TlsStreamTest, AKeptConnectionCarriesRequestsAndNamesAreStillChecked) {
  mock::MockUpstream upstream;
  mock::MockUpstream impostor{mock::MockOptions{.certName = "other"}};
  const std::string url = upstream.httpsBase("localhost") + "rest/v2/alpha/DK";
  for (int i = 0; i < 3; ++i) {
    std::optional<Fetched> fetched = fetchNow(io, client, url);
    ASSERT_TRUE(fetched && !fetched->error) << (fetched ? *fetched->error : "unfinished");
    EXPECT_NE(fetched->body.find(R"("alpha2Code":"DK")"), std::string::npos);
    if (i != 1) continue;
    const std::string other = impostor.httpsBase("localhost") + "rest/v2/alpha/DK";
    std::optional<Fetched> refused = fetchNow(io, client, other);
    ASSERT_TRUE(refused && refused->error);
    EXPECT_EQ(*refused->error, "Get " + other + ": SSL certificate problem: hostname mismatch");
  }
  EXPECT_EQ(upstream.counters().tlsConnections, 1u);
  EXPECT_EQ(upstream.counters().requests, 3u);
  EXPECT_EQ(impostor.counters().requests, 0u);
}

// What a client hello offers first: its first cipher suite and the group of its first key
// share (their numbers), -1 where there is none.
struct FirstOffers {
  int suite = -1;
  int keyShare = -1;
};
FirstOffers firstOffers(std::string_view record) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(record.at(i)); };
  auto two = [&](std::size_t i) { return at(i) << 8 | at(i + 1); };
  FirstOffers first;
  try {
    std::size_t i = 5 + 4 + 2 + 32;  // record and handshake headers, version, random
    i += 1 + at(i);                  // session id
    if (two(i) >= 2) first.suite = two(i + 2);
    i += 2 + two(i);  // cipher suites
    i += 1 + at(i);   // compression methods
    const std::size_t end = i + 2 + two(i);
    for (i += 2; i + 4 <= end; i += 4 + two(i + 2)) {
      if (two(i) == 51) first.keyShare = two(i + 4 + 2);  // key_share: the list's length, a group
    }
  } catch (const std::out_of_range&) {
  }
  return first;
}

// The hello that a client context would send first.
std::string helloOf(SSL_CTX* context) {
  SSL* ssl = SSL_new(context);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  (void)SSL_do_handshake(ssl);  // wants the server's answer
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<std::size_t>(size));
  SSL_free(ssl);
  return hello;
}

// X25519 and TLS 1.3's AES-128-GCM first, whatever the system's OpenSSL configuration prefers
// (P-384 and AES-256-GCM, on some machines); left to OpenSSL, the first share and suite are the
// ones any client of this OpenSSL would offer.
TEST_F(TlsStreamTest, TheHelloOffersX25519AndAes128FirstUnlessLeftToOpenSsl) {
  constexpr int kX25519 = 29;
  constexpr int kAes128GcmSha256 = 0x1301;
  SSL_CTX* bare = SSL_CTX_new(TLS_client_method());
  const FirstOffers openSslsChoice = firstOffers(helloOf(bare));
  SSL_CTX_free(bare);
  ASSERT_NE(openSslsChoice.keyShare, -1);
  ASSERT_NE(openSslsChoice.suite, -1);
  for (bool fromOpenSsl : {false, true}) {
    SCOPED_TRACE(fromOpenSsl ? "left to OpenSSL" : "ours");
    upstream::TlsContext tls(kTestCa, fromOpenSsl);
    auto hello = std::make_shared<std::string>();
    Listener listener(io, [hello](SharedSocket socket) -> asio::awaitable<void> {
      char chunk[4096];
      auto [ec, n] = co_await socket->async_read_some(asio::buffer(chunk), kTuple);
      hello->assign(chunk, n);
    });
    upstream::Route route{.tls = true, .host = "localhost", .port = listener.port()};
    (void)runFor(io, upstream::connect(route, tls));
    const FirstOffers offered = firstOffers(*hello);
    EXPECT_EQ(offered.keyShare, fromOpenSsl ? openSslsChoice.keyShare : kX25519);
    EXPECT_EQ(offered.suite, fromOpenSsl ? openSslsChoice.suite : kAes128GcmSha256);
  }
}

}  // namespace
