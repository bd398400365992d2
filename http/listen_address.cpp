/*
 * Splits the text at its last colon, checks the port and then the host as a literal IP address,
 * and gives up at the first part that fails.
 */
#include "http/listen_address.hpp"

#include <charconv>

#include <boost/asio/ip/address.hpp>

namespace http {

std::optional<ListenAddress> parseListenAddress(std::string_view text) {
  // The last colon, as an IPv6 host has colons of its own: "[::1]:9464" splits into "[::1]" and
  // "9464".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view digits = text.substr(colon + 1);
  unsigned port = 0;
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // "80x" stops the conversion before the end of the text; 70000 converts, but is out of range.
  if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) {
    return std::nullopt;
  }
  std::string_view host = text.substr(0, colon);
  ListenAddress address{.host = {}, .port = static_cast<unsigned short>(port)};
  if (host.empty()) return address;
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  boost::system::error_code error;
  const boost::asio::ip::address ip = boost::asio::ip::make_address(std::string(host), error);
  // An IPv6 address only in brackets, an IPv4 one only without ("::1:9464" is ambiguous).
  if (error || ip.is_v6() != bracketed) return std::nullopt;
  address.host = std::string(host);
  return address;
}

}  // namespace http
