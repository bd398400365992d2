#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "upstream/proxy_settings.hpp"
#include "upstream/route.hpp"

namespace upstream {

// One request of a chain as it goes out: where to connect, and what to write.
struct Hop {
  Route route;
  std::string target;  // origin-form; absolute-form to an http proxy for an http origin
  std::string host;    // the Host field's value, as the address writes it: "127.0.0.1:18080"
};

// The hop for an absolute http or https address under the proxies, or nothing, with `cause`
// set, for an address that cannot be asked (malformed, another scheme, no host, a bad port).
// The path and query are sent as written, escapes and dot segments included: the caller has
// encoded them.
std::optional<Hop> hopFor(std::string_view url, const ProxySettings& proxies, std::string& cause);

// The hops of the origins a loop's client has asked of late, so that an address is parsed whole
// only when its origin ("http://127.0.0.1:18080", the text before the path) is new: nearly every
// request goes to one of the two base addresses. Gives what hopFor gives, for every address:
// one whose origin is plain (letters, digits, '.', '-', ':', brackets) and whose path and query
// hold only the bytes a URL allows there (and well-formed escapes) is the origin's hop with the
// path and query as written; any other is parsed whole. Each loop's client has one (ClientState);
// the proxies must be the same at every call.
class OriginHops {
 public:
  std::optional<Hop> hopFor(std::string_view url, const ProxySettings& proxies, std::string& cause);

 private:
  struct Origin {
    std::string text;  // up to the path
    Hop hop;           // of the origin's root: target "/" (or "http://origin/" for a proxy)
  };
  static constexpr std::size_t kOrigins = 8;
  std::vector<Origin> origins_;
  std::size_t next_ = 0;  // the one to replace when all are taken
};

// The address a Location field points to from `base`, the address that answered; spaces and
// bytes past ASCII in it are percent-encoded first. Nothing, with `problem` set, when the field
// is no address.
std::optional<std::string> resolveLocation(std::string_view base, std::string_view location,
                                           std::string& problem);

}  // namespace upstream
