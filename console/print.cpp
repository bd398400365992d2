/*
 * Hands each call on to the process-wide writers of standard output and standard error, whose own
 * threads do the writing.
 */
#include "console/print.hpp"

#include <string>

#include "console/writer.hpp"

namespace console {

void print(std::string_view text) {
  detail::standardOutput().append(text);
}

void printJoined(std::initializer_list<std::string_view> operands) {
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

boost::asio::awaitable<bool> waitForRoom() {
  detail::Writer& out = detail::standardOutput();
  // This glance takes no lock; the slow path checks again under the writer's mutex.
  if (!out.over(kHighWater)) co_return true;  // the usual case: no suspension
  co_return co_await detail::waitForRoom(out, kHighWater);
}

bool flush(std::chrono::milliseconds limit) {
  auto start = std::chrono::steady_clock::now();
  bool out = detail::standardOutput().flush(limit);
  auto left = limit;
  // max() goes on unchanged, as the writer waits without a deadline only for that exact value.
  // Otherwise both streams share one limit: of 500 ms, 200 spent on output leave 300 for error.
  if (limit != std::chrono::milliseconds::max()) {
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    left = spent >= limit ? std::chrono::milliseconds(0) : limit - spent;
  }
  // Called before `out` is tested, so standard error is flushed even when standard output timed
  // out.
  return detail::standardError().flush(left) && out;
}

void deferWakeUps(std::function<void(std::function<void()>)> post) {
  detail::deferWakeUpsHere(std::move(post));
}

void startWriters() {
  detail::standardOutput();
  detail::standardError();
}

std::size_t printsWaiting() {
  return detail::standardOutput().printsWaiting();
}

}  // namespace console
