#pragma once

#include <string>
#include <string_view>

namespace upstream {

// The cause of a request whose caller's client left (the server cancels its lookups then).
inline constexpr std::string_view kCancelledCause = "client closed the connection";
// The cause of a request whose coroutine ended by an exception.
inline constexpr std::string_view kBrokeOffCause = "the request broke off";

// The text of a failed request, as Get::error() and the cache's lookups give it:
// "Get <address>: <cause>".
inline std::string getError(std::string_view address, std::string_view cause) {
  std::string text;
  text.reserve(address.size() + cause.size() + 6);
  text.append("Get ").append(address).append(": ").append(cause);
  return text;
}

}  // namespace upstream
