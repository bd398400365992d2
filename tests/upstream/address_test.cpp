// What each request of a chain sends where: the target and Host field, the route under the
// proxies, and where a Location field leads. Addresses are only parsed here, never connected to:
// 192.0.2.0/24 is kept for documentation.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "upstream/address.hpp"
#include "upstream/proxy_settings.hpp"

namespace {

using upstream::ProxySettings;

TEST(Hop, SendsTheAddressAsWrittenToItsRoute) {
  const ProxySettings direct;
  const ProxySettings proxied{
      .http = upstream::parseProxy("http://alice:s%3Acret@proxy.internal:3128"),
      .https = upstream::parseProxy("proxy.internal"),
      .noProxy = upstream::NoProxy("localhost, .example.org")};
  struct Case {
    const char* url;
    const ProxySettings* proxies;
    const char* target;
    const char* host;  // the Host field
    const char* routeHost;
    unsigned short port;
    bool tls;
    const char* proxyHost;  // "": direct
    unsigned short proxyPort;
  };
  const Case cases[] = {
      {"http://192.0.2.10:18080/v1/occurrence/search?country=NO&limit=3", &direct,
       "/v1/occurrence/search?country=NO&limit=3", "192.0.2.10:18080", "192.0.2.10", 18080, false,
       "", 0},
      // Escapes and dot segments as written: the caller has encoded them.
      {"http://api.gbif.org/v1/species/%2E%2E/name", &direct, "/v1/species/%2E%2E/name",
       "api.gbif.org", "api.gbif.org", 80, false, "", 0},
      {"https://[::1]:8443", &direct, "/", "[::1]:8443", "::1", 8443, true, "", 0},
      {"http://h/?#part", &direct, "/?", "h", "h", 80, false, "", 0},
      // An http origin through the proxy: the whole address as the target.
      {"http://api.gbif.org/v1/species/212?x=1", &proxied, "http://api.gbif.org/v1/species/212?x=1",
       "api.gbif.org", "api.gbif.org", 80, false, "proxy.internal", 3128},
      // An https origin through the proxy's tunnel: origin-form; the default proxy port.
      {"https://restcountries.com/rest/v2/alpha/NO", &proxied, "/rest/v2/alpha/NO",
       "restcountries.com", "restcountries.com", 443, true, "proxy.internal", 1080},
      // NO_PROXY's hosts and domains go direct.
      {"http://localhost:8080/", &proxied, "/", "localhost:8080", "localhost", 8080, false, "", 0},
      {"http://www.example.org/", &proxied, "/", "www.example.org", "www.example.org", 80, false,
       "", 0},
  };
  // Parsed whole, and through a loop's origins: the first time and once the origin is known.
  upstream::OriginHops direct_origins;
  upstream::OriginHops proxied_origins;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    upstream::OriginHops& origins = c.proxies == &direct ? direct_origins : proxied_origins;
    for (int way = 0; way < 3; ++way) {
      SCOPED_TRACE(way);
      std::string cause;
      std::optional<upstream::Hop> hop = way == 0 ? upstream::hopFor(c.url, *c.proxies, cause)
                                                  : origins.hopFor(c.url, *c.proxies, cause);
      ASSERT_TRUE(hop) << cause;
      EXPECT_EQ(hop->target, c.target);
      EXPECT_EQ(hop->host, c.host);
      EXPECT_EQ(hop->route.host, c.routeHost);
      EXPECT_EQ(hop->route.port, c.port);
      EXPECT_EQ(hop->route.tls, c.tls);
      EXPECT_EQ(hop->route.proxy ? hop->route.proxy->host : "", c.proxyHost);
      EXPECT_EQ(hop->route.proxy ? hop->route.proxy->port : 0, c.proxyPort);
      EXPECT_EQ(hop->route.proxy, upstream::hopFor(c.url, *c.proxies, cause)->route.proxy);
    }
  }
  std::string cause;
  auto withCredentials = upstream::hopFor("http://api.gbif.org/", proxied, cause);
  ASSERT_TRUE(withCredentials && withCredentials->route.proxy);
  EXPECT_EQ(withCredentials->route.proxy->authorization, "Basic YWxpY2U6czpjcmV0");
  // Routes differ by their proxy, so they share no connection.
  EXPECT_NE(withCredentials->route.key(),
            upstream::hopFor("http://api.gbif.org/", direct, cause)->route.key());
}

TEST(Hop, RefusesWhatItCannotSend) {
  const ProxySettings direct;
  upstream::OriginHops origins;
  std::string known;
  ASSERT_TRUE(origins.hopFor("http://host/", direct, known));
  for (const char* url :
       {"ftp://host/", "http:///x", "http://host:0/", "http://host:65536/", "http://host:8o/",
        "/relative", "http://host/a b", "http://host/%zz", "http://host/a%2", "http://host/<a>",
        "http://host/a\x7f", "ht tp://host/", "http:/x://host/"}) {
    std::string cause;
    EXPECT_FALSE(upstream::hopFor(url, direct, cause)) << url;
    EXPECT_FALSE(cause.empty()) << url;
    // The same refusal, in the same words, through the origins (some of a known one).
    std::string through;
    EXPECT_FALSE(origins.hopFor(url, direct, through)) << url;
    EXPECT_EQ(through, cause) << url;
  }
}

// The proxy variables' values, parsed once into the proxies the client keeps: where to connect,
// and the Proxy-Authorization value of the address's credentials.
TEST(Proxy, IsReadOnceWithItsAuthorization) {
  struct Case {
    const char* address;
    const char* host;  // nullptr: refused
    unsigned short port;
    const char* authorization;
  };
  const Case cases[] = {
      {"proxy.internal:3128", "proxy.internal", 3128, ""},
      {"http://proxy.internal", "proxy.internal", 1080, ""},
      {"HTTP://[::1]:3128/", "::1", 3128, ""},
      // "alice:s:cret", decoded, in base64.
      {"http://alice:s%3Acret@proxy.internal:3128", "proxy.internal", 3128,
       "Basic YWxpY2U6czpjcmV0"},
      {"user:secret@127.0.0.1", "127.0.0.1", 1080, "Basic dXNlcjpzZWNyZXQ="},
      {"http://alice@proxy.internal", "proxy.internal", 1080, "Basic YWxpY2U6"},
      {"http://:3128", nullptr, 0, nullptr},
      {"http://proxy.internal:0", nullptr, 0, nullptr},
      {"http://proxy.internal:65536", nullptr, 0, nullptr},
      {"proxy.internal:31x", nullptr, 0, nullptr},
      {"https://proxy.internal", nullptr, 0, nullptr},
      {"socks5://proxy.internal:1080", nullptr, 0, nullptr},
      {"::not a url::", nullptr, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    std::optional<upstream::Proxy> proxy = upstream::parseProxy(c.address);
    if (c.host == nullptr) {
      EXPECT_FALSE(proxy);
      continue;
    }
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->host, c.host);
    EXPECT_EQ(proxy->port, c.port);
    EXPECT_EQ(proxy->authorization, c.authorization);
  }
}

// More origins than it keeps, asked in turn: each address still gets its own origin's hop.
TEST(Hop, OriginsPastTheirRoomKeepEachAddressToItsOwn) {
  const ProxySettings direct;
  upstream::OriginHops origins;
  for (int round = 0; round < 3; ++round) {
    for (int i = 1; i <= 20; ++i) {
      const std::string host = "192.0.2." + std::to_string(i);
      std::string cause;
      auto hop = origins.hopFor(
          "http://" + host + ":" + std::to_string(8000 + i) + "/p?i=" + std::to_string(i), direct,
          cause);
      ASSERT_TRUE(hop) << cause;
      EXPECT_EQ(hop->route.host, host);
      EXPECT_EQ(hop->route.port, 8000 + i);
      EXPECT_EQ(hop->target, "/p?i=" + std::to_string(i));
    }
  }
}

TEST(NoProxy, ExemptsHostsDomainsAndPortsAsListed) {
  struct Case {
    const char* noProxy;
    const char* host;
    unsigned short port;
    bool exempt;
  };
  const Case cases[] = {
      {"", "example.org", 80, false},
      {"*", "example.org", 80, true},
      {"example.org", "example.org", 80, true},
      {"example.org", "EXAMPLE.org", 80, true},
      {"example.org", "api.example.org", 80, true},
      {".example.org", "api.example.org", 80, true},
      {".example.org", "example.org", 80, true},
      {"example.org", "badexample.org", 80, false},
      {"api.example.org", "example.org", 80, false},
      {"a.test, 127.0.0.1 ,b.test", "127.0.0.1", 80, true},
      {"127.0.0.1", "127.0.0.10", 80, false},
      {"example.org:8080", "example.org", 8080, true},
      {"example.org:8080", "example.org", 80, false},
      {"example.org:70000", "example.org", 70000 - 65536, false},  // no port: not cut to 16 bits
      {"example.org:8o", "example.org", 8, false},
      {"[::1]:8443", "::1", 8443, true},
      {"::1", "::1", 80, true},
      // CIDR ranges hold the addresses a host is written as; a name is in none.
      {"127.0.0.0/8", "127.12.0.1", 80, true},
      {"10.0.0.0/8", "11.0.0.1", 80, false},
      {"a.test,10.0.0.0/8", "10.255.255.255", 443, true},
      {"192.168.1.0/23", "192.168.0.7", 80, true},
      {"192.168.1.0/23", "192.168.2.7", 80, false},
      {"0.0.0.0/0", "203.0.113.9", 80, true},
      {"127.0.0.1/32", "127.0.0.2", 80, false},
      {"::1/128", "::1", 80, true},
      {"fd00::/8", "fd12:3456::1", 80, true},
      {"fd00::/8", "fe80::1", 80, false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", 80, false},  // a range holds addresses of its family
      {"127.0.0.0/8", "localhost", 80, false},
      {"10.0.0.0/33", "10.0.0.1", 80, false},  // no such range
      {"10.0.0.0/", "10.0.0.1", 80, false},
      {"10.0.0.0/8x", "10.0.0.1", 80, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.noProxy) + " / " + c.host);
    EXPECT_EQ(upstream::NoProxy(c.noProxy).exempts(c.host, c.port), c.exempt);
  }
}

TEST(Location, IsResolvedAgainstTheAddressThatAnswered) {
  const std::string base = "http://192.0.2.10:8080/rest/v2/alpha/fault-redirect-3?x=1";
  struct Case {
    const char* location;
    const char* resolved;  // nullptr: refused
  };
  const Case cases[] = {
      {"/rest/v2/alpha/NO", "http://192.0.2.10:8080/rest/v2/alpha/NO"},
      {"NO?y=2", "http://192.0.2.10:8080/rest/v2/alpha/NO?y=2"},
      {"../../v3/SE", "http://192.0.2.10:8080/rest/v3/SE"},
      {"//other:81/a", "http://other:81/a"},
      {"https://restcountries.com/a#b", "https://restcountries.com/a"},
      {"/a b/\xc3\xa6", "http://192.0.2.10:8080/a%20b/%C3%A6"},
      {"/x\ry\x1b[2J\x7f", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    std::string problem;
    std::optional<std::string> resolved = upstream::resolveLocation(base, c.location, problem);
    if (c.resolved == nullptr) {
      EXPECT_FALSE(resolved);
      EXPECT_FALSE(problem.empty());
    } else {
      EXPECT_EQ(resolved, c.resolved) << problem;
    }
  }
}

}  // namespace
