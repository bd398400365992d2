#include "client/proxy_settings.hpp"

#include <strings.h>
#include <cstdlib>

namespace client {
namespace {

std::string firstSet(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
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
  bool secure = url.size() >= 6 && ::strncasecmp(url.data(), "https:", 6) == 0;
  return secure ? https : http;
}

}  // namespace client
