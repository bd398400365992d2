#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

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

// Requests `address` from `service` and reads the JSON answer into a fresh Record, streaming
// the body into the reader as it arrives, at most upstreamBodyLimit bytes of it. `afterRequest`
// is given the response (or nullptr) once its header fields are in, whether or not the request
// failed; a failed request is logged and yields the zero record. Any status is read like 200.
// A request cancelled because the service's client left fails too, also while its body
// arrives. `afterRead` is given the filled record. The body is closed on every way out (the
// Get ends with this frame). The caller waits for room in the log first (console::waitForRoom)
// if it should: a lookup does, before its first print.
// Pass an action that owns something (a lambda capturing by value) as a named object: g++ 12
// destroys a lambda temporary twice when it is an argument in a co_await expression.
template <class Record, class AfterRequest = NoAction, class AfterRead = NoAction>
boost::asio::awaitable<Record> fetchJSON(Service service, std::string address,
                                         AfterRequest afterRequest = {}, AfterRead afterRead = {}) {
  Record record{};
  json::JsonReader<Record> reader(record);
  std::size_t left = upstreamBodyLimit;
  auto sink = [&reader, &left](std::string_view chunk) {
    if (chunk.size() > left) {
      reader.feed(chunk.substr(0, left));
      left = 0;
      return false;
    }
    left -= chunk.size();
    reader.feed(chunk);
    return true;
  };
  UpstreamGet get(client::Client::current(), std::move(address), sink, service);
  co_await get.head();
  afterRequest(get.response());
  if (const std::string* error = get.error()) {
    printFailure(*error);
    co_return Record{};
  }
  co_await get.body();
  if (const std::string* error = get.error()) {  // cancelled while the body arrived
    printFailure(*error);
    co_return Record{};
  }
  reader.finish();  // the outcome is of no interest: a bad answer just leaves fields empty
  afterRead(static_cast<const Record&>(record));
  co_return record;
}

}  // namespace webapp
