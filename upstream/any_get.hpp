#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "client/client.hpp"
#include "client/get.hpp"
#include "upstream/get.hpp"
#include "upstream/pool.hpp"

namespace upstream {

// A GET with client::Get's interface that goes through the prototype (upstream::Get) when
// the address is plain http and the thread has a Pool, and through libcurl otherwise: https,
// and everything the prototype does not do (a header field of the caller's), stay libcurl's.
// Used by the service's lookups in a build with CONSERVATION_UPSTREAM_PROTOTYPE.
class AnyGet {
 public:
  AnyGet(client::Client& curl, std::string url, client::BodySink sink = {}, std::size_t service = 0,
         std::string header = {})
      : get_(choose(curl, std::move(url), std::move(sink), service, std::move(header))) {}

  // Sends the request now when it goes through libcurl; the prototype sends it at head().
  void start() {
    if (auto* curl = std::get_if<client::Get>(&get_)) curl->start();
  }
  boost::asio::awaitable<void> head() {
    return std::visit([](auto& get) { return get.head(); }, get_);
  }
  boost::asio::awaitable<void> body() {
    return std::visit([](auto& get) { return get.body(); }, get_);
  }
  const client::Response* response() const {
    return std::visit([](const auto& get) { return get.response(); }, get_);
  }
  const std::string* error() const {
    return std::visit([](const auto& get) { return get.error(); }, get_);
  }
  bool bodyCutShort() const {
    return std::visit([](const auto& get) { return get.bodyCutShort(); }, get_);
  }
  // The prototype tells no kind of failure: "other".
  client::Outcome outcome() const {
    if (const auto* curl = std::get_if<client::Get>(&get_)) return curl->outcome();
    if (error() != nullptr) return client::Outcome::other;
    if (bodyCutShort()) return client::Outcome::read;
    return client::statusOutcome(response() != nullptr ? response()->status : 0);
  }

 private:
  using Either = std::variant<client::Get, Get>;

  // Made in place: a Get does not move.
  static Either choose(client::Client& curl, std::string url, client::BodySink sink,
                       std::size_t service, std::string header) {
    Pool* pool = Pool::current();
    if (pool != nullptr && url.starts_with("http://") && header.empty()) {
      return Either(std::in_place_type<Get>, *pool, std::move(url), std::move(sink));
    }
    return Either(std::in_place_type<client::Get>, curl, std::move(url), std::move(sink), service,
                  std::move(header));
  }

  Either get_;
};

}  // namespace upstream
