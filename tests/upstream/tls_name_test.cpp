// The name in the server's certificate is checked: a certificate signed by a trusted CA but
// issued for another host is refused, asked for by name or by address, directly or through a
// proxy's tunnel. Without that check anyone with a certificate of their own could stand in for
// the upstream.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "tests/support/mock_upstream.hpp"
#include "tests/upstream/fetch.hpp"
#include "upstream/client.hpp"

namespace {

struct NameCase {
  const char* name;
  const char* certificate;  // what the mock shows: "server" (localhost, 127.0.0.1) or "other"
  const char* host;         // what the address names
  bool tunnel;              // through the mock as an http proxy
  const char* cause;        // "": the answer is read
};

TEST(TlsName, ACertificateForAnotherNameIsRefused) {
  const std::vector<NameCase> cases = {
      {"by name", "server", "localhost", false, ""},
      {"by name through a tunnel", "server", "localhost", true, ""},
      {"another name", "other", "localhost", false, "SSL certificate problem: hostname mismatch"},
      {"another name through a tunnel", "other", "localhost", true,
       "SSL certificate problem: hostname mismatch"},
      {"another name for an address", "other", "127.0.0.1", false,
       "SSL certificate problem: IP address mismatch"},
  };
  const auto trusting =
      std::make_shared<const upstream::TlsContext>(mock::defaultCertDir() + "/ca.pem");
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    mock::MockUpstream upstream{mock::MockOptions{.certName = c.certificate}};
    boost::asio::io_context io;
    upstream::ProxySettings proxies;
    if (c.tunnel) {
      proxies.https =
          upstream::parseProxy("http://127.0.0.1:" + std::to_string(upstream.httpPort()));
    }
    upstream::Client client(io, {.tls = trusting, .proxies = proxies});
    const std::string url = upstream.httpsBase(c.host) + "rest/v2/alpha/DK";
    auto fetched = upstream_test::fetchNow(io, client, url);
    ASSERT_TRUE(fetched);
    EXPECT_EQ(upstream.counters().tunnels, c.tunnel ? 1u : 0u);
    if (*c.cause == '\0') {
      EXPECT_FALSE(fetched->error) << *fetched->error;
      EXPECT_NE(fetched->body.find(R"("alpha2Code":"DK")"), std::string::npos);
      continue;
    }
    if (!fetched->error) {
      ADD_FAILURE() << "NO NAME CHECK: a certificate for other.test was taken for " << c.host;
      continue;
    }
    EXPECT_EQ(*fetched->error, "Get " + url + ": " + c.cause);
    EXPECT_FALSE(fetched->response);
    EXPECT_EQ(upstream.counters().requests, 0u) << "the request went to the wrong server";
  }
}

}  // namespace
