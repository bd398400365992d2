#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"

namespace http {

// A handler answers without waiting (the greeting, or a page of what it was made with), or is a
// coroutine that may wait (for its lookups of other services). Only the latter have their
// client watched while they run.
using SyncHandler = std::function<void(ResponseWriter&, const Request&)>;
using AsyncHandler = boost::asio::awaitable<void> (*)(ResponseWriter&, const Request&);

struct Handler {
  SyncHandler sync{};
  AsyncHandler async = nullptr;
  std::string_view name;  // for the metrics: "greeting", "country", ...
  std::size_t index = 0;  // in the order the routes were registered

  explicit operator bool() const { return sync != nullptr || async != nullptr; }
};

// A path-prefix route table. A pattern ending in '/' stands for its whole subtree; the longest
// matching pattern wins. Built once before serving, then only read.
class Router {
 public:
  void handle(std::string pattern, SyncHandler handler, std::string_view name);
  void handle(std::string pattern, AsyncHandler handler, std::string_view name);

  struct Decision {
    Handler handler;                      // set when the request is routed
    std::optional<std::string> redirect;  // set for a 301: the target, path escaped, query raw
  };

  // The routes' names, by index.
  const std::vector<std::string_view>& names() const { return names_; }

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
  void add(std::string pattern, Handler handler);

  std::vector<Route> routes_;  // longest pattern first
  std::vector<std::string_view> names_;
};

}  // namespace http
