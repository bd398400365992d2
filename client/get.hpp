#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/body_sink.hpp"
#include "client/client.hpp"
#include "client/response.hpp"

namespace client {

class Transfer;

// One GET request in flight, owned by the coroutine that awaits it. The request starts when
// the Get is made; the body goes to the sink piece by piece as it arrives (it is never held
// whole), also before head() has resumed its caller.
//
//   Get get(client, url, sink);
//   co_await get.head();
//   if (get.error() == nullptr) co_await get.body();
class Get {
 public:
  // An empty sink reads the body and drops it.
  Get(Client& client, std::string url, BodySink sink = {});
  // Aborts a request still running; its connection is dropped.
  ~Get();
  Get(Get&&) noexcept;
  Get& operator=(Get&&) noexcept;

  // Resumes once the final answer's status line and header fields have arrived, or the
  // request has failed. Like other asio operations, head() and body() may be cancelled through
  // the awaiting coroutine's cancellation slot (throwing operation_aborted); the request stays
  // open until the Get is destroyed.
  boost::asio::awaitable<void> head();
  // The answer handed over, or nullptr. After the redirect limit it is the last redirect
  // answer, its body closed.
  const Response* response() const;
  // nullptr on success, else "Get <address>: <cause>".
  const std::string* error() const;
  // Resumes once the body has ended. An error after the header fields (a reset, a truncated
  // body) just ends the body early; it does not make the request fail.
  boost::asio::awaitable<void> body();

 private:
  std::shared_ptr<Transfer> transfer_;
};

}  // namespace client
