/*
 * Copies the proxy variables into strings and picks a request's proxy by its scheme.
 */
#include "client/proxy_settings.hpp"

#include <cstdlib>

#include "client/header_lines.hpp"

namespace client {
namespace {

std::string firstSet(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    // A variable set to nothing is passed over, so the other spelling still counts.
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

}  // namespace

ProxySettings ProxySettings::fromEnvironment() {
  return {firstSet("HTTP_PROXY", "http_proxy"), firstSet("HTTPS_PROXY", "https_proxy"),
          firstSet("NO_PROXY", "no_proxy")};
}

const std::string& ProxySettings::forUrl(std::string_view url) const {
  return isHttpsUrl(url) ? https : http;
}

bool isHttpsUrl(std::string_view url) {
  // substr shortens itself on addresses under six characters, which then fail the size comparison.
  return sameIgnoringCase(url.substr(0, 6), "https:");
}

}  // namespace client
