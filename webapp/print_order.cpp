#include "webapp/print_order.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace webapp {

namespace asio = boost::asio;

asio::awaitable<void> PrintOrder::Place::reached() const {
  if (order_ == nullptr || index_ == 0 || order_->firstDone_) co_return;
  PrintOrder& order = *order_;
  order.executor_ = co_await asio::this_coro::executor;
  // No cancellation handler: the wait ends only when the first lookup does.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&order](auto handler) { order.waiting_.emplace(std::move(handler)); }, asio::use_awaitable);
}

PrintOrder::HandOn::~HandOn() {
  if (place_.order_ != nullptr) place_.order_->finished(place_.index_);
}

void PrintOrder::finished(std::size_t index) {
  if (index != 0 || firstDone_) return;
  firstDone_ = true;
  if (!waiting_) return;
  // Resumed from the loop, not from inside the first lookup's last step.
  asio::post(*executor_, [handler = std::move(*waiting_)]() mutable { std::move(handler)(); });
  waiting_.reset();
}

}  // namespace webapp
