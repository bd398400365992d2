#include "upstream/address.hpp"

#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace upstream {

std::optional<PlainAddress> plainHttpAddress(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  if (u.scheme_id() != boost::urls::scheme::http || u.has_userinfo()) return std::nullopt;
  PlainAddress address;
  address.hostAndPort = u.encoded_host_and_port();
  address.host = u.encoded_host_address();  // an IPv6 literal without its brackets
  if (address.host.empty()) return std::nullopt;
  if (u.has_port()) {
    std::string_view port = u.port();
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return std::nullopt;
    }
    address.port = static_cast<unsigned short>(value);
  }
  address.path = u.encoded_path();
  // Boost.URL 1.81 takes "http://host:8o/" for port 8 and the path "o/".
  if (!address.path.empty() && address.path.front() != '/') return std::nullopt;
  address.hasQuery = u.has_query();
  address.query = u.encoded_query();
  return address;
}

}  // namespace upstream
