// The credentials in a proxy's address are the proxy's: they go in its CONNECT request, or in a
// request it relays in absolute form, and never inside a tunnel, where only the origin reads
// them.
#include <cctype>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "tests/support/mock_upstream.hpp"
#include "tests/upstream/fetch.hpp"
#include "upstream/client.hpp"

namespace {

constexpr std::string_view kField = "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n";

bool hasProxyAuthorization(std::string head) {
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head.find("\nproxy-authorization:") != std::string::npos;
}

struct CredentialsCase {
  const char* name;
  bool https;          // through a tunnel; else in absolute form
  const char* target;  // after the base address
  std::size_t gets;    // requests of the chain
};

TEST(ProxyCredentials, GoToTheProxyAndNeverThroughTheTunnel) {
  const std::vector<CredentialsCase> cases = {
      {"tunnel", true, "rest/v2/alpha/DK", 1},
      {"tunnel, redirected", true, "rest/v2/alpha/fault-redirect-2", 3},
      {"absolute form", false, "rest/v2/alpha/DK", 1},
  };
  const auto trusting =
      std::make_shared<const upstream::TlsContext>(mock::defaultCertDir() + "/ca.pem");
  for (const CredentialsCase& c : cases) {
    SCOPED_TRACE(c.name);
    mock::MockUpstream upstream;  // the origin, and the proxy on its plain port
    const std::string proxy =
        "http://alice:s3cret@127.0.0.1:" + std::to_string(upstream.httpPort());
    boost::asio::io_context io;
    upstream::Client client(
        io, {.tls = trusting,
             .proxies = upstream::ProxySettings{.http = upstream::parseProxy(proxy),
                                                .https = upstream::parseProxy(proxy)}});
    const std::string base = c.https ? upstream.httpsBase() : "http://restcountries.invalid/";
    auto fetched = upstream_test::fetchNow(io, client, base + c.target);
    ASSERT_TRUE(fetched && fetched->response);
    EXPECT_FALSE(fetched->error) << *fetched->error;
    EXPECT_EQ(fetched->response->status, 200);

    std::size_t gets = 0;
    for (const std::string& head : upstream.requestHeads()) {
      if (head.starts_with("CONNECT ")) {
        EXPECT_TRUE(c.https) << head;
        EXPECT_NE(head.find(kField), std::string::npos) << head;
        continue;
      }
      ++gets;
      if (c.https) {
        EXPECT_FALSE(hasProxyAuthorization(head))
            << "the proxy's password leaked to the origin through the tunnel:\n"
            << head;
      } else {
        // The proxy reads the request itself: the credentials are for it.
        EXPECT_NE(head.find(kField), std::string::npos) << head;
      }
    }
    EXPECT_EQ(gets, c.gets);
    EXPECT_EQ(upstream.counters().tunnels > 0, c.https);
  }
}

}  // namespace
