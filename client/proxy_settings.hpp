#pragma once

#include <string>
#include <string_view>

namespace client {

// The proxies named by the environment, read once when a Client is made. For each scheme the
// upper-case variable wins over the lower-case one when both are set and non-empty; an empty
// proxy means a direct connection.
//
// libcurl reads only the lower-case http_proxy, so rather than let it look at the environment
// we hand it the proxy for each request explicitly, chosen by that request's scheme. The client
// follows redirects itself, so every hop of a chain that crosses from http to https (or back)
// gets the proxy of its own scheme, and NO_PROXY is checked against each hop's host by libcurl.
struct ProxySettings {
  std::string http;     // HTTP_PROXY, http_proxy
  std::string https;    // HTTPS_PROXY, https_proxy
  std::string noProxy;  // NO_PROXY, no_proxy

  static ProxySettings fromEnvironment();
  const std::string& forUrl(std::string_view url) const;
};

// Whether an address's scheme is https, in any case.
bool isHttpsUrl(std::string_view url);

}  // namespace client
