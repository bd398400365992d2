#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "upstream/body_sink.hpp"
#include "upstream/client.hpp"
#include "upstream/get_error.hpp"
#include "upstream/response.hpp"
#include "upstream/stats.hpp"

namespace upstream {

class Exchange;

// One GET request in flight, owned by the coroutine that awaits it. The request starts when
// head() (or body()) is first awaited, or at start(); it then runs on the client's loop on its
// own, and the body goes to the sink piece by piece as it arrives (it is never held whole),
// also before head() has resumed its caller.
//
//   Get get(client, url, sink);
//   co_await get.head();
//   if (get.error() == nullptr) co_await get.body();
//
// Redirects (301, 302, 303, 307, 308) are followed, nine at most; every request of the chain
// goes over the client's keep-alive connection for its route (origin and proxy), asks for gzip
// and has the body decoded on the way to the sink.
class Get {
 public:
  // An empty sink reads the body and drops it. `service` tags the request in the client's
  // statistics (below kServices). A `header` ("Name: value") is sent with the request, and
  // with each redirected one.
  Get(Client& client, std::string url, BodySink sink = {}, std::size_t service = 0,
      std::string header = {});
  // Aborts a request still running; its connection is dropped, and the sink not called again.
  ~Get();
  Get(Get&&) noexcept;
  Get& operator=(Get&&) noexcept;

  // Resumes once the final answer's status line and header fields have arrived, or the
  // request has failed. A wait that is cancelled through the awaiting coroutine's cancellation
  // slot (the server cancels a request's lookups when its client leaves), or one that begins
  // after such a cancellation, ends the request: it fails with the cause kCancelledCause, and
  // no new request is sent.
  boost::asio::awaitable<void> head();
  // Sends the request now rather than at the first wait, so that it runs while its caller
  // waits for something else.
  void start();
  // The answer handed over, or nullptr. After the redirect limit it is the last redirect
  // answer, its body closed.
  const Response* response() const;
  // nullptr on success, else "Get <address>: <cause>" (getError).
  const std::string* error() const;
  // Resumes once the body has ended. An error after the header fields (a reset, a truncated
  // body, a sink that stopped it) just ends the body early; it does not make the request fail,
  // but a cancellation does, as for head(), and so does the end of the client's time limit
  // for a request (ClientOptions::requestTimeout).
  boost::asio::awaitable<void> body();
  // The body ended early, by an error after the header fields.
  bool bodyCutShort() const;
  // How the request has ended so far: the class of its answer's status, or how it failed (as
  // the statistics count it).
  Outcome outcome() const;

 private:
  boost::asio::awaitable<void> waitUntil(bool (Exchange::*reached)() const);
  std::shared_ptr<Exchange> exchange_;
};

}  // namespace upstream
