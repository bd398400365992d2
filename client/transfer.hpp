#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/steady_timer.hpp>

#include "client/body_sink.hpp"
#include "client/client_state.hpp"
#include "client/gzip_decoder.hpp"
#include "client/response.hpp"
#include "client/stats.hpp"

namespace client {

// One GET request and the redirects it follows, on one easy handle. The client follows
// redirects itself rather than through CURLOPT_FOLLOWLOCATION: libcurl would also follow 300,
// 304, 305 and 306 answers, would not tell a 301 without Location from a final answer, and
// reports the refused target of the redirect limit only in absolute form.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  using Waiter = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  Transfer(ClientState& client, std::string url, BodySink sink, std::size_t service,
           std::string header = {});
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sends the request; later calls do nothing.
  void start();
  // Stops the request if it is still running; curl drops its connection.
  void abandon();
  // Ends the request for good, failing it with kCancelledCause unless it already failed.
  void cancel();
  // Called by the Multi when curl reports the easy handle done.
  static void finished(CURL* easy, CURLcode result);

  bool headReady() const { return headReady_; }
  bool done() const { return done_; }
  // Stores the coroutine waiting for the head or the end of the body. Cancelling the wait
  // (say, from a parallel group) resumes it with operation_aborted; the request runs on
  // until the Get is destroyed.
  void awaitHead(Waiter waiter) { await(headWaiter_, std::move(waiter)); }
  void awaitBody(Waiter waiter) { await(bodyWaiter_, std::move(waiter)); }
  const Response* response() const { return handedOver_ ? &response_ : nullptr; }
  const std::string* error() const { return error_ ? &*error_ : nullptr; }
  bool bodyCutShort() const { return bodyCutShort_; }
  Outcome outcome() const;

 private:
  // libcurl's callbacks; they find the request through the easy handle's data pointers.
  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static size_t onBody(char* data, size_t size, size_t count, void* self);
  static int onPrerequest(void* self, char*, char*, int, int);
  static curl_socket_t onOpenSocket(void* self, curlsocktype, curl_sockaddr* address);

  void configure();
  void beginHop(std::string url);
  bool headerLine(std::string_view line);
  // Stops the body after the end of its gzip stream; the value for onBody to return.
  size_t endAtStreamEnd();
  bool endOfHeader();
  void onFinished(CURLcode result);
  void fail(std::string address, std::string_view cause, Outcome kind);
  void complete();
  void await(std::optional<Waiter>& slot, Waiter waiter);
  void wake(std::optional<Waiter>& waiter);
  void resume(std::optional<Waiter>& waiter, boost::system::error_code ec);
  std::string effectiveUrl() const;
  void armHandshakeTimer(std::chrono::steady_clock::time_point at);
  void checkHandshake();
  void armDeadline();

  ClientState& client_;
  CURL* easy_;
  std::size_t service_;
  std::chrono::steady_clock::time_point startedAt_;
  Outcome failure_ = Outcome::other;  // what kind, when error_ is set
  BodySink sink_;
  std::string url_;   // the current request of the chain
  std::string next_;  // where the current answer redirects to
  std::string location_;
  Response response_;
  std::optional<std::string> error_;
  std::optional<Waiter> headWaiter_;
  std::optional<Waiter> bodyWaiter_;
  // Bounds the TLS handshake on its own: CURLOPT_CONNECTTIMEOUT covers TCP and TLS together.
  std::unique_ptr<boost::asio::steady_timer> handshakeTimer_;  // https only
  curl_slist* headers_ = nullptr;  // the caller's header field, for every request of the chain
  // Bounds the whole request, redirects and body included (ClientOptions::requestTimeout).
  std::unique_ptr<boost::asio::steady_timer> deadline_;
  std::vector<curl_socket_t> sockets_;  // opened for the current request

  std::size_t drained_ = 0;  // bytes of a redirect answer's body read away
  int requests_ = 0;
  bool inMulti_ = false;
  bool inHeader_ = false;  // between a status line and the blank line that ends its fields
  bool redirecting_ = false;
  bool headReady_ = false;
  bool handedOver_ = false;
  bool done_ = false;
  bool connected_ = false;  // the current request's connection is set up (TLS included)
  bool started_ = false;
  bool bodyCutShort_ = false;
  bool gzip_ = false;              // the answer's body is gzip-encoded
  bool gzipDone_ = false;          // and its stream has ended
  bool endedAtStreamEnd_ = false;  // bytes came after it, and the transfer was stopped there
  std::unique_ptr<GzipDecoder> decoder_;
  char errorBuffer_[CURL_ERROR_SIZE];
};

}  // namespace client
