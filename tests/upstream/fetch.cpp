#include "tests/upstream/fetch.hpp"

#include <strings.h>

#include "upstream/get.hpp"

namespace upstream_test {

boost::asio::awaitable<Fetched> fetch(upstream::Client& client, std::string url) {
  return fetchWith<upstream::Get>(client, std::move(url));
}

std::string field(const upstream::Response& response, std::string_view name) {
  for (const auto& [key, value] : response.fields) {
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return {};
}

}  // namespace upstream_test
