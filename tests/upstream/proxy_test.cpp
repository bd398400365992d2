// Proxies named by the environment, read once (as at start) and kept by the Client.
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tests/support/mock_upstream.hpp"
#include "tests/upstream/fetch.hpp"
#include "upstream/client.hpp"

namespace {

const char* const kProxyVariables[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                       "https_proxy", "NO_PROXY",   "no_proxy"};

// Clears the proxy variables for a test and puts back what was there.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kProxyVariables) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const char* name : kProxyVariables) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

  mock::MockUpstream upstream{mock::MockOptions{.certDir = ""}};

 private:
  std::map<std::string, std::string> saved_;
};

struct ProxyCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> environment;  // "{mock}", "{refused}"
  bool viaProxy;  // the request names a host only the proxy can reach
};

TEST_F(ProxyTest, TakesTheProxyForTheSchemeFromEitherCaseUpperFirst) {
  const std::vector<ProxyCase> cases = {
      {"upper case", {{"HTTP_PROXY", "{mock}"}}, true},
      {"lower case", {{"http_proxy", "{mock}"}}, true},
      {"upper wins", {{"HTTP_PROXY", "{mock}"}, {"http_proxy", "{refused}"}}, true},
      {"empty upper is unset", {{"HTTP_PROXY", ""}, {"http_proxy", "{mock}"}}, true},
      {"https proxy is not for http", {{"HTTPS_PROXY", "{refused}"}}, false},
      {"NO_PROXY excludes the host",
       {{"HTTP_PROXY", "{refused}"}, {"NO_PROXY", "127.0.0.1"}},
       false},
      {"no_proxy excludes the host",
       {{"http_proxy", "{refused}"}, {"no_proxy", "127.0.0.1"}},
       false},
  };
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::string refused = "http://127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();
  std::string proxy = "127.0.0.1:" + std::to_string(upstream.httpPort());

  for (const ProxyCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : kProxyVariables) ::unsetenv(name);
    for (auto [name, value] : c.environment) {
      std::string text = value;
      if (text == "{mock}") text = proxy;
      if (text == "{refused}") text = refused;
      ::setenv(name, text.c_str(), 1);
    }
    std::uint64_t proxiedBefore = upstream.counters().proxied;
    std::string url = c.viaProxy ? "http://gbif.invalid/v1/species/212/name"
                                 : upstream.httpBase() + "v1/species/212/name";
    std::optional<upstream_test::Fetched> fetched;
    {
      std::optional<upstream::ProxySettings::Variable> bad;
      std::optional<upstream::ProxySettings> proxies = upstream::ProxySettings::fromEnvironment(
          [](const char* name) { return std::getenv(name); }, bad);
      ASSERT_TRUE(proxies) << bad->name;
      upstream::Client client(io, {.proxies = *proxies});
      fetched = upstream_test::fetchNow(io, client, url);
    }
    ASSERT_TRUE(fetched);
    ASSERT_FALSE(fetched->error) << *fetched->error;
    EXPECT_NE(fetched->body.find(R"("canonicalName":"Aves")"), std::string::npos);
    EXPECT_EQ(upstream.counters().proxied - proxiedBefore, c.viaProxy ? 1u : 0u);
    EXPECT_EQ(upstream.targets().back(), c.viaProxy ? url : "/v1/species/212/name");
  }
}

}  // namespace
