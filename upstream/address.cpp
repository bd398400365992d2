/*
 * Turns an absolute http or https address into a route to connect to, a request target and a Host
 * value, and resolves redirect locations against a base address. The free hopFor parses the whole
 * address. OriginHops::hopFor avoids that for plain addresses: it keeps the parsed hop of an
 * origin's root and puts the request's own path and query in place of the root's. Whatever its
 * byte checks refuse, or whose origin does not parse, goes to the free function, which also words
 * the cause.
 */
#include "upstream/address.hpp"

#include <algorithm>
#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "quote/percent.hpp"

namespace upstream {

namespace urls = boost::urls;

std::optional<Hop> hopFor(std::string_view url, const ProxySettings& proxies, std::string& cause) {
  auto parsed = urls::parse_uri(url);  // a fragment is allowed, and not sent
  if (!parsed) {
    cause = "URL rejected: Malformed input to a URL function";
    return std::nullopt;
  }
  const urls::url_view& u = *parsed;
  const bool tls = u.scheme_id() == urls::scheme::https;
  if (!tls && u.scheme_id() != urls::scheme::http) {
    cause = "Protocol \"" + std::string(u.scheme()) + "\" not supported";
    return std::nullopt;
  }
  Hop hop;
  hop.route.tls = tls;
  hop.route.host = u.encoded_host_address();  // an IPv6 literal without its brackets
  hop.route.port = tls ? 443 : 80;
  std::string_view path = u.encoded_path();
  // Boost.URL takes "http://host:8o/" for port 8 and the path "o/".
  bool ok = !hop.route.host.empty() && (path.empty() || path.front() == '/');
  if (ok && u.has_port()) {
    std::optional<unsigned short> port = portNumber(u.port());
    ok = port.has_value();
    if (port) hop.route.port = *port;
  }
  if (!ok) {
    cause = "URL rejected: Malformed input to a URL function";
    return std::nullopt;
  }
  hop.host = u.encoded_host_and_port();
  // The lookup needs the final port, and the target's form below is chosen only once the proxy is
  // set.
  if (const Proxy* proxy = proxies.forOrigin(tls, hop.route.host, hop.route.port)) {
    hop.route.proxy = *proxy;
  }
  if (hop.route.absoluteForm()) {
    hop.target.assign(u.scheme()).append("://").append(hop.host);
  }
  if (path.empty()) {
    hop.target += '/';
  } else {
    hop.target += path;
  }
  if (u.has_query()) hop.target.append("?").append(u.encoded_query());
  return hop;
}

namespace {

bool plainOriginByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == ':' || c == '[' || c == ']';
}

bool isHex(char c) {
  // Setting bit 0x20 folds 'A' to 'F' onto 'a' to 'f'; digits are compared unfolded, since folding
  // would turn some control bytes into digits.
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}

// A path and query as a URL may hold them after its origin: '/' first, then unreserved bytes,
// sub-delimiters, ':', '@', '/', '?' and well-formed escapes; no fragment.
bool plainPathAndQuery(std::string_view rest) {
  if (rest.empty() || rest.front() != '/') return false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '/':
      case '?':
        continue;
      case '%':
        // Both digits must lie within the text: "/%2" has size 3 and its '%' at 1, so 3 < 3 fails
        // and the escape is refused.
        if (i + 2 < rest.size() && isHex(rest[i + 1]) && isHex(rest[i + 2])) {
          i += 2;
          continue;
        }
        return false;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

std::optional<Hop> OriginHops::hopFor(std::string_view url, const ProxySettings& proxies,
                                      std::string& cause) {
  const std::size_t scheme = url.find("://");
  const std::size_t path = scheme == std::string_view::npos ? scheme : url.find('/', scheme + 3);
  if (path == std::string_view::npos ||
      !std::all_of(url.begin() + static_cast<std::ptrdiff_t>(scheme) + 3,
                   url.begin() + static_cast<std::ptrdiff_t>(path), plainOriginByte) ||
      !plainPathAndQuery(url.substr(path))) {
    return upstream::hopFor(url, proxies, cause);
  }
  const std::string_view origin = url.substr(0, path);
  auto known = std::find_if(origins_.begin(), origins_.end(),
                            [origin](const Origin& o) { return o.text == origin; });
  if (known == origins_.end()) {
    std::optional<Hop> root = upstream::hopFor(std::string(origin) + "/", proxies, cause);
    if (!root) return upstream::hopFor(url, proxies, cause);  // its own words for the fault
    Origin entry{std::string(origin), std::move(*root)};
    if (origins_.size() < kOrigins) {
      origins_.push_back(std::move(entry));
      known = origins_.end() - 1;
    } else {
      // Entries are replaced in the order they were added, however recently used: the ninth origin
      // takes slot 0, the next slot 1, and after slot 7 comes 0 again.
      known = origins_.begin() + static_cast<std::ptrdiff_t>(next_);
      *known = std::move(entry);
      next_ = (next_ + 1) % kOrigins;
    }
  }
  // A copy, so that cutting the target leaves the kept entry ending in '/' for the next call.
  Hop hop = known->hop;
  hop.target.pop_back();  // the root's '/'
  hop.target.append(url.substr(path));
  return hop;
}

std::optional<std::string> resolveLocation(std::string_view base, std::string_view location,
                                           std::string& problem) {
  // Held in a named string because the parsed reference is only a view into it and is read again
  // by resolve.
  const std::string encoded = quote::percentEncode(location, quote::KeptBytes::asciiBut(" "));
  auto reference = urls::parse_uri_reference(encoded);
  if (!reference) {
    problem = "Malformed input to a URL function";
    return std::nullopt;
  }
  auto from = urls::parse_absolute_uri(base);
  if (!from) {
    problem = "Malformed input to a URL function";
    return std::nullopt;
  }
  urls::url resolved;
  if (auto result = urls::resolve(*from, *reference, resolved); !result) {
    problem = result.error().message();
    return std::nullopt;
  }
  resolved.remove_fragment();
  return std::string(resolved.buffer());
}

}  // namespace upstream
