// Connections: reuse, many requests at once on one loop, requests that never end, and
// connections that cannot be made.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/support/mock_upstream.hpp"
#include "tests/upstream/fetch.hpp"
#include "upstream/client.hpp"
#include "upstream/get.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;
using upstream_test::fetch;
using upstream_test::fetchNow;
using upstream_test::runFor;

class ConnectionTest : public ::testing::Test {
 protected:
  mock::MockUpstream upstream{mock::MockOptions{.certDir = ""}};
  asio::io_context io;
  upstream::Client client{io};
};

// A loopback port that nothing listens on.
unsigned short closedPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

TEST_F(ConnectionTest, SequentialRequestsShareOneConnection) {
  for (const char* target : {"rest/v2/alpha/NO", "v1/species/212", "v1/species/212/name",
                             "v1/occurrence/search?country=DK&limit=2", "rest/v2/alpha/XX"}) {
    auto fetched = fetchNow(io, client, upstream.httpBase() + target);
    ASSERT_TRUE(fetched && fetched->response) << target;
  }
  EXPECT_EQ(upstream.counters().requests, 5u);
  EXPECT_EQ(upstream.counters().plainConnections, 1u);
}

TEST_F(ConnectionTest, TwoHundredLookupsInFlightOnOneLoopAllComplete) {
  constexpr int kLookups = 200;
  struct Lookup {
    std::string target;
    std::string expected;
  };
  const std::vector<Lookup> kinds = {
      {"rest/v2/alpha/NO", R"("alpha2Code":"NO")"},
      {"rest/v2/alpha/SE", R"("alpha2Code":"SE")"},
      {"v1/species/212/name", R"("canonicalName":"Aves")"},
      {"v1/species/5231190", R"("canonicalName":"Passer domesticus")"},
      {"v1/occurrence/search?country=DK&limit=7", R"("limit":7,)"},
      {"v1/species/fault-delay-20", R"("speciesKey":5231190)"},
  };
  std::vector<std::optional<upstream_test::Fetched>> results(kLookups);
  int done = 0;
  for (int i = 0; i < kLookups; ++i) {
    asio::co_spawn(io, fetch(client, upstream.httpBase() + kinds[i % kinds.size()].target),
                   [&, i](std::exception_ptr, upstream_test::Fetched fetched) {
                     results[i] = std::move(fetched);
                     ++done;
                   });
  }
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (done < kLookups && std::chrono::steady_clock::now() < deadline) {
    io.run_one_until(deadline);
  }
  ASSERT_EQ(done, kLookups);
  for (int i = 0; i < kLookups; ++i) {
    const Lookup& kind = kinds[i % kinds.size()];
    SCOPED_TRACE(kind.target);
    ASSERT_TRUE(results[i]->response);
    EXPECT_FALSE(results[i]->error);
    EXPECT_NE(results[i]->body.find(kind.expected), std::string::npos);
  }
  EXPECT_EQ(upstream.counters().requests, static_cast<std::uint64_t>(kLookups));
}

TEST_F(ConnectionTest, AnAnswerThatNeverComesWaitsUntilTheGetIsDestroyed) {
  auto run = [&]() -> asio::awaitable<bool> {
    bool headCame = false;
    {
      upstream::Get get(client, upstream.httpBase() + "v1/species/fault-hang");
      asio::steady_timer shortWhile(co_await asio::this_coro::executor, 300ms);
      auto first = co_await (get.head() || shortWhile.async_wait(asio::use_awaitable));
      headCame = first.index() == 0;
    }
    // The client goes on serving after the abandoned request.
    upstream_test::Fetched next = co_await fetch(client, upstream.httpBase() + "rest/v2/alpha/NO");
    co_return !headCame && next.response && next.response->status == 200;
  };
  EXPECT_EQ(runFor(io, run()), true);
  EXPECT_EQ(upstream.counters().plainConnections, 2u);  // the held one is not reused
}

TEST_F(ConnectionTest, AConnectionWithBytesAfterItsGzipStreamIsClosed) {
  for (const char* fault : {"gzip-tail", "gzip-tail-joined"}) {
    SCOPED_TRACE(fault);
    auto tail = fetchNow(io, client, upstream.httpBase() + "rest/v2/alpha/fault-" + fault);
    ASSERT_TRUE(tail && tail->response);
    // Closed at once rather than kept for reuse with the rest still coming.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (upstream.counters().open != 0 && std::chrono::steady_clock::now() < deadline) {
      io.poll();
      std::this_thread::sleep_for(5ms);
    }
    io.restart();  // a poll that found nothing to do stops the loop
    EXPECT_EQ(upstream.counters().open, 0);
    auto next = fetchNow(io, client, upstream.httpBase() + "rest/v2/alpha/SE");
    ASSERT_TRUE(next && next->response);
    EXPECT_NE(next->body.find(R"("alpha2Code":"SE")"), std::string::npos) << next->body;
  }
  // The second tail took the connection the first SE answer left, and the second SE a new one.
  EXPECT_EQ(upstream.counters().plainConnections, 3u);
}

TEST_F(ConnectionTest, AHealthProbeMayDropTheBodyUnread) {
  auto run = [&]() -> asio::awaitable<long> {
    long status = 0;
    {
      upstream::Get get(client, upstream.httpBase() + "v1/occurrence/search?limit=300");
      co_await get.head();
      status = get.response() != nullptr ? get.response()->status : 0;
    }
    upstream_test::Fetched next = co_await fetch(client, upstream.httpBase() + "");
    co_return next.response ? status : -1;
  };
  EXPECT_EQ(runFor(io, run()), 200);
}

TEST_F(ConnectionTest, RefusedConnectionFailsWithTheAddress) {
  const std::string port = std::to_string(closedPort());
  std::string url = "http://127.0.0.1:" + port + "/";
  auto fetched = fetchNow(io, client, url);
  ASSERT_TRUE(fetched && fetched->error);
  EXPECT_FALSE(fetched->response);
  std::string prefix = "Get " + url + ": ";
  ASSERT_TRUE(fetched->error->starts_with(prefix)) << *fetched->error;
  // The cause in detail, not only its kind: where the connection was refused.
  EXPECT_NE(fetched->error->find("127.0.0.1 port " + port, prefix.size()), std::string::npos)
      << *fetched->error;
}

TEST(TlsHandshake, GivesUpWhenTheServerNeverAnswersTheHello) {
  asio::io_context io;
  // Connections complete in the kernel's backlog and are never served.
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  upstream::Client client(io, upstream::ClientOptions{.tlsHandshakeTimeout = 200ms});
  std::string url = "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/";
  auto started = std::chrono::steady_clock::now();
  auto fetched = fetchNow(io, client, url);
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->error, "Get " + url + ": TLS handshake timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
