// The keep-alive pool keeps at most Pool::kIdlePerRoute idle connections per route: after a
// burst of concurrent requests the rest are closed, not held open for good.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tests/support/mock_upstream.hpp"
#include "tests/upstream/fetch.hpp"
#include "upstream/client.hpp"
#include "upstream/pool.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(PoolBound, ABurstLeavesAtMostTheBoundIdleAndClosesTheRest) {
  constexpr int kBurst = 150;
  constexpr auto kBound = static_cast<std::int64_t>(upstream::Pool::kIdlePerRoute);
  static_assert(kBurst > kBound);
  // Every answer comes late, so that the whole burst is in flight at once, each request on a
  // connection of its own.
  mock::MockUpstream mock{mock::MockOptions{.certDir = "", .delay = 500ms}};
  asio::io_context io;
  upstream::Client client(io);
  int answered = 0;
  for (int i = 0; i < kBurst; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto fetched =
              co_await upstream_test::fetch(client, mock.httpBase() + "rest/v2/alpha/NO");
          if (fetched.response && fetched.response->status == 200) ++answered;
        },
        asio::detached);
  }
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (answered < kBurst && std::chrono::steady_clock::now() < deadline) {
    io.run_one_until(deadline);
  }
  ASSERT_EQ(answered, kBurst);
  EXPECT_EQ(mock.counters().plainConnections, static_cast<std::uint64_t>(kBurst));
  EXPECT_EQ(client.idleConnections(), upstream::Pool::kIdlePerRoute);
  // The mock sees the connections past the bound end.
  const auto settled = std::chrono::steady_clock::now() + 5s;
  while (mock.counters().open > kBound && std::chrono::steady_clock::now() < settled) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(mock.counters().open, kBound) << "idle connections past the bound stay open";
}

}  // namespace
