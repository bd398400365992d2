/*
 * Fetches a URL through `client::Get` and looks up response fields by name.
 */
#include "tests/client/fetch.hpp"

#include <strings.h>

#include "client/get.hpp"

namespace client_test {

boost::asio::awaitable<Fetched> fetch(client::Client& client, std::string url) {
  return fetchWith<client::Get>(client, std::move(url));
}

// The first of repeated fields wins; an absent one looks like an empty one.
std::string field(const client::Response& response, std::string_view name) {
  for (const auto& [key, value] : response.fields) {
    // Without the size check, a name would match any longer key it begins.
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return {};
}

}  // namespace client_test
