#include "client/get.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/transfer.hpp"

namespace client {

namespace asio = boost::asio;

Get::Get(Client& client, std::string url, BodySink sink)
    : transfer_(std::make_shared<Transfer>(*client.state_, std::move(url), std::move(sink))) {
  transfer_->start();
}

Get::~Get() = default;
Get::Get(Get&&) noexcept = default;
Get& Get::operator=(Get&&) noexcept = default;

asio::awaitable<void> Get::head() {
  if (transfer_->headReady()) co_return;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [this](auto handler) { transfer_->awaitHead(std::move(handler)); }, asio::use_awaitable);
}

asio::awaitable<void> Get::body() {
  if (transfer_->done()) co_return;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [this](auto handler) { transfer_->awaitBody(std::move(handler)); }, asio::use_awaitable);
}

const Response* Get::response() const {
  return transfer_->response();
}

const std::string* Get::error() const {
  return transfer_->error();
}

}  // namespace client
