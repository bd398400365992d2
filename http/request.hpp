#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/trace.hpp"

namespace http {

// What the application keeps beside one event loop (its clients of other services and their
// settings, say): made on the loop's thread before the loop serves (ServeOptions::setUpLoop),
// kept until the loop is gone, and handed to the handlers of the loop's requests, which take it
// as the type that made it (Request::contextAs).
class LoopContext {
 public:
  virtual ~LoopContext() = default;
};

// What a handler may look at: the method and the percent-decoded path; what its lookups hand
// on: the request's trace, when the access log or the forwarding of ids wants one; and what they
// work with: the context of the request's loop.
struct Request {
  std::string_view method;
  std::string path;
  std::string_view rawQuery;
  Trace* trace = nullptr;
  LoopContext* context = nullptr;  // none on a loop that was not set up (a listener's own)

  template <class Context>
  Context& contextAs() const {
    return static_cast<Context&>(*context);
  }
};

// Where a long answer goes while its handler still writes it.
class BodyStream {
 public:
  // Sends (or, for HEAD and a departed client, drops) the bytes written so far and clears
  // `pending`.
  virtual boost::asio::awaitable<void> send(std::string& pending) = 0;

 protected:
  ~BodyStream() = default;
};

// Collects the body a handler writes. The server frames and sends it once the handler returns;
// a handler that writes much calls flush() now and then, which sends what is there once it has
// grown past kFlushSize, so that a long answer is never held whole.
class ResponseWriter {
 public:
  static constexpr std::size_t kFlushSize = 64 * 1024;

  ResponseWriter() = default;
  explicit ResponseWriter(BodyStream* stream) : stream_(stream) {}

  void write(std::string_view text) { body_ += text; }
  std::string& body() { return body_; }
  const std::string& body() const { return body_; }

  boost::asio::awaitable<void> flush() {
    if (body_.size() >= kFlushSize && stream_ != nullptr) {
      streamed_ = true;
      co_await stream_->send(body_);
    }
  }
  // Part of the body has already gone out through the stream.
  bool streamed() const { return streamed_; }

  // For handlers outside the service's routes (the metrics page): the answer's status and
  // content type. The service's own handlers set neither.
  void setStatus(int status) { status_ = status; }
  void setContentType(std::string_view type) { contentType_ = type; }
  int status() const { return status_; }
  std::string_view contentType() const { return contentType_; }

 private:
  std::string body_;
  int status_ = 200;
  std::string_view contentType_;
  BodyStream* stream_ = nullptr;
  bool streamed_ = false;
};

}  // namespace http
