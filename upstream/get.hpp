#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include "client/body_sink.hpp"
#include "client/response.hpp"
#include "upstream/body.hpp"
#include "upstream/pool.hpp"

namespace upstream {

// One GET of a plain http address over the loop's keep-alive pool, awaited in the caller's own
// coroutine: head() sends the request and reads the status line and header fields, body()
// hands the body to the sink piece by piece as it arrives (decoded when gzip-encoded). It
// follows no redirects and knows no proxy or TLS. A Get stays where it was made.
//
//   Get get(pool, url, sink);
//   co_await get.head();
//   if (get.error() == nullptr) co_await get.body();
class Get {
 public:
  // An empty sink reads the body and drops it.
  Get(Pool& pool, std::string url, client::BodySink sink = {});
  ~Get();
  Get(const Get&) = delete;
  Get& operator=(const Get&) = delete;

  // Resumes once the final answer's header fields have arrived, or the request has failed.
  // A wait cancelled through the awaiting coroutine's cancellation slot, or one that begins
  // after such a cancellation, fails the request with client::kCancelledCause.
  boost::asio::awaitable<void> head();
  // Resumes once the body has ended. An error after the header fields just ends it early,
  // but a cancellation fails the request, as for head(). A connection whose answer was read
  // to its end goes back to the pool.
  boost::asio::awaitable<void> body();

  // The answer handed over, or nullptr.
  const client::Response* response() const { return handedOver_ ? &response_ : nullptr; }
  // nullptr on success, else "Get <address>: <cause>".
  const std::string* error() const { return error_ ? &*error_ : nullptr; }
  // The body ended early, by an error after the header fields.
  bool bodyCutShort() const { return bodyCutShort_; }

 private:
  using Parser = boost::beast::http::response_parser<DecodingBody>;

  boost::asio::awaitable<boost::system::error_code> connect(std::string_view host,
                                                            unsigned short port);
  boost::asio::awaitable<boost::system::error_code> send(std::string_view request);
  void newParser();
  void handOver();
  void fail(std::string_view cause);
  std::string_view origin() const { return std::string_view(url_).substr(originAt_, originSize_); }

  Pool& pool_;
  std::string url_;
  client::BodySink sink_;
  BodyTarget target_;
  std::optional<boost::asio::ip::tcp::socket> socket_;
  boost::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  client::Response response_;
  std::optional<std::string> error_;
  std::size_t originAt_ = 0;  // the Host field's value, within url_
  std::size_t originSize_ = 0;
  bool started_ = false;
  bool handedOver_ = false;
  bool bodyDone_ = false;
  bool bodyCutShort_ = false;
};

}  // namespace upstream
