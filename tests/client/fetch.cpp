#include "tests/client/fetch.hpp"

#include <strings.h>

#include "client/get.hpp"

namespace client_test {

boost::asio::awaitable<Fetched> fetch(client::Client& client, std::string url) {
  Fetched fetched;
  client::Get get(client, std::move(url), [&fetched](std::string_view chunk) {
    fetched.body.append(chunk);
    ++fetched.chunks;
    return true;
  });
  co_await get.head();
  if (get.response() != nullptr) fetched.response = *get.response();
  if (get.error() != nullptr) {
    fetched.error = *get.error();
  } else {
    co_await get.body();
    fetched.cutShort = get.bodyCutShort();
    if (get.error() != nullptr) fetched.error = *get.error();  // failed while the body came
  }
  co_return fetched;
}

std::string field(const client::Response& response, std::string_view name) {
  for (const auto& [key, value] : response.fields) {
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return {};
}

}  // namespace client_test
