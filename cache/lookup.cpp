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

// Ends a flight: every lookup still waiting gets its answer, and a complete one is kept. When
// `standIn` and a kept answer may stand in for this one, the lookups get that instead.
class FlightEnd {
 public:
  static void finish(AnswerCache& cache, Shard& shard, Flight& flight,
                     std::shared_ptr<const Answer> answer, Lifetimes lifetimes, bool standIn) {
    std::vector<std::pair<asio::any_io_executor, Waiter>> woken;
    {
      std::lock_guard lock(shard.mutex);
      if (flight.result) return;
      if (auto found = shard.flights.find(flight.address);
          found != shard.flights.end() && found->second.get() == &flight) {
        shard.flights.erase(found);
      }
      const TimePoint now = cache.now();
      bool stale = false;
      if (lifetimes.fresh.count() > 0) {
        shard.keep(flight.address, answer, lifetimes, now);
      } else if (standIn && !flight.waiters.empty()) {
        if (auto kept = shard.standIn(flight.address, now)) {
          answer = std::move(kept);
          stale = true;
        }
      }
      flight.result = answer;
      for (Lookup* waiter : flight.waiters) {
        waiter->answer_ = answer;
        waiter->flight_.reset();
        if (stale) waiter->source_ = Lookup::Source::stale;
        waiter->count();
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
  Lifetimes kept;
  const bool whole = !answer->error && !collector.cut && !get.bodyCutShort();
  if (whole && answer->response && answer->response->status == 200) {
    const CacheOptions& options = cache.options();
    kept = lifetimes(answer->response->fields,
                     {options.ttl, options.staleIfError, options.refreshAhead});
  }
  if (kept.fresh.count() > 0) {
    answer->body.shrink_to_fit();
    answer->response->fields.shrink_to_fit();
  }
  // An answer cut by the body bound is the bound's doing, not the upstream's.
  const bool standIn = !collector.cut && mayStandIn(get.outcome());
  FlightEnd::finish(cache, shard, *flight, std::move(answer), kept, standIn);
}

// Runs the flight's request on `loop`. The request belongs to the flight, not to the lookup
// that started it: it runs on until it is done or no lookup waits for it.
void launch(LoopCache& loop, Shard& shard, const std::shared_ptr<Flight>& flight) {
  AnswerCache& cache = loop.cache();
  Flight& started = *flight;
  asio::co_spawn(loop.io(), fly(flight, cache, shard),
                 asio::bind_cancellation_slot(
                     started.stop.slot(), [flight, &cache, &shard](std::exception_ptr failure) {
                       flight->landed = true;
                       if (!failure) return;
                       auto answer = std::make_shared<Answer>();
                       answer->error = "Get " + flight->address + ": the request broke off";
                       FlightEnd::finish(cache, shard, *flight, std::move(answer), {}, false);
                     }));
}

}  // namespace

bool mayStandIn(upstream::Outcome outcome) {
  using upstream::Outcome;
  switch (outcome) {
    case Outcome::connect:
    case Outcome::tls:
    case Outcome::read:
    case Outcome::timeout:
    case Outcome::status5xx:
      return true;
    default:
      return false;
  }
}

Lookup::Lookup(LoopCache& loop, std::string address, std::size_t service, std::size_t bodyLimit)
    : shard_(loop.cache().shardOf(address)), address_(std::move(address)) {
  AnswerCache& cache = loop.cache();
  auto flightOf = [&] {
    auto flight = std::make_shared<Flight>();
    flight->address = address_;
    flight->service = service;
    flight->bodyLimit = bodyLimit;
    flight->loop = loop.io().get_executor();
    shard_.flights.emplace(flight->address, flight);
    return flight;
  };
  std::shared_ptr<Flight> started;
  {
    std::lock_guard lock(shard_.mutex);
    const Shard::Found found = shard_.find(address_, cache.now());
    if ((answer_ = found.fresh)) {
      source_ = Source::kept;
      count();
      if (found.refresh && !shard_.flights.contains(address_)) {
        started = flightOf();
        shard_.refreshes.add();
      }
    } else {
      if (auto in = shard_.flights.find(address_); in != shard_.flights.end()) {
        flight_ = in->second;
        source_ = Source::shared;
      } else {
        started = flight_ = flightOf();
      }
      flight_->waiters.push_back(this);
      // A request that fails may yet be answered from a kept answer: counted when it is over.
      if (cache.options().staleIfError.count() == 0) count();
    }
  }
  if (started) launch(loop, shard_, started);
}

Lookup::~Lookup() {
  std::lock_guard lock(shard_.mutex);
  if (flight_) leave();
}

void Lookup::count() {
  if (counted_) return;
  counted_ = true;
  switch (source_) {
    case Source::kept:
      shard_.hits.add();
      break;
    case Source::shared:
      shard_.coalesced.add();
      break;
    case Source::sent:
      shard_.misses.add();
      break;
    case Source::stale:
      shard_.stale.add();
      break;
  }
}

void Lookup::leave() {
  count();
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
