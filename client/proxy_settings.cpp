/*
 * Reads the proxy settings through a lookup passed in, checks whether a proxy address can be used,
 * and picks a request's proxy by its URL's scheme. A missing or empty variable ends up as an empty
 * string, which stands for a direct connection.
 */
#include "client/proxy_settings.hpp"

#include <curl/curl.h>
#include <strings.h>

#include "client/header_lines.hpp"

namespace client {
namespace {

std::string valueOf(const EnvironmentLookup& lookup, const char* upper, const char* lower) {
  std::optional<ChosenVariable> chosen = chooseVariable(lookup, upper, lower);
  return chosen ? std::move(chosen->value) : std::string();
}

bool knownProxyScheme(const char* scheme) {
  for (const char* known : {"http", "https", "socks", "socks4", "socks4a", "socks5", "socks5h"}) {
    if (::strcasecmp(scheme, known) == 0) return true;
  }
  return false;
}

}  // namespace

std::optional<ChosenVariable> chooseVariable(const EnvironmentLookup& lookup, const char* upper,
                                             const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = lookup(name);
    // An upper-case variable set to nothing does not hide the lower-case one: "" and "proxy:3128"
    // give "proxy:3128".
    if (value != nullptr && *value != '\0') return ChosenVariable{name, value};
  }
  return std::nullopt;
}

ProxySettings ProxySettings::fromEnvironment(const EnvironmentLookup& lookup) {
  const auto& [http, https] = kProxyVariables;
  return {valueOf(lookup, http.first, http.second), valueOf(lookup, https.first, https.second),
          valueOf(lookup, "NO_PROXY", "no_proxy")};
}

// Parsed the way libcurl parses a proxy: an address without a scheme is taken as http.
bool usableProxyAddress(const std::string& address) {
  CURLU* url = curl_url();
  char* scheme = nullptr;
  bool ok = curl_url_set(url, CURLUPART_URL, address.c_str(),
                         CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) == CURLUE_OK &&
            curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            knownProxyScheme(scheme);
  // A proxy spoken to over TLS needs a TLS library that can.
  if (ok && ::strcasecmp(scheme, "https") == 0) {
    ok = (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTPS_PROXY) != 0;
  }
  curl_free(scheme);
  // libcurl takes port 0 too, and then connects to nothing.
  char* port = nullptr;
  // Without a port in the address this call fails and ok stays as it was: "proxy" passes,
  // "proxy:0" does not.
  if (ok && curl_url_get(url, CURLUPART_PORT, &port, 0) == CURLUE_OK) {
    ok = std::string_view(port) != "0";
  }
  curl_free(port);
  curl_url_cleanup(url);
  return ok;
}

const std::string& ProxySettings::forUrl(std::string_view url) const {
  return isHttpsUrl(url) ? https : http;
}

bool isHttpsUrl(std::string_view url) {
  // substr stops at the end of a shorter address, so "http" or an empty one is simply not https;
  // the colon keeps "httpsx:" out.
  return sameIgnoringCase(url.substr(0, 6), "https:");
}

}  // namespace client
