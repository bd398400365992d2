/*
 * Reads proxy settings from environment variables and decides, for each origin, whether a request
 * goes through a proxy. fromEnvironment() parses the proxy addresses and the exemption list once;
 * forOrigin() then picks the proxy by scheme and asks NoProxy whether host and port are exempt. A
 * proxy address that cannot be parsed refuses the whole configuration, while a bad exemption entry
 * is merely dropped.
 */
#include "upstream/proxy_settings.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <tuple>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include "upstream/field_text.hpp"

namespace upstream {
namespace {

// The variable a setting is taken from: the upper-case one when it is set and non-empty, else
// the lower-case one; nothing when neither is.
std::optional<ProxySettings::Variable> chooseVariable(const EnvironmentLookup& lookup,
                                                      const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = lookup(name);
    if (value != nullptr && *value != '\0') return ProxySettings::Variable{name, value};
  }
  return std::nullopt;
}

// "Basic " and the credentials in base64, as RFC 7617 writes them.
std::string basicAuthorization(std::string_view credentials) {
  // Four characters for each three bytes begun, and one for the NUL that EVP_EncodeBlock appends:
  // 5 bytes give 7 / 3 * 4 + 1 = 9, and the resize below cuts that to the 8 of text.
  std::string encoded((credentials.size() + 2) / 3 * 4 + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     reinterpret_cast<const unsigned char*>(credentials.data()),
                                     static_cast<int>(credentials.size()));
  encoded.resize(static_cast<std::size_t>(length));
  return "Basic " + encoded;
}

}  // namespace

// The whole text must be digits: from_chars stops at the first other character, so "80a" fails on
// the end check, and an empty text fails with an error code. 0 and 65536 are refused too.
std::optional<unsigned short> portNumber(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<unsigned short>(value);
}

// An address without a scheme is taken as http, as the proxy variables are commonly written.
std::optional<Proxy> parseProxy(std::string_view address) {
  const std::string absolute = address.find("://") == std::string_view::npos
                                   ? "http://" + std::string(address)
                                   : std::string(address);
  auto parsed = boost::urls::parse_absolute_uri(absolute);
  // An address that names another scheme, https included, is refused rather than treated as http.
  if (!parsed || parsed->scheme_id() != boost::urls::scheme::http) return std::nullopt;
  const boost::urls::url_view& url = *parsed;
  // Boost.URL takes "host:8o" for port 8 and the path "o".
  if (!url.encoded_path().empty() && url.encoded_path().front() != '/') return std::nullopt;
  Proxy proxy;
  proxy.host = url.host_address();
  if (proxy.host.empty()) return std::nullopt;
  if (url.has_port()) {
    std::optional<unsigned short> port = portNumber(url.port());
    if (!port) return std::nullopt;
    proxy.port = *port;
  }
  // user() and password() return percent-decoded text, so a password written as "a%40b" is encoded
  // as "a@b".
  if (url.has_userinfo())
    proxy.authorization = basicAuthorization(url.user() + ":" + url.password());
  return proxy;
}

NoProxy::NoProxy(std::string_view list) {
  // Only a list that is "*" as a whole exempts every host; within a longer list "*" is kept as an
  // ordinary name.
  if (trimmed(list) == "*") {
    everyHost_ = true;
    return;
  }
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view text = trimmed(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    Entry entry;
    // "[::1]:8080", "host:8080": a port of the entry's own; an IPv6 literal has several colons.
    const std::size_t colon = text.rfind(':');
    const bool bracketed = text.starts_with('[');
    // With brackets, the last colon starts a port only if it follows the "]": "[::1]:8080" has
    // one, "[::1]" does not. Without brackets it must be the sole colon, so "::1" stays whole.
    if (colon != std::string_view::npos &&
        (bracketed ? text.find(']') < colon : text.find(':') == colon)) {
      entry.port = portNumber(text.substr(colon + 1));
      if (!entry.port) continue;  // an entry whose port cannot be exempts nothing
      text = text.substr(0, colon);
    }
    if (bracketed && text.ends_with(']')) text = text.substr(1, text.size() - 2);
    // ".example.com", "example.com." and "example.com" all become the same entry, since exempts()
    // matches subdomains for every name.
    if (text.starts_with('.')) text.remove_prefix(1);
    if (!text.empty() && text.back() == '.') text.remove_suffix(1);
    if (text.empty()) continue;
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) {
      // A single address without a prefix length also lands here and is compared as text, not as a
      // range.
      entry.name = text;
      entries_.push_back(std::move(entry));
      continue;
    }
    // A range: an address and a prefix length no longer than the address.
    boost::system::error_code ec;
    const auto network = boost::asio::ip::make_address(std::string(text.substr(0, slash)), ec);
    const std::string_view length = text.substr(slash + 1);
    auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), entry.bits);
    if (ec || error != std::errc() || end != length.data() + length.size() || length.empty() ||
        entry.bits > (network.is_v4() ? 32u : 128u)) {
      continue;  // no such range
    }
    entry.range = true;
    entry.v4 = network.is_v4();
    if (entry.v4) {
      const auto bytes = network.to_v4().to_bytes();
      std::copy(bytes.begin(), bytes.end(), entry.network.begin());
    } else {
      entry.network = network.to_v6().to_bytes();
    }
    entries_.push_back(std::move(entry));
  }
}

bool NoProxy::exempts(std::string_view host, unsigned short port) const {
  if (everyHost_) return true;
  // A fully qualified "example.com." must match entries, whose own trailing dot was removed when
  // the list was read.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  // The host as an address, when it is one and a range is listed.
  std::optional<boost::asio::ip::address> address;
  bool looked = false;
  for (const Entry& entry : entries_) {
    if (entry.port && *entry.port != port) continue;
    if (!entry.range) {
      if (sameIgnoringCase(host, entry.name)) return true;
      // The character before the suffix must be a dot: for the entry "example.com",
      // "api.example.com" matches but "myexample.com" does not.
      if (host.size() > entry.name.size() && host[host.size() - entry.name.size() - 1] == '.' &&
          sameIgnoringCase(host.substr(host.size() - entry.name.size()), entry.name)) {
        return true;
      }
      continue;
    }
    // Parsed at the first range reached and at most once per call, even when the host turns out to
    // be no address; lists of names alone never pay for it.
    if (!looked) {
      looked = true;
      boost::system::error_code ec;
      auto parsed = boost::asio::ip::make_address(std::string(host), ec);
      if (!ec) address = parsed;
    }
    if (!address || address->is_v4() != entry.v4) continue;
    std::array<unsigned char, 16> bytes{};
    if (entry.v4) {
      const auto v4 = address->to_v4().to_bytes();
      std::copy(v4.begin(), v4.end(), bytes.begin());
    } else {
      bytes = address->to_v6().to_bytes();
    }
    bool inside = true;
    for (unsigned i = 0; i < entry.bits && inside; i += 8) {
      const unsigned left = entry.bits - i;
      const unsigned mask = left >= 8 ? 0xffu : (0xffu << (8 - left)) & 0xffu;
      inside = ((bytes[i / 8] ^ entry.network[i / 8]) & mask) == 0;
    }
    if (inside) return true;
  }
  return false;
}

std::optional<ProxySettings> ProxySettings::fromEnvironment(const EnvironmentLookup& lookup,
                                                            std::optional<Variable>& refused) {
  ProxySettings settings;
  for (auto [upper, lower, proxy] : {std::tuple{"HTTP_PROXY", "http_proxy", &settings.http},
                                     std::tuple{"HTTPS_PROXY", "https_proxy", &settings.https}}) {
    std::optional<Variable> variable = chooseVariable(lookup, upper, lower);
    if (!variable) continue;
    *proxy = parseProxy(variable->value);
    // `refused` is set just on this path and carries the variable's name and value, so the caller
    // can tell which one stopped the setup. An unset variable is no error: its proxy stays empty.
    if (!*proxy) {
      refused = std::move(variable);
      return std::nullopt;
    }
  }
  if (std::optional<Variable> noProxy = chooseVariable(lookup, "NO_PROXY", "no_proxy")) {
    settings.noProxy = NoProxy(noProxy->value);
  }
  return settings;
}

// nullptr means a direct connection. The pointer refers to a member of this object, so it must not
// outlive the settings.
const Proxy* ProxySettings::forOrigin(bool tls, std::string_view host, unsigned short port) const {
  const std::optional<Proxy>& proxy = tls ? https : http;
  if (!proxy || noProxy.exempts(host, port)) return nullptr;
  return &*proxy;
}

}  // namespace upstream
