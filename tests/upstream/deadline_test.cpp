// The client's time limit for a request: the whole chain of redirects and the body included.
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "tests/support/mock_upstream.hpp"
#include "tests/upstream/fetch.hpp"
#include "upstream/client.hpp"

namespace {

using namespace std::chrono_literals;
using upstream_test::fetchNow;

constexpr auto kLimit = 400ms;

class DeadlineTest : public ::testing::Test {
 protected:
  // Every answer of this mock waits 150 ms: one request fits the limit, a chain of four does not.
  mock::MockUpstream upstream{mock::MockOptions{.certDir = "", .delay = 150ms}};
  boost::asio::io_context io;
  upstream::Client client{io, upstream::ClientOptions{.requestTimeout = kLimit, .keepStats = true}};

  std::uint64_t timedOut() const {
    return upstream::Client::allStats()
        .front()
        ->requests[0][static_cast<std::size_t>(upstream::Outcome::timeout)]
        .value();
  }
};

TEST_F(DeadlineTest, ARequestThatTakesTooLongFails) {
  struct Case {
    const char* target;
    const char* failedAt;  // the address of the request in progress when the time ran out
    bool head;             // the answer's head had come
  };
  const Case cases[] = {
      {"v1/species/fault-hang", "v1/species/fault-hang", false},
      // The head comes in time, the body in five pieces 150 ms apart does not.
      {"v1/species/fault-slow-5-150", "v1/species/fault-slow-5-150", true},
      // Each answer alone is in time; the fourth request of the chain is not.
      {"rest/v2/alpha/fault-redirect-3", "rest/v2/alpha/fault-redirect-1", false},
  };
  std::uint64_t expired = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto started = std::chrono::steady_clock::now();
    auto fetched = fetchNow(io, client, upstream.httpBase() + c.target);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->error,
              "Get " + upstream.httpBase() + c.failedAt + ": no complete answer within 400ms");
    EXPECT_EQ(fetched->response.has_value(), c.head);
    EXPECT_GE(took, kLimit);
    EXPECT_LT(took, kLimit + 2s);  // it ended at the limit, not with the answer
    EXPECT_EQ(timedOut(), ++expired);
  }
}

TEST_F(DeadlineTest, AnAnswerWithinTheLimitIsUntouched) {
  auto fetched = fetchNow(io, client, upstream.httpBase() + "rest/v2/alpha/fault-redirect-1");
  ASSERT_TRUE(fetched && fetched->response);
  EXPECT_FALSE(fetched->error);
  EXPECT_NE(fetched->body.find(R"("alpha2Code":"NO")"), std::string::npos);
  // The limit's timer is gone with the request: running on past it changes nothing.
  io.run_for(kLimit + 100ms);
  io.restart();
  EXPECT_EQ(timedOut(), 0u);
}

}  // namespace
