#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

// Where a listener listens, as the settings write it: "host:port", ":port" (every interface,
// IPv6 and IPv4) or "[v6]:port". The host is an IP address, an IPv6 one in brackets and an IPv4
// one without; the port is decimal digits only, 1 to 65535.
struct ListenAddress {
  std::string host;  // empty for every interface; an IPv6 address without its brackets
  unsigned short port = 0;
};

// Nothing for text that is not such an address.
std::optional<ListenAddress> parseListenAddress(std::string_view text);

}  // namespace http
