/*
 * Lets a coroutine await one GET by forwarding to a shared Transfer. Both waits take the same
 * path: give up if already cancelled, start the request unless it has started, return if nothing
 * is left to wait for, else park a handler in the Transfer. Whichever of start(), head() and
 * body() runs first sends the request.
 */
#include "client/get.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/transfer.hpp"

namespace client {

namespace asio = boost::asio;

Get::Get(Client& client, std::string url, BodySink sink, std::size_t service, std::string header)
    : transfer_(std::make_shared<Transfer>(*client.state_, std::move(url), std::move(sink), service,
                                           std::move(header))) {}

Get::~Get() = default;
Get::Get(Get&&) noexcept = default;
Get& Get::operator=(Get&&) noexcept = default;

namespace {

// A cancelled wait comes back as an error code, not an exception, so the code after it can still
// end the transfer.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<bool> cancelled() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<void> Get::head() {
  if (co_await cancelled()) {
    transfer_->cancel();
    co_return;
  }
  transfer_->start();
  // A request that failed while starting has already done its waking, so a handler parked now
  // would never run.
  if (transfer_->headReady()) co_return;
  auto [ec] = co_await asio::async_initiate<decltype(use_tuple), void(boost::system::error_code)>(
      [this](auto handler) { transfer_->awaitHead(std::move(handler)); }, use_tuple);
  if (ec) transfer_->cancel();
}

asio::awaitable<void> Get::body() {
  if (co_await cancelled()) {
    transfer_->cancel();
    co_return;
  }
  transfer_->start();
  if (transfer_->done()) co_return;
  auto [ec] = co_await asio::async_initiate<decltype(use_tuple), void(boost::system::error_code)>(
      [this](auto handler) { transfer_->awaitBody(std::move(handler)); }, use_tuple);
  // Unless the transfer is done by then, this fails the request even after a good head: error() is
  // set and outcome() is cancelled.
  if (ec) transfer_->cancel();
}

void Get::start() {
  transfer_->start();
}

bool Get::bodyCutShort() const {
  return transfer_->bodyCutShort();
}

Outcome Get::outcome() const {
  return transfer_->outcome();
}

const Response* Get::response() const {
  return transfer_->response();
}

const std::string* Get::error() const {
  return transfer_->error();
}

}  // namespace client
