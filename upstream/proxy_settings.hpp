#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "upstream/route.hpp"

namespace upstream {

// Looks an environment variable up by name; nullptr when it is unset.
using EnvironmentLookup = std::function<const char*(const char* name)>;

// A port as an address writes it: digits only, from 1 to 65535.
std::optional<unsigned short> portNumber(std::string_view text);

// A proxy's address as the client reads it: [http://][user[:password]@]host[:port], the port,
// when given, from 1 to 65535 (1080 when not), the credentials percent-decoded into the
// Proxy-Authorization value. Only http proxies are spoken to (https origins through a CONNECT
// tunnel); socks and https proxies are not. Nothing for an address the client cannot use as a
// proxy.
std::optional<Proxy> parseProxy(std::string_view address);

// The hosts NO_PROXY exempts from the proxies, its list read once. "*" exempts every host;
// otherwise each of its comma-separated entries names a host, a domain with its subdomains (a
// leading dot changes nothing), an IP address, compared without case, or a range of IP
// addresses in CIDR form ("10.0.0.0/8", "::1/128"; only an address as the host is in one), and,
// with ":port", only that port. An entry that can name nothing (a port or a range that cannot
// be) exempts nothing.
class NoProxy {
 public:
  NoProxy() = default;  // exempts no host
  explicit NoProxy(std::string_view list);

  bool exempts(std::string_view host, unsigned short port) const;

 private:
  struct Entry {
    std::string name;  // a host or domain, without dots around it; empty for a range
    bool range = false;
    bool v4 = false;                          // a range's family
    std::array<unsigned char, 16> network{};  // a range's address (the first 4 bytes for IPv4)
    unsigned bits = 0;                        // a range's prefix length
    std::optional<unsigned short> port;       // only this port
  };
  bool everyHost_ = false;
  std::vector<Entry> entries_;
};

// The proxies of the upstream client, read from the environment once, at start (readSettings),
// and kept by every loop's client. For each scheme the upper-case variable wins over the
// lower-case one when both are set and non-empty; none set means a direct connection.
//
// The proxy for each request is chosen by that request's scheme. The client follows redirects
// itself, so every hop of a chain that crosses from http to https (or back) gets the proxy of
// its own scheme, and NO_PROXY is checked against each hop's host.
struct ProxySettings {
  std::optional<Proxy> http{};   // HTTP_PROXY, http_proxy
  std::optional<Proxy> https{};  // HTTPS_PROXY, https_proxy
  NoProxy noProxy{};             // NO_PROXY, no_proxy

  // The variable a proxy is taken from, as the environment has it.
  struct Variable {
    const char* name;
    std::string value;
  };
  // Reads the variables. Nothing, with the variable in `refused`, when a proxy variable names
  // no proxy the client can use (parseProxy); NO_PROXY is never refused.
  static std::optional<ProxySettings> fromEnvironment(const EnvironmentLookup& lookup,
                                                      std::optional<Variable>& refused);

  // The proxy a request to that origin goes through; nullptr: directly.
  const Proxy* forOrigin(bool tls, std::string_view host, unsigned short port) const;
};

}  // namespace upstream
