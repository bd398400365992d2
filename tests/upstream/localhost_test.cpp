// localhost and the names under it reach this machine's loopback without the system's
// resolver, which knows them only from /etc/hosts (and names under localhost not at all).
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "tests/support/mock_upstream.hpp"
#include "tests/upstream/fetch.hpp"
#include "upstream/client.hpp"

namespace {

TEST(Localhost, NamesUnderItReachLoopback) {
  mock::MockUpstream upstream{mock::MockOptions{.certDir = ""}};
  boost::asio::io_context io;
  upstream::Client client(io, {.proxies = upstream::ProxySettings{}});
  const std::string port = std::to_string(upstream.httpPort());
  for (const char* host :
       {"localhost", "LocalHost.", "conservation-test.localhost", "a.b.localhost."}) {
    SCOPED_TRACE(host);
    auto fetched = upstream_test::fetchNow(
        io, client, "http://" + std::string(host) + ":" + port + "/rest/v2/alpha/NO");
    ASSERT_TRUE(fetched);
    EXPECT_FALSE(fetched->error) << *fetched->error;
    EXPECT_NE(fetched->body.find(R"("alpha2Code":"NO")"), std::string::npos);
  }
}

}  // namespace
