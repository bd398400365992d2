#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "client/client.hpp"
#include "client/get.hpp"
#include "client/response.hpp"
#include "webapp/json_reader.hpp"

namespace webapp {

// One line for an upstream response in the log: its status line ("HTTP/1.1 200 OK",
// "HTTP/2 404"), or "<nil>" when the client handed none over.
std::string renderResponse(const client::Response* response);

// Logs a failed upstream request: "Error:we have a problem Get <address>: <cause>".
void printFailure(const std::string& error);

// An action that does nothing, for fetchJSON callers without one.
struct NoAction {
  template <class T>
  void operator()(const T&) const {}
};

// Requests `address` and reads the JSON answer into a fresh Record, streaming the body into
// the reader as it arrives. `afterRequest` is given the response (or nullptr) once its header
// fields are in, whether or not the request failed; a failed request is logged and yields the
// zero record. Any status is read like 200. `afterRead` is given the filled record. The body is
// closed on every way out (the Get ends with this frame).
// Pass an action that owns something (a lambda capturing by value) as a named object: g++ 12
// destroys a lambda temporary twice when it is an argument in a co_await expression.
template <class Record, class AfterRequest = NoAction, class AfterRead = NoAction>
boost::asio::awaitable<Record> fetchJSON(std::string address, AfterRequest afterRequest = {},
                                         AfterRead afterRead = {}) {
  Record record{};
  JsonReader<Record> reader(record);
  client::Get get(client::Client::current(), std::move(address),
                  [&reader](std::string_view chunk) { reader.feed(chunk); });
  co_await get.head();
  afterRequest(get.response());
  if (const std::string* error = get.error()) {
    printFailure(*error);
    co_return Record{};
  }
  co_await get.body();
  reader.finish();  // the outcome is of no interest: a bad answer just leaves fields empty
  afterRead(static_cast<const Record&>(record));
  co_return record;
}

}  // namespace webapp
