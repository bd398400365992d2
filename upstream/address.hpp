#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "upstream/connection.hpp"
#include "upstream/proxy_settings.hpp"

namespace upstream {

// One request of a chain as it goes out: where to connect, and what to write.
struct Hop {
  Route route;
  std::string target;  // origin-form; absolute-form to an http proxy for an http origin
  std::string host;    // the Host field's value, as the address writes it: "127.0.0.1:18080"
};

// The hop for an absolute http or https address under the proxies, or nothing, with `cause`
// set, for an address that cannot be asked (malformed, another scheme, no host, a bad port) or
// a proxy that cannot be used. The path and query are sent as written, escapes and dot segments
// included: the caller has encoded them.
std::optional<Hop> hopFor(std::string_view url, const ProxySettings& proxies, std::string& cause);

// The address a Location field points to from `base`, the address that answered; spaces and
// bytes past ASCII in it are percent-encoded first. Nothing, with `problem` set, when the field
// is no address.
std::optional<std::string> resolveLocation(std::string_view base, std::string_view location,
                                           std::string& problem);

}  // namespace upstream
