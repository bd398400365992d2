// The prototype GET against the mock upstream's answers and faults, and its connection pool.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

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
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "client/get.hpp"
#include "tests/client/fetch.hpp"
#include "tests/harness/service_process.hpp"
#include "tests/support/mock_upstream.hpp"
#include "upstream/get.hpp"
#include "upstream/pool.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;
using asio::ip::tcp;
using client_test::Fetched;
using client_test::field;
using client_test::runFor;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<Fetched> fetch(upstream::Pool& pool, std::string url, int stopAfter = -1) {
  return client_test::fetchWith<upstream::Get>(pool, std::move(url), stopAfter);
}

class UpstreamGetTest : public ::testing::Test {
 protected:
  std::optional<Fetched> fetchNow(std::string url, int stopAfter = -1) {
    return runFor(io, fetch(pool, std::move(url), stopAfter));
  }

  mock::MockUpstream mock{mock::MockOptions{.certDir = ""}};
  asio::io_context io;
  upstream::Pool pool{io};
};

TEST_F(UpstreamGetTest, HandsOverEachKindOfAnswer) {
  const std::string whole = R"("alpha2Code":"NO")";
  struct Case {
    const char* target;   // after the mock's base address
    long status;          // 0: no response handed over, the request failed
    const char* bodyHas;  // "": the body is empty
    bool cutShort;
  };
  const Case cases[] = {
      {"rest/v2/alpha/NO", 200, R"("alpha2Code":"NO")", false},
      {"rest/v2/alpha/XX", 404, R"({"status":404,"message":"Not Found"})", false},
      {"v1/species/fault-500", 500, "<h1>Internal Server Error</h1>", false},
      {"v1/species/fault-reset", 0, "", false},
      {"v1/species/fault-empty", 200, "", false},
      {"v1/species/fault-slow", 200, R"("speciesKey":5231190)", false},
      {"v1/species/fault-truncate", 200, R"({"key":5231190)", true},
      // Decoded when labelled gzip or x-gzip; a damaged stream keeps what decoded before the
      // damage; unlabelled, or in a coding not asked for, the bytes pass as they came.
      {"rest/v2/alpha/fault-gzip", 200, R"("alpha2Code":"NO")", false},
      {"rest/v2/alpha/fault-gzip-x", 200, R"("alpha2Code":"NO")", false},
      {"rest/v2/alpha/fault-gzip-corrupt", 200, R"({"name":"Norway")", true},
      {"rest/v2/alpha/fault-gzip-cut", 200, R"({"name":"Norway")", true},
      {"rest/v2/alpha/fault-gzip-unlabelled", 200, "\x1f\x8b", false},
      {"rest/v2/alpha/fault-br", 200, R"("alpha2Code":"NO")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string url = mock.httpBase() + c.target;
    auto fetched = fetchNow(url);
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->response ? fetched->response->status : 0, c.status);
    if (c.status == 0) {
      ASSERT_TRUE(fetched->error);
      EXPECT_TRUE(fetched->error->starts_with("Get " + url + ": ")) << *fetched->error;
    } else {
      EXPECT_FALSE(fetched->error) << *fetched->error;
    }
    if (*c.bodyHas == '\0') {
      EXPECT_EQ(fetched->body, "");
    } else {
      EXPECT_NE(fetched->body.find(c.bodyHas), std::string::npos) << fetched->body;
    }
    EXPECT_EQ(fetched->cutShort, c.cutShort);
  }
}

TEST_F(UpstreamGetTest, SendsTheTargetAsGivenAndHandsOverTheHeader) {
  const std::string target = "/rest/v2/alpha/%2E%2E?x=%3F%23%20&y=3%26x";
  ASSERT_TRUE(fetchNow(mock.httpBase() + target.substr(1)));
  EXPECT_EQ(mock.targets(), std::vector<std::string>{target});

  auto search = fetchNow(mock.httpBase() + "v1/occurrence/search?country=NO&limit=3");
  ASSERT_TRUE(search && search->response);
  EXPECT_EQ(search->response->protocol, "HTTP/1.1");
  EXPECT_EQ(search->response->reason, "OK");
  EXPECT_EQ(field(*search->response, "content-encoding"), "gzip");  // the mock's, when asked
  EXPECT_TRUE(search->body.starts_with(R"({"offset":0,"limit":3,)")) << search->body;
}

TEST_F(UpstreamGetTest, StreamsALargeGzipBodyInPieces) {
  const std::string url = mock.httpBase() + "v1/occurrence/search?country=NO&limit=300";
  auto fetched = fetchNow(url);
  ASSERT_TRUE(fetched && fetched->response);
  EXPECT_FALSE(fetched->cutShort);
  EXPECT_GT(fetched->chunks, 10);
  // Byte for byte what libcurl hands over.
  client::Client curl(io);
  auto reference = client_test::fetchNow(io, curl, url);
  ASSERT_TRUE(reference);
  EXPECT_GT(reference->body.size(), 1'000'000u);
  EXPECT_TRUE(fetched->body == reference->body);
}

// One lookup of a round: an occurrence search of its own limit, counted when the answer is
// the one asked for. The last to finish wakes the round.
asio::awaitable<void> searchOfLimit(upstream::Pool& pool, std::string base, int limit,
                                    int& answered, int& running, asio::steady_timer& allDone) {
  const std::string text = std::to_string(limit);
  Fetched f = co_await fetch(pool, base + "v1/occurrence/search?country=NO&limit=" + text);
  if (f.response && f.response->status == 200 && !f.cutShort &&
      f.body.starts_with(R"({"offset":0,"limit":)" + text + ",")) {
    ++answered;
  }
  if (--running == 0) allDone.cancel();
}

TEST_F(UpstreamGetTest, ConnectionsAreKeptAndReusedPerOrigin) {
  // Rounds of ten lookups at once, each of its own target: the first round opens ten
  // connections, the others reuse them, and every lookup gets its own answer.
  constexpr int kAtOnce = 10;
  auto round = [this]() -> asio::awaitable<int> {
    int answered = 0;
    int running = kAtOnce;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer allDone(executor, std::chrono::steady_clock::time_point::max());
    for (int i = 1; i <= kAtOnce; ++i) {
      asio::co_spawn(executor, searchOfLimit(pool, mock.httpBase(), i, answered, running, allDone),
                     asio::detached);
    }
    co_await allDone.async_wait(use_tuple);
    co_return answered;
  };
  for (int r = 0; r < 3; ++r) EXPECT_EQ(runFor(io, round()), kAtOnce);
  EXPECT_EQ(mock.counters().requests, 3u * kAtOnce);
  EXPECT_EQ(mock.counters().plainConnections, static_cast<std::uint64_t>(kAtOnce));
  EXPECT_EQ(pool.connectionsOpened(), static_cast<std::size_t>(kAtOnce));
  EXPECT_EQ(pool.idleConnections(), static_cast<std::size_t>(kAtOnce));
}

// A server that answers one request on each connection and then closes it, as a server does
// with an idle connection it no longer wants.
asio::awaitable<void> answerOnceEach(tcp::acceptor& acceptor, int& accepted) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) co_return;
    ++accepted;
    asio::streambuf request;
    auto [readEc, n] = co_await asio::async_read_until(socket, request, "\r\n\r\n", use_tuple);
    if (readEc) continue;
    co_await asio::async_write(
        socket, asio::buffer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 40), use_tuple);
  }
}

TEST_F(UpstreamGetTest, AKeptConnectionTheServerClosedIsReplaced) {
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  int accepted = 0;
  asio::co_spawn(io, answerOnceEach(acceptor, accepted), asio::detached);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";
  for (int i = 0; i < 2; ++i) {
    auto fetched = fetchNow(url);
    ASSERT_TRUE(fetched);
    EXPECT_FALSE(fetched->error) << *fetched->error;
    EXPECT_EQ(fetched->body, "ok");
  }
  EXPECT_EQ(accepted, 2);
  EXPECT_EQ(pool.connectionsOpened(), 2u);
}

TEST_F(UpstreamGetTest, ABodyTheSinkStopsIsCutShortAndItsConnectionDropped) {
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

TEST_F(UpstreamGetTest, ACancelledWaitFailsTheRequest) {
  const std::string url = mock.httpBase() + "v1/species/fault-hang";
  auto run = [&]() -> asio::awaitable<std::string> {
    std::string error;
    {
      upstream::Get get(pool, url);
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
    }
    Fetched next = co_await fetch(pool, mock.httpBase() + "rest/v2/alpha/NO");
    if (!next.response) error += " (and the next request failed)";
    co_return error;
  };
  EXPECT_EQ(runFor(io, run()), "Get " + url + ": " + std::string(client::kCancelledCause));
  EXPECT_EQ(mock.counters().plainConnections, 2u);  // the held one is not reused
}

TEST_F(UpstreamGetTest, FailuresNameTheAddress) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(harness::freePort()) + "/";
  auto fetched = fetchNow(refused);
  ASSERT_TRUE(fetched && fetched->error);
  EXPECT_TRUE(fetched->error->starts_with("Get " + refused + ": Failed to connect to 127.0.0.1"))
      << *fetched->error;
  EXPECT_FALSE(fetched->response);

  fetched = fetchNow("https://localhost/");
  ASSERT_TRUE(fetched && fetched->error);
  EXPECT_EQ(*fetched->error,
            "Get https://localhost/: URL rejected: Malformed input to a URL function");
}

}  // namespace
