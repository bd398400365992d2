// The loop's keep-alive connections, what the client counts, and a request's end from outside:
// a cancelled wait, a sink that has had enough.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tests/harness/service_process.hpp"
#include "tests/support/mock_upstream.hpp"
#include "tests/upstream/fetch.hpp"
#include "upstream/client.hpp"
#include "upstream/get.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;
using asio::ip::tcp;
using upstream_test::Fetched;
using upstream_test::runFor;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

class PoolTest : public ::testing::Test {
 protected:
  std::optional<Fetched> fetchNow(std::string url, int stopAfter = -1) {
    return runFor(io, upstream_test::fetchWith<upstream::Get>(client, std::move(url), stopAfter));
  }

  mock::MockUpstream mock{mock::MockOptions{.certDir = ""}};
  asio::io_context io;
  upstream::Client client{io, {.proxies = upstream::ProxySettings{}, .keepStats = true}};
};

// One lookup of a round: an occurrence search of its own limit, counted when the answer is
// the one asked for. The last to finish wakes the round.
asio::awaitable<void> searchOfLimit(upstream::Client& client, std::string base, int limit,
                                    int& answered, int& running, asio::steady_timer& allDone) {
  const std::string text = std::to_string(limit);
  Fetched f =
      co_await upstream_test::fetch(client, base + "v1/occurrence/search?country=NO&limit=" + text);
  if (f.response && f.response->status == 200 && !f.cutShort &&
      f.body.starts_with(R"({"offset":0,"limit":)" + text + ",")) {
    ++answered;
  }
  if (--running == 0) allDone.cancel();
}

TEST_F(PoolTest, ConnectionsAreKeptAndReusedPerRoute) {
  // Rounds of ten lookups at once, each of its own target: the first round opens ten
  // connections, the others reuse them, and every lookup gets its own answer.
  constexpr int kAtOnce = 10;
  auto round = [this]() -> asio::awaitable<int> {
    int answered = 0;
    int running = kAtOnce;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer allDone(executor, std::chrono::steady_clock::time_point::max());
    for (int i = 1; i <= kAtOnce; ++i) {
      asio::co_spawn(executor,
                     searchOfLimit(client, mock.httpBase(), i, answered, running, allDone),
                     asio::detached);
    }
    co_await allDone.async_wait(use_tuple);
    co_return answered;
  };
  for (int r = 0; r < 3; ++r) EXPECT_EQ(runFor(io, round()), kAtOnce);
  EXPECT_EQ(mock.counters().requests, 3u * kAtOnce);
  EXPECT_EQ(mock.counters().plainConnections, static_cast<std::uint64_t>(kAtOnce));
  EXPECT_EQ(client.idleConnections(), static_cast<std::size_t>(kAtOnce));
  const upstream::ClientStats& stats = *upstream::Client::allStats().front();
  EXPECT_EQ(stats.connectionsOpened[0].value(), static_cast<std::uint64_t>(kAtOnce));
}

// A server that answers one request on each connection and then closes it, as a server does
// with an idle connection it no longer wants.
// Each request's header block as received goes into `requests`.
asio::awaitable<void> answerOnceEach(tcp::acceptor& acceptor, int& accepted,
                                     std::vector<std::string>* requests = nullptr) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) co_return;
    ++accepted;
    std::string request;
    auto [readEc, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(request),
                                                       "\r\n\r\n", use_tuple);
    if (readEc) continue;
    if (requests != nullptr) requests->push_back(request.substr(0, n));
    co_await asio::async_write(
        socket, asio::buffer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 40), use_tuple);
  }
}

TEST_F(PoolTest, AKeptConnectionTheServerClosedIsReplacedOnce) {
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  int accepted = 0;
  asio::co_spawn(io, answerOnceEach(acceptor, accepted), asio::detached);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";
  for (int i = 0; i < 3; ++i) {
    auto fetched = fetchNow(url);
    ASSERT_TRUE(fetched);
    EXPECT_FALSE(fetched->error) << *fetched->error;
    EXPECT_EQ(fetched->body, "ok");
  }
  EXPECT_EQ(accepted, 3);
}

TEST(Requests, GoOutAsWrittenDirectAndThroughAnHttpProxy) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  int accepted = 0;
  std::vector<std::string> requests;
  asio::co_spawn(io, answerOnceEach(acceptor, accepted, &requests), asio::detached);
  const std::string at = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  auto run = [&](upstream::Client& client, std::string url) -> asio::awaitable<bool> {
    upstream::Get get(client, std::move(url), {}, 0, "X-Request-Id: abc");
    co_await get.head();
    co_await get.body();
    co_return get.error() == nullptr;
  };
  {
    upstream::Client direct(io, {.proxies = upstream::ProxySettings{}});
    EXPECT_EQ(runFor(io, run(direct, "http://" + at + "/v1/species/%2E%2E?q=a%20b#part")), true);
  }
  {
    // The same server as the proxy: it is given the whole address, and the credentials.
    upstream::Client proxied(io,
                             {.proxies = upstream::ProxySettings{
                                  .http = upstream::parseProxy("http://alice:s%3Acret@" + at)}});
    EXPECT_EQ(runFor(io, run(proxied, "http://gbif.invalid/v1/species/212")), true);
  }
  const std::string fields =
      "User-Agent: conservation/1.0\r\nAccept: */*\r\nAccept-Encoding: gzip\r\n";
  const std::vector<std::string> expected = {
      "GET /v1/species/%2E%2E?q=a%20b HTTP/1.1\r\nHost: " + at + "\r\n" + fields +
          "X-Request-Id: abc\r\n\r\n",
      "GET http://gbif.invalid/v1/species/212 HTTP/1.1\r\nHost: gbif.invalid\r\n" + fields +
          "Proxy-Authorization: Basic YWxpY2U6czpjcmV0\r\nX-Request-Id: abc\r\n\r\n",
  };
  EXPECT_EQ(requests, expected);
}

TEST_F(PoolTest, ABodyTheSinkStopsIsCutShortAndItsConnectionDropped) {
  auto stopped = fetchNow(mock.httpBase() + "v1/occurrence/search?country=NO&limit=300", 1);
  ASSERT_TRUE(stopped && stopped->response);
  EXPECT_FALSE(stopped->error);
  EXPECT_TRUE(stopped->cutShort);
  EXPECT_EQ(stopped->chunks, 1);
  auto next = fetchNow(mock.httpBase() + "rest/v2/alpha/NO");
  ASSERT_TRUE(next && next->response);
  EXPECT_EQ(next->response->status, 200);
  EXPECT_EQ(mock.counters().plainConnections, 2u);
}

TEST_F(PoolTest, ACancelledWaitFailsTheRequestAndDropsItsConnection) {
  const std::string url = mock.httpBase() + "v1/species/fault-hang";
  auto run = [&]() -> asio::awaitable<std::string> {
    std::string error;
    {
      upstream::Get get(client, url);
      // Cancelled once the mock has the request, as when the service's client leaves.
      auto requestRead = [&]() -> asio::awaitable<void> {
        asio::steady_timer step(co_await asio::this_coro::executor);
        while (mock.counters().requests == 0) {
          step.expires_after(5ms);
          co_await step.async_wait(use_tuple);
        }
      };
      co_await (get.head() || requestRead());
      if (get.error() != nullptr) error = *get.error();
      EXPECT_EQ(get.response(), nullptr);
      EXPECT_EQ(get.outcome(), upstream::Outcome::cancelled);
      // A wait that begins after the cancellation ends at once.
      co_await get.body();
    }
    Fetched next = co_await upstream_test::fetch(client, mock.httpBase() + "rest/v2/alpha/NO");
    if (!next.response) error += " (and the next request failed)";
    co_return error;
  };
  EXPECT_EQ(runFor(io, run()), "Get " + url + ": " + std::string(upstream::kCancelledCause));
  EXPECT_EQ(mock.counters().plainConnections, 2u);  // the held one is not reused
}

TEST_F(PoolTest, CountsRequestsByServiceAndOutcome) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(harness::freePort()) + "/";
  struct Case {
    std::string url;
    std::size_t service;
    upstream::Outcome outcome;
  };
  const std::vector<Case> cases = {
      {mock.httpBase() + "rest/v2/alpha/NO", 1, upstream::Outcome::status2xx},
      {mock.httpBase() + "rest/v2/alpha/XX", 1, upstream::Outcome::status4xx},
      {mock.httpBase() + "v1/species/fault-truncate", 0, upstream::Outcome::read},
      {mock.httpBase() + "rest/v2/alpha/fault-redirect-10", 0, upstream::Outcome::redirectLimit},
      {refused, 0, upstream::Outcome::connect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto run = [&]() -> asio::awaitable<upstream::Outcome> {
      upstream::Get get(client, c.url, {}, c.service);
      co_await get.head();
      if (get.error() == nullptr) co_await get.body();
      co_return get.outcome();
    };
    EXPECT_EQ(runFor(io, run()), c.outcome);
  }
  const upstream::ClientStats& stats = *upstream::Client::allStats().front();
  for (const Case& c : cases) {
    EXPECT_EQ(stats.requests[c.service][static_cast<std::size_t>(c.outcome)].value(), 1u) << c.url;
  }
  auto observed = [](const metrics::Histogram& h) {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < metrics::Histogram::kBuckets; ++i) n += h.bucket(i);
    return n;
  };
  EXPECT_EQ(observed(stats.durations[1]), 2u);
  EXPECT_EQ(observed(stats.durations[0]), 3u);
  EXPECT_EQ(stats.connectionsOpened[1].value(), 1u);  // the second took the first's connection
}

TEST_F(PoolTest, TheCallersHeaderGoesWithEveryRequestOfTheChain) {
  auto run = [&]() -> asio::awaitable<long> {
    upstream::Get get(client, mock.httpBase() + "rest/v2/alpha/fault-redirect-2", {}, 0,
                      "X-Request-Id: abc-123");
    co_await get.head();
    co_await get.body();
    co_return get.response() != nullptr ? get.response()->status : 0;
  };
  EXPECT_EQ(runFor(io, run()), 200);
  EXPECT_EQ(mock.requestIds(), (std::vector<std::string>{"abc-123", "abc-123", "abc-123"}));
}

}  // namespace
