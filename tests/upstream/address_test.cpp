#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "upstream/address.hpp"

namespace {

TEST(PlainHttpAddress, SplitsWhatARequestNeeds) {
  struct Case {
    const char* url;
    const char* hostAndPort;
    const char* host;
    unsigned short port;
    const char* path;
    const char* query;  // nullptr: none
  };
  const Case cases[] = {
      {"http://127.0.0.1:18080/v1/occurrence/search?country=NO&limit=3", "127.0.0.1:18080",
       "127.0.0.1", 18080, "/v1/occurrence/search", "country=NO&limit=3"},
      // Escapes and dot segments as written: the caller has encoded them.
      {"http://api.gbif.org/v1/species/%2E%2E/name", "api.gbif.org", "api.gbif.org", 80,
       "/v1/species/%2E%2E/name", nullptr},
      {"http://[::1]:8080/", "[::1]:8080", "::1", 8080, "/", nullptr},
      {"http://localhost", "localhost", "localhost", 80, "", nullptr},
      {"http://h/?", "h", "h", 80, "/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::optional<upstream::PlainAddress> a = upstream::plainHttpAddress(c.url);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->hostAndPort, c.hostAndPort);
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->path, c.path);
    EXPECT_EQ(a->hasQuery, c.query != nullptr);
    EXPECT_EQ(a->query, c.query != nullptr ? c.query : "");
  }
}

TEST(PlainHttpAddress, RefusesWhatItCannotSend) {
  for (const char* url :
       {"https://restcountries.com/", "http://user:secret@host/", "http:///x", "http://host:0/",
        "http://host:65536/", "http://host:8o/", "/relative", "http://host/a b"}) {
    EXPECT_FALSE(upstream::plainHttpAddress(url)) << url;
  }
}

}  // namespace
