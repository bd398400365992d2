// https against the mock's certificate, signed by the test CA.
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "tests/support/mock_upstream.hpp"
#include "tests/upstream/fetch.hpp"
#include "upstream/client.hpp"

namespace {

class TlsTest : public ::testing::Test {
 protected:
  mock::MockUpstream upstream;
  boost::asio::io_context io;
  const std::string testCa = mock::defaultCertDir() + "/ca.pem";
};

TEST_F(TlsTest, ReadsTheAnswerWhenTheTestCaIsTrusted) {
  upstream::Client client(
      io, upstream::ClientOptions{.tls = std::make_shared<const upstream::TlsContext>(testCa)});
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto fetched =
        upstream_test::fetchNow(io, client, upstream.httpsBase(host) + "rest/v2/alpha/DK");
    ASSERT_TRUE(fetched && fetched->response);
    EXPECT_FALSE(fetched->error) << *fetched->error;
    EXPECT_EQ(fetched->response->status, 200);
    EXPECT_NE(fetched->body.find(R"("alpha2Code":"DK")"), std::string::npos);
  }
  EXPECT_GE(upstream.counters().tlsConnections, 2u);
}

TEST_F(TlsTest, RefusesTheCertificateWhenOnlySystemRootsAreTrusted) {
  upstream::Client client(io, upstream::ClientOptions{});
  std::string url = upstream.httpsBase() + "rest/v2/alpha/DK";
  auto fetched = upstream_test::fetchNow(io, client, url);
  ASSERT_TRUE(fetched && fetched->error);
  EXPECT_FALSE(fetched->response);
  EXPECT_TRUE(fetched->error->starts_with("Get " + url + ": ")) << *fetched->error;
  EXPECT_NE(fetched->error->find("certificate"), std::string::npos) << *fetched->error;
  EXPECT_EQ(upstream.counters().requests, 0u);
}

}  // namespace
