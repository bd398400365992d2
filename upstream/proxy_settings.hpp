#pragma once

#include <array>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace upstream {

// Looks an environment variable up by name; nullptr when it is unset.
using EnvironmentLookup = std::function<const char*(const char* name)>;

// The variable a setting is taken from: the upper-case one when it is set and non-empty, else
// the lower-case one; nothing when neither is.
struct ChosenVariable {
  const char* name;
  std::string value;
};
std::optional<ChosenVariable> chooseVariable(const EnvironmentLookup& lookup, const char* upper,
                                             const char* lower);

// The variables that name a proxy, by scheme.
inline constexpr std::array<std::pair<const char*, const char*>, 2> kProxyVariables = {{
    {"HTTP_PROXY", "http_proxy"},
    {"HTTPS_PROXY", "https_proxy"},
}};

// A port as an address writes it: digits only, from 1 to 65535.
std::optional<unsigned short> portNumber(std::string_view text);

// A proxy's address as the client reads it: [http://][user[:password]@]host[:port], the port,
// when given, from 1 to 65535 (1080 when not). Only http proxies are spoken to (https origins
// through a CONNECT tunnel); socks and https proxies are not.
struct ProxyAddress {
  std::string host;  // an IPv6 literal without its brackets
  unsigned short port = 1080;
  std::optional<std::string> credentials;  // "user:password", decoded
};
// Nothing for an address the client cannot use as a proxy.
std::optional<ProxyAddress> parseProxyAddress(std::string_view address);

// The proxies named by the environment, read once when a Client is made. For each scheme the
// upper-case variable wins over the lower-case one when both are set and non-empty; an empty
// proxy means a direct connection.
//
// The proxy for each request is chosen by that request's scheme. The client follows redirects
// itself, so every hop of a chain that crosses from http to https (or back) gets the proxy of
// its own scheme, and NO_PROXY is checked against each hop's host.
struct ProxySettings {
  std::string http{};     // HTTP_PROXY, http_proxy
  std::string https{};    // HTTPS_PROXY, https_proxy
  std::string noProxy{};  // NO_PROXY, no_proxy

  static ProxySettings fromEnvironment(const EnvironmentLookup& lookup = [](const char* name) {
    return std::getenv(name);
  });
  // Whether NO_PROXY exempts the host (and port): "*" exempts every host; otherwise each of its
  // comma-separated entries names a host, a domain with its subdomains (a leading dot changes
  // nothing), an IP address, compared without case, or a range of IP addresses in CIDR form
  // ("10.0.0.0/8", "::1/128"; only an address as the host is in one), and, with ":port", only
  // that port.
  bool exempts(std::string_view host, unsigned short port) const;
};

}  // namespace upstream
