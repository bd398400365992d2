#include "upstream/proxy_settings.hpp"

#include <charconv>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include "upstream/field_text.hpp"

namespace upstream {
namespace {

std::string valueOf(const EnvironmentLookup& lookup, const char* upper, const char* lower) {
  std::optional<ChosenVariable> chosen = chooseVariable(lookup, upper, lower);
  return chosen ? std::move(chosen->value) : std::string();
}

// Whether `host` is an IP address in `range`, an address and a prefix length: "10.0.0.0/8",
// "::1/128". A host name is in no range.
bool inRange(std::string_view host, std::string_view range) {
  const std::size_t slash = range.find('/');
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  const auto network = boost::asio::ip::make_address(std::string(range.substr(0, slash)), ec);
  if (ec || address.is_v4() != network.is_v4()) return false;
  const std::string_view length = range.substr(slash + 1);
  unsigned bits = 0;
  auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), bits);
  if (error != std::errc() || end != length.data() + length.size() || length.empty()) return false;
  auto compare = [bits](const auto& a, const auto& b) {
    if (bits > a.size() * 8) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      const std::size_t left = bits > i * 8 ? bits - i * 8 : 0;
      if (left == 0) break;
      const unsigned mask = left >= 8 ? 0xffu : (0xffu << (8 - left)) & 0xffu;
      if (((a[i] ^ b[i]) & mask) != 0) return false;
    }
    return true;
  };
  if (address.is_v4()) return compare(address.to_v4().to_bytes(), network.to_v4().to_bytes());
  return compare(address.to_v6().to_bytes(), network.to_v6().to_bytes());
}

}  // namespace

std::optional<ChosenVariable> chooseVariable(const EnvironmentLookup& lookup, const char* upper,
                                             const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = lookup(name);
    if (value != nullptr && *value != '\0') return ChosenVariable{name, value};
  }
  return std::nullopt;
}

ProxySettings ProxySettings::fromEnvironment(const EnvironmentLookup& lookup) {
  const auto& [http, https] = kProxyVariables;
  return {valueOf(lookup, http.first, http.second), valueOf(lookup, https.first, https.second),
          valueOf(lookup, "NO_PROXY", "no_proxy")};
}

std::optional<unsigned short> portNumber(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<unsigned short>(value);
}

// An address without a scheme is taken as http, as the proxy variables are commonly written.
std::optional<ProxyAddress> parseProxyAddress(std::string_view address) {
  const std::string absolute = address.find("://") == std::string_view::npos
                                   ? "http://" + std::string(address)
                                   : std::string(address);
  auto parsed = boost::urls::parse_absolute_uri(absolute);
  if (!parsed || parsed->scheme_id() != boost::urls::scheme::http) return std::nullopt;
  const boost::urls::url_view& url = *parsed;
  // Boost.URL takes "host:8o" for port 8 and the path "o".
  if (!url.encoded_path().empty() && url.encoded_path().front() != '/') return std::nullopt;
  ProxyAddress proxy;
  proxy.host = url.host_address();
  if (proxy.host.empty()) return std::nullopt;
  if (url.has_port()) {
    std::optional<unsigned short> port = portNumber(url.port());
    if (!port) return std::nullopt;
    proxy.port = *port;
  }
  if (url.has_userinfo()) proxy.credentials = url.user() + ":" + url.password();
  return proxy;
}

bool ProxySettings::exempts(std::string_view host, unsigned short port) const {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string_view list = noProxy;
  if (trimmed(list) == "*") return true;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view entry = trimmed(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    // "[::1]:8080", "host:8080": a port of the entry's own; an IPv6 literal has several colons.
    std::optional<unsigned short> entryPort;
    const std::size_t colon = entry.rfind(':');
    const bool bracketed = entry.starts_with('[');
    if (colon != std::string_view::npos &&
        (bracketed ? entry.find(']') < colon : entry.find(':') == colon)) {
      entryPort = portNumber(entry.substr(colon + 1));
      if (!entryPort) continue;  // an entry whose port cannot be exempts nothing
      entry = entry.substr(0, colon);
    }
    if (bracketed && entry.ends_with(']')) entry = entry.substr(1, entry.size() - 2);
    if (entry.starts_with('.')) entry.remove_prefix(1);
    if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
    if (entry.empty() || (entryPort && *entryPort != port)) continue;
    if (entry.find('/') != std::string_view::npos) {
      if (inRange(host, entry)) return true;
      continue;
    }
    if (sameIgnoringCase(host, entry)) return true;
    if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        sameIgnoringCase(host.substr(host.size() - entry.size()), entry)) {
      return true;
    }
  }
  return false;
}

}  // namespace upstream
