#include "cache/lookup.hpp"

#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cache/cache_control.hpp"
#include "cache/shard.hpp"
#include "upstream/client.hpp"
#include "upstream/get.hpp"

namespace cache {

namespace asio = boost::asio;
using Waiter = asio::any_completion_handler<void(bool)>;

namespace {

// Resumes a waiting lookup on its own loop; true: the answer is there.
void resume(asio::any_io_executor executor, Waiter waiter, bool answered) {
  asio::post(executor, [waiter = std::move(waiter), answered]() mutable {
    auto slot = asio::get_associated_cancellation_slot(waiter);
    if (slot.is_connected()) slot.clear();
    std::move(waiter)(answered);
  });
}

}  // namespace

// Ends a flight: every lookup still waiting gets its answer, and a complete one is kept.
class FlightEnd {
 public:
  static void finish(Shard& shard, Flight& flight, std::shared_ptr<const Answer> answer,
                     std::chrono::seconds lifetime) {
    std::vector<std::pair<asio::any_io_executor, Waiter>> woken;
    {
      std::lock_guard lock(shard.mutex);
      if (flight.result) return;
      flight.result = answer;
      if (auto found = shard.flights.find(flight.address);
          found != shard.flights.end() && found->second.get() == &flight) {
        shard.flights.erase(found);
      }
      if (lifetime.count() > 0) shard.keep(flight.address, answer, lifetime);
      for (Lookup* waiter : flight.waiters) {
        waiter->answer_ = answer;
        waiter->flight_.reset();
        if (waiter->waiting_) {
          woken.emplace_back(waiter->executor_, std::move(*waiter->waiting_));
          waiter->waiting_.reset();
        }
      }
      flight.waiters.clear();
    }
    for (auto& [executor, waiter] : woken) resume(std::move(executor), std::move(waiter), true);
  }
};

namespace {

// Collects a body up to the bound: the bytes a reader would have been fed.
struct BodyCollector {
  std::string& body;
  std::size_t left;
  bool cut = false;

  bool operator()(std::string_view chunk) {
    if (chunk.size() > left) {
      body.append(chunk.substr(0, left));
      left = 0;
      cut = true;
      return false;
    }
    left -= chunk.size();
    body.append(chunk);
    return true;
  }
};

asio::awaitable<void> fly(std::shared_ptr<Flight> flight, AnswerCache& cache, Shard& shard) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto answer = std::make_shared<Answer>();
  BodyCollector collector{answer->body, flight->bodyLimit};
  upstream::Get get(
      upstream::Client::current(), flight->address,
      [&collector](std::string_view chunk) { return collector(chunk); }, flight->service);
  co_await get.head();
  if (get.response() != nullptr) answer->response = *get.response();
  if (get.error() == nullptr) co_await get.body();
  if (get.error() != nullptr) answer->error = *get.error();
  std::chrono::seconds lifetime(0);
  const bool whole = !answer->error && !collector.cut && !get.bodyCutShort();
  if (whole && answer->response && answer->response->status == 200) {
    lifetime = keepFor(answer->response->fields, cache.options().ttl);
  }
  if (lifetime.count() > 0) {
    answer->body.shrink_to_fit();
    answer->response->fields.shrink_to_fit();
  }
  FlightEnd::finish(shard, *flight, std::move(answer), lifetime);
}

}  // namespace

Lookup::Lookup(LoopCache& loop, std::string address, std::size_t service, std::size_t bodyLimit)
    : shard_(loop.cache().shardOf(address)), address_(std::move(address)) {
  std::shared_ptr<Flight> started;
  {
    std::lock_guard lock(shard_.mutex);
    if ((answer_ = shard_.find(address_))) {
      shard_.hits.add();
      source_ = Source::kept;
      return;
    }
    if (auto found = shard_.flights.find(address_); found != shard_.flights.end()) {
      flight_ = found->second;
      flight_->waiters.push_back(this);
      shard_.coalesced.add();
      source_ = Source::shared;
      return;
    }
    shard_.misses.add();
    started = flight_ = std::make_shared<Flight>();
    flight_->address = address_;
    flight_->service = service;
    flight_->bodyLimit = bodyLimit;
    flight_->loop = loop.io().get_executor();
    flight_->waiters.push_back(this);
    shard_.flights.emplace(flight_->address, flight_);
  }
  // The request belongs to the flight, not to this lookup: it runs on until it is done or no
  // lookup waits for it.
  AnswerCache& cache = loop.cache();
  Shard& shard = shard_;
  asio::co_spawn(loop.io(), fly(started, cache, shard),
                 asio::bind_cancellation_slot(
                     started->stop.slot(), [started, &shard](std::exception_ptr failure) {
                       started->landed = true;
                       if (!failure) return;
                       auto answer = std::make_shared<Answer>();
                       answer->error = "Get " + started->address + ": the request broke off";
                       FlightEnd::finish(shard, *started, std::move(answer), {});
                     }));
}

Lookup::~Lookup() {
  std::lock_guard lock(shard_.mutex);
  if (flight_) leave();
}

void Lookup::leave() {
  std::erase(flight_->waiters, this);
  if (flight_->waiters.empty() && !flight_->result) {
    if (auto found = shard_.flights.find(flight_->address);
        found != shard_.flights.end() && found->second == flight_) {
      shard_.flights.erase(found);
    }
    // Nobody waits any more: the request is cancelled on its own loop.
    asio::post(flight_->loop, [flight = flight_] {
      if (!flight->landed) flight->stop.emit(asio::cancellation_type::terminal);
    });
  }
  flight_.reset();
}

void Lookup::stopWaiting() {
  std::optional<Waiter> waiter;
  {
    std::lock_guard lock(shard_.mutex);
    if (!waiting_) return;  // answered meanwhile
    waiter = std::move(waiting_);
    waiting_.reset();
    leave();
  }
  resume(executor_, std::move(*waiter), false);
}

std::shared_ptr<const Answer> Lookup::cancelledAnswer() const {
  auto answer = std::make_shared<Answer>();
  answer->error = "Get " + address_ + ": ";
  answer->error->append(upstream::kCancelledCause);
  return answer;
}

asio::awaitable<std::shared_ptr<const Answer>> Lookup::answer() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  const bool cancelled = state.cancelled() != asio::cancellation_type::none;
  executor_ = co_await asio::this_coro::executor;
  // A lookup whose client has left fails as its request would have, also when the answer is
  // there: a report's lines do not depend on what the cache holds.
  bool answered = false;
  {
    std::lock_guard lock(shard_.mutex);
    answered = answer_ != nullptr;
    if (cancelled && flight_) leave();
  }
  if (cancelled) co_return cancelledAnswer();
  if (!answered) {
    answered = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        [this](auto handler) {
          std::lock_guard lock(shard_.mutex);
          if (answer_) {
            resume(executor_, std::move(handler), true);
            return;
          }
          waiting_.emplace(std::move(handler));
          // The slot as the stored handler has it: the one the awaiting coroutine had before
          // the move no longer reaches the handler.
          auto slot = asio::get_associated_cancellation_slot(*waiting_);
          if (slot.is_connected()) {
            slot.assign([this](asio::cancellation_type) { stopWaiting(); });
          }
        },
        asio::use_awaitable);
  }
  if (!answered) co_return cancelledAnswer();
  std::lock_guard lock(shard_.mutex);
  co_return answer_;
}

}  // namespace cache
