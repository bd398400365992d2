#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "upstream/client.hpp"
#include "upstream/response.hpp"

namespace upstream_test {

// What one Get gave, as a caller sees it.
struct Fetched {
  std::optional<upstream::Response> response;
  std::optional<std::string> error;
  std::string body;
  int chunks = 0;         // calls of the sink
  bool cutShort = false;  // the body ended by an error
};

// Makes a Get, awaits its head, and its body when there was no error; `error` is the failure
// of either wait.
boost::asio::awaitable<Fetched> fetch(upstream::Client& client, std::string url);

// The same with a Get of type G made from `maker` (a client, a pool); the sink refuses the
// piece after the first `stopAfter` (none when negative).
template <class G, class Maker>
boost::asio::awaitable<Fetched> fetchWith(Maker& maker, std::string url, int stopAfter = -1) {
  Fetched fetched;
  G get(maker, std::move(url), [&fetched, stopAfter](std::string_view chunk) {
    if (fetched.chunks == stopAfter) return false;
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

// The value of the first header field called `name` (any case), or "".
std::string field(const upstream::Response& response, std::string_view name);

// Runs `io` until `task` is done and returns its result; fails the test (and returns nothing)
// when that takes longer than `limit`.
template <class T>
std::optional<T> runFor(boost::asio::io_context& io, boost::asio::awaitable<T> task,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result = std::move(value);
  });
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!result && !failure && std::chrono::steady_clock::now() < deadline) {
    io.run_one_until(deadline);
  }
  io.restart();
  if (failure) std::rethrow_exception(failure);
  if (!result) ADD_FAILURE() << "not done within " << limit.count() << " ms";
  return result;
}

inline std::optional<Fetched> fetchNow(boost::asio::io_context& io, upstream::Client& client,
                                       std::string url) {
  return runFor(io, fetch(client, std::move(url)));
}

}  // namespace upstream_test
