// The connect time shared over the resolved addresses: an address that never answers costs its
// share of the time, and the addresses after it are still tried.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "upstream/connect.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A loopback address that neither takes nor refuses a connection, as a host that is down
// behind a firewall: a listener that never accepts, its queue held full by one connection, so
// that the kernel drops every further attempt without a word.
class DeadAddress {
 public:
  explicit DeadAddress(asio::io_context& io) : acceptor_(io), filler_(io) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen(0);
    filler_.connect(acceptor_.local_endpoint());
  }
  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

 private:
  tcp::acceptor acceptor_;
  tcp::socket filler_;
};

TEST(ConnectShare, ADeadAddressLeavesTimeForTheNext) {
  asio::io_context io;
  DeadAddress dead(io);
  tcp::acceptor live(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::endpoint refused;
  {
    tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
    refused = closed.local_endpoint();
  }
  const tcp::endpoint kDead = dead.endpoint(), kLive = live.local_endpoint();
  const std::vector<std::vector<tcp::endpoint>> cases = {
      {kDead, kLive},
      {kDead, kDead, kLive},
      {kDead, refused, kLive},
  };
  constexpr auto kLimit = 1500ms;
  for (const auto& addresses : cases) {
    SCOPED_TRACE(::testing::PrintToString(addresses));
    std::optional<upstream::Connected> result;
    const auto started = std::chrono::steady_clock::now();
    asio::co_spawn(io, upstream::connectAny(addresses, "localhost", 80, started + kLimit),
                   [&](std::exception_ptr, upstream::Connected c) { result = std::move(c); });
    io.restart();
    io.run_for(kLimit + 2s);
    ASSERT_TRUE(result) << "connectAny did not finish";
    ASSERT_TRUE(result->connection)
        << result->cause << ": the dead address took all the time, the live one was not tried";
    EXPECT_EQ(result->connection->socket().remote_endpoint(), kLive);
    EXPECT_LT(std::chrono::steady_clock::now() - started, kLimit);
  }
}

}  // namespace
