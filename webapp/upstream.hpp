#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cache/answer_cache.hpp"
#include "cache/lookup.hpp"
#include "client/client.hpp"
#include "client/get.hpp"
#include "client/response.hpp"
#include "console/print.hpp"
#include "json/reader.hpp"
#ifdef CONSERVATION_UPSTREAM_PROTOTYPE
#include "upstream/any_get.hpp"
#endif

namespace webapp {

// The most bytes of decoded body read from one upstream answer; past it the answer is cut
// short, as a read error. Set by main before serving, then only read.
extern std::size_t upstreamBodyLimit;

#ifdef CONSERVATION_UPSTREAM_PROTOTYPE
using UpstreamGet = upstream::AnyGet;  // plain http through the prototype, for measurement
#else
using UpstreamGet = client::Get;
#endif

// The upstream services, as the client's statistics tag their requests. Each lookup names the
// service it asks: both may share one base address (a mirror of both).
enum Service : std::size_t { kGbif = 0, kRestCountries = 1 };
inline constexpr std::array<std::string_view, 2> kServiceNames = {"gbif", "restcountries"};

// One line for an upstream response in the log: its status line ("HTTP/1.1 200 OK",
// "HTTP/2 404"), or "<nil>" when the client handed none over. What the upstream sent has its
// control characters escaped (quote::logSafe).
std::string renderResponse(const client::Response* response);

// Logs a failed upstream request: "Error:we have a problem Get <address>: <cause>", with the
// control characters of the error escaped (a Location or a cause may quote the upstream).
void printFailure(const std::string& error);

// An action that does nothing, for fetchJSON callers without one.
struct NoAction {
  template <class T>
  void operator()(const T&) const {}
};

// One upstream request whose JSON answer is read into a fresh Record. The request is sent when
// the object is made; the body streams into the reader as it arrives, at most
// upstreamBodyLimit bytes of it, also while its lookup still waits for its turn to print
// (PrintOrder). read() then hands the answer to the caller's actions. Made in a coroutine's
// frame and left there: the body's sink points into it.
//
// With the process's cache on (cache::LoopCache), the answer comes from the cache instead: a
// kept answer, or one request in flight for every lookup of the address (cache::Lookup); the
// actions are then given what the upstream's answer gave, the same response and the same body.
template <class Record>
class JsonRequest {
 public:
  JsonRequest(Service service, std::string address) {
    if (cache::LoopCache* shared = cache::LoopCache::current()) {
      shared_.emplace(*shared, std::move(address), service, upstreamBodyLimit);
      return;
    }
    get_.emplace(
        client::Client::current(), std::move(address),
        [this](std::string_view chunk) { return feed(chunk); }, service);
    get_->start();
  }
  JsonRequest(const JsonRequest&) = delete;
  JsonRequest& operator=(const JsonRequest&) = delete;

  // `afterRequest` is given the response (or nullptr) once its header fields are in, whether or
  // not the request failed; a failed request is logged and yields the zero record. Any status
  // is read like 200. A request cancelled because the service's client left fails too, also
  // while its body arrives, and so does one past the client's time limit. `afterRead` is given
  // the filled record. The body is closed on every way out (the Get ends with this object).
  template <class AfterRequest = NoAction, class AfterRead = NoAction>
  boost::asio::awaitable<Record> read(AfterRequest afterRequest = {}, AfterRead afterRead = {}) {
    if (shared_) {
      std::shared_ptr<const cache::Answer> answer = co_await shared_->answer();
      afterRequest(answer->response ? &*answer->response : nullptr);
      if (answer->error) {
        printFailure(*answer->error);
        co_return Record{};
      }
      reader_.feed(answer->body);  // already within the bound
    } else {
      co_await get_->head();
      afterRequest(get_->response());
      if (const std::string* error = get_->error()) {
        printFailure(*error);
        co_return Record{};
      }
      co_await get_->body();
      if (const std::string* error = get_->error()) {  // cancelled or out of time while it came
        printFailure(*error);
        co_return Record{};
      }
    }
    reader_.finish();  // the outcome is of no interest: a bad answer just leaves fields empty
    afterRead(static_cast<const Record&>(record_));
    co_return std::move(record_);
  }

 private:
  // Past the bound the answer is cut short, as a read error.
  bool feed(std::string_view chunk) {
    if (chunk.size() > left_) {
      reader_.feed(chunk.substr(0, left_));
      left_ = 0;
      return false;
    }
    left_ -= chunk.size();
    reader_.feed(chunk);
    return true;
  }

  Record record_{};
  json::JsonReader<Record> reader_{record_};
  std::size_t left_ = upstreamBodyLimit;
  std::optional<UpstreamGet> get_;
  std::optional<cache::Lookup> shared_;
};

// Requests `address` from `service` and reads the JSON answer into a fresh Record, as
// JsonRequest does. The caller waits for room in the log first (console::waitForRoom) if it
// should: a lookup does, before its first print.
// Pass an action that owns something (a lambda capturing by value) as a named object: g++ 12
// destroys a lambda temporary twice when it is an argument in a co_await expression.
template <class Record, class AfterRequest = NoAction, class AfterRead = NoAction>
boost::asio::awaitable<Record> fetchJSON(Service service, std::string address,
                                         AfterRequest afterRequest = {}, AfterRead afterRead = {}) {
  JsonRequest<Record> request(service, std::move(address));
  co_return co_await request.read(std::move(afterRequest), std::move(afterRead));
}

}  // namespace webapp
