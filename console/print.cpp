/*
 * Forwards prints, waits and flushes to the two writers, which hold the queues and their threads.
 */
#include "console/print.hpp"

#include <string>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "console/writer.hpp"

namespace console {

void print(std::string_view text) {
  detail::standardOutput().append(text);
}

void printJoined(std::initializer_list<std::string_view> operands) {
  // Built whole first, so the line is queued as one print; an empty list gives a bare line feed.
  std::string line;
  bool first = true;
  for (std::string_view op : operands) {
    if (!first) line += ' ';
    line += op;
    first = false;
  }
  line += '\n';
  print(line);
}

boost::asio::awaitable<void> waitForRoom() {
  namespace asio = boost::asio;
  detail::Writer& out = detail::standardOutput();
  if (!out.over(kHighWater)) co_return;  // the usual case: no suspension
  asio::any_io_executor loop = co_await asio::this_coro::executor;
  // Other prints may refill the queue before this coroutine resumes, so the check repeats.
  for (bool full = true; full;) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&out, &full, &loop](auto handler) {
          detail::Writer::Resume resume{loop, std::move(handler)};
          full = out.waitIfFull(kHighWater, resume);
          // When there is room, the handler was not moved out of resume; without posting it here
          // the coroutine would never resume.
          if (!full) detail::Writer::wake(resume);
        },
        asio::use_awaitable);
  }
}

bool flush(std::chrono::milliseconds limit) {
  auto start = std::chrono::steady_clock::now();
  bool out = detail::standardOutput().flush(limit);
  auto left = limit;
  if (limit != std::chrono::milliseconds::max()) {
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    // Both streams share one limit: of 100 ms with 30 spent, 70 remain.
    left = spent >= limit ? std::chrono::milliseconds(0) : limit - spent;
  }
  // Flushing before testing out keeps && from skipping standard error after a timeout.
  return detail::standardError().flush(left) && out;
}

void deferWakeUps(std::function<void(std::function<void()>)> post) {
  detail::deferWakeUpsHere(std::move(post));
}

void startWriters() {
  // The first call constructs the writer, whose constructor starts its thread.
  detail::standardOutput();
  detail::standardError();
}

std::size_t printsWaiting() {
  return detail::standardOutput().printsWaiting();
}

}  // namespace console
