#pragma once

#include <string>

namespace upstream {

// How a request reaches its origin: directly, or through an http proxy (absolute-form requests
// for http origins, a CONNECT tunnel for https ones).
struct Route {
  bool tls = false;    // the origin is https
  std::string host{};  // the origin's host, an IPv6 literal without brackets
  unsigned short port = 0;
  std::string proxyHost{};  // empty: direct
  unsigned short proxyPort = 0;
  // The Proxy-Authorization value ("Basic ...") for user:password in the proxy's address, else
  // empty.
  std::string proxyAuthorization{};

  bool viaProxy() const { return !proxyHost.empty(); }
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
