#pragma once

#include <optional>
#include <string>

namespace upstream {

// An http proxy, as the proxy settings name it (ProxySettings) and a route goes through it.
struct Proxy {
  std::string host{};  // an IPv6 literal without its brackets
  unsigned short port = 1080;
  // The Proxy-Authorization value ("Basic ...") for user:password in the proxy's address, else
  // empty.
  std::string authorization{};

  bool operator==(const Proxy&) const = default;
};

// How a request reaches its origin: directly, or through an http proxy (absolute-form requests
// for http origins, a CONNECT tunnel for https ones).
struct Route {
  bool tls = false;    // the origin is https
  std::string host{};  // the origin's host, an IPv6 literal without brackets
  unsigned short port = 0;
  std::optional<Proxy> proxy{};  // none: direct

  bool viaProxy() const { return proxy.has_value(); }
  // Through a proxy to an https origin: the connection is a CONNECT tunnel.
  bool tunnel() const { return tls && viaProxy(); }
  // Through a proxy to an http origin: requests go to the proxy in absolute form.
  bool absoluteForm() const { return !tls && viaProxy(); }
  // The key of the keep-alive pool: routes with equal keys may share a connection.
  std::string key() const;
};

// "host:port", an IPv6 literal in brackets.
std::string hostAndPort(const std::string& host, unsigned short port);

}  // namespace upstream
