// Interim answers (1xx but 101) before the answer: each is read and passed over, whatever its
// status, and the answer after them is the one handed over.
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "tests/support/mock_upstream.hpp"
#include "tests/upstream/fetch.hpp"
#include "upstream/client.hpp"

namespace {

TEST(InterimAnswers, ArePassedOverForTheAnswerAfterThem) {
  mock::MockUpstream upstream{mock::MockOptions{.certDir = ""}};
  boost::asio::io_context io;
  upstream::Client client(io);
  for (const char* interim : {"100", "102", "103", "100-103", "103-103", "199"}) {
    SCOPED_TRACE(interim);
    const std::string url = upstream.httpBase() + "rest/v2/alpha/fault-interim-" + interim;
    auto fetched = upstream_test::fetchNow(io, client, url);
    ASSERT_TRUE(fetched && fetched->response);
    EXPECT_FALSE(fetched->error) << *fetched->error;
    EXPECT_EQ(fetched->response->status, 200) << "an interim answer was taken as the answer";
    EXPECT_EQ(fetched->response->reason, "OK");
    EXPECT_EQ(upstream_test::field(*fetched->response, "Link"), "");  // 103's own field
    EXPECT_NE(fetched->body.find(R"("alpha2Code":"NO")"), std::string::npos) << fetched->body;
  }
  // Over one connection: what followed each answer was read with it.
  EXPECT_EQ(upstream.counters().plainConnections, 1u);
}

}  // namespace
