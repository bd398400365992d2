#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"

namespace http {

using Handler = boost::asio::awaitable<void> (*)(ResponseWriter&, const Request&);

// A path-prefix route table. A pattern ending in '/' stands for its whole subtree; the longest
// matching pattern wins. Built once before serving, then only read.
class Router {
 public:
  void handle(std::string pattern, Handler handler);

  struct Decision {
    Handler handler = nullptr;            // set when the request is routed
    std::optional<std::string> redirect;  // set for a 301: the target, path escaped, query raw
  };

  // `path` is the percent-decoded request path, `rawQuery` the query as received.
  // Neither a handler nor a redirect means no pattern matched.
  Decision route(std::string_view method, std::string_view path, std::string_view rawQuery) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
  };
  const Route* exact(std::string_view path) const;
  bool wantsSlash(std::string_view path) const;
  Handler match(std::string_view path) const;

  std::vector<Route> routes_;  // longest pattern first
};

}  // namespace http
