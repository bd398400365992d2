#pragma once

#include <optional>
#include <string_view>

namespace upstream {

// The parts of an absolute http address a request needs, as views into the address.
struct PlainAddress {
  std::string_view hostAndPort;  // for the Host field, as written: "127.0.0.1:18080"
  std::string_view host;         // without brackets for an IPv6 literal
  unsigned short port = 80;
  std::string_view path;   // as written, percent-escapes kept; empty for "/"
  std::string_view query;  // after '?', or empty
  bool hasQuery = false;
};

// Nothing for an address that is not an absolute http address with a host, or that holds user
// information (never sent) or a port that is not a number.
std::optional<PlainAddress> plainHttpAddress(std::string_view url);

}  // namespace upstream
