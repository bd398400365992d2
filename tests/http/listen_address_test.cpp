// The one reading of a listener's address, for the settings and the server alike.
#include "http/listen_address.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

// An empty host in the result means the text named none. The brackets around an IPv6 address are
// not part of its host: "[::1]:9464" gives "::1" and 9464.
TEST(ListenAddress, TakesAnIpAddressOrNoneAndAPort) {
  struct Case {
    std::string text, host;
    unsigned short port;
  };
  // Ports 1 and 65535 are the ends of the accepted range. Leading zeros do not matter, so ":007"
  // is port 7.
  const Case cases[] = {
      {":8080", "", 8080},         {"127.0.0.1:9464", "127.0.0.1", 9464},
      {"0.0.0.0:1", "0.0.0.0", 1}, {"[::1]:9464", "::1", 9464},
      {"[::]:65535", "::", 65535}, {":007", "", 7},
  };
  for (const Case& c : cases) {
    std::optional<http::ListenAddress> address = http::parseListenAddress(c.text);
    // Stops the test here, since reading the fields of an empty optional below would be undefined.
    ASSERT_TRUE(address) << c.text;
    EXPECT_EQ(address->host, c.host) << c.text;
    EXPECT_EQ(address->port, c.port) << c.text;
  }
}

// Host names are refused, IPv6 needs its brackets and IPv4 may not have them. A port of 65536 must
// not wrap to 0 in sixteen bits, nor a longer one to some valid port.
TEST(ListenAddress, RefusesWhatIsNoSuchAddress) {
  for (const char* text : {"",
                           "8080",
                           ":",
                           ":0",
                           ":65536",
                           ":99999999999",
                           ":-1",
                           ":+80",
                           ": 80",
                           ":80 ",
                           ":8o",
                           "localhost:9464",
                           "example.org:80",
                           "::1:9464",
                           "[127.0.0.1]:9464",
                           "[::1:9464",
                           "::1]:9464",
                           "[]:9464",
                           "[::1]",
                           "127.0.0.1",
                           "127.0.0.256:80",
                           "1.2.3:80",
                           "127.0.0.1:80:80",
                           "[::1]:80x"}) {
    EXPECT_FALSE(http::parseListenAddress(text)) << text;
  }
}

}  // namespace
