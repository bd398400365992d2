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
#include "upstream/body_sink.hpp"
#include "upstream/client.hpp"
#include "upstream/get.hpp"

namespace cache {

namespace asio = boost::asio;
using Waiter = asio::any_completion_handler<void(bool)>;

struct Lookup::Seat {
  asio::any_io_executor loop;
  Lookup* lookup = nullptr;

  // Hands the lookup its answer on its loop, if it is still there then.
  static void hand(std::shared_ptr<Seat> seat, std::shared_ptr<const Answer> answer, bool stale) {
    asio::any_io_executor loop = seat->loop;
    asio::post(loop, [seat = std::move(seat), answer = std::move(answer), stale]() mutable {
      if (seat->lookup != nullptr) seat->lookup->land(std::move(answer), stale);
    });
  }
};

namespace {

// Resumes a waiting lookup, its cancellation slot cleared first; true: the answer is there.
void wake(Waiter waiter, bool answered) {
  auto slot = asio::get_associated_cancellation_slot(waiter);
  if (slot.is_connected()) slot.clear();
  std::move(waiter)(answered);
}

// Ends a flight: every lookup still waiting is given its answer on its loop, and a complete
// answer is kept. When `standIn` and a kept answer may stand in for this one, the lookups get
// that instead.
void finish(AnswerCache& cache, Shard& shard, Flight& flight, std::shared_ptr<const Answer> answer,
            Lifetimes lifetimes, bool standIn) {
  std::vector<std::shared_ptr<Lookup::Seat>> seats;
  bool stale = false;
  {
    std::lock_guard lock(shard.mutex);
    if (flight.done) return;
    flight.done = true;
    if (auto found = shard.flights.find(flight.address);
        found != shard.flights.end() && found->second.get() == &flight) {
      shard.flights.erase(found);
    }
    const TimePoint now = cache.now();
    if (lifetimes.fresh.count() > 0) {
      shard.keep(flight.address, answer, lifetimes, now);
    } else if (standIn && !flight.waiters.empty()) {
      if (auto kept = shard.standIn(flight.address, now)) {
        answer = std::move(kept);
        stale = true;
      }
    }
    seats.swap(flight.waiters);
  }
  for (auto& seat : seats) Lookup::Seat::hand(std::move(seat), answer, stale);
}

asio::awaitable<void> fly(std::shared_ptr<Flight> flight, upstream::Client& client,
                          AnswerCache& cache, Shard& shard) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto answer = std::make_shared<Answer>();
  upstream::BoundedSink collect(
      flight->bodyLimit, [&body = answer->body](std::string_view chunk) { body.append(chunk); });
  upstream::Get get(
      client, flight->address, [&collect](std::string_view chunk) { return collect(chunk); },
      flight->service);
  co_await get.head();
  if (get.response() != nullptr) answer->response = *get.response();
  if (get.error() == nullptr) co_await get.body();
  if (get.error() != nullptr) answer->error = *get.error();
  answer->outcome = get.outcome();
  Lifetimes kept;
  const bool whole = !answer->error && !collect.cut() && !get.bodyCutShort();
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
  const bool standIn = !collect.cut() && mayStandIn(answer->outcome);
  finish(cache, shard, *flight, std::move(answer), kept, standIn);
}

// Runs the flight's request on `loop`. The request belongs to the flight, not to the lookup
// that started it: it runs on until it is done or no lookup waits for it.
void launch(LoopCache& loop, Shard& shard, const std::shared_ptr<Flight>& flight) {
  AnswerCache& cache = loop.cache();
  Flight& started = *flight;
  asio::co_spawn(loop.io(), fly(flight, loop.client(), cache, shard),
                 asio::bind_cancellation_slot(
                     started.stop.slot(), [flight, &cache, &shard](std::exception_ptr failure) {
                       flight->landed = true;
                       if (!failure) return;
                       auto answer = std::make_shared<Answer>();
                       answer->error =
                           upstream::getError(flight->address, upstream::kBrokeOffCause);
                       finish(cache, shard, *flight, std::move(answer), {}, false);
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
  const asio::any_io_executor here = loop.io().get_executor();
  auto flightOf = [&] {
    auto flight = std::make_shared<Flight>();
    flight->address = address_;
    flight->service = service;
    flight->bodyLimit = bodyLimit;
    flight->loop = here;
    shard_.flights.emplace(flight->address, flight);
    return flight;
  };
  std::shared_ptr<Flight> started;
  {
    std::lock_guard lock(shard_.mutex);
    const Shard::Found found = shard_.find(address_, cache.now());
    if ((answer_ = found.fresh)) {
      source_ = Source::hit;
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
      seat_ = std::make_shared<Seat>(Seat{.loop = here, .lookup = this});
      flight_->waiters.push_back(seat_);
      // A request that fails may yet be answered from a kept answer: counted when it is over.
      if (cache.options().staleIfError.count() == 0) count();
    }
  }
  if (started) launch(loop, shard_, started);
}

Lookup::~Lookup() {
  if (seat_) seat_->lookup = nullptr;
  if (flight_) {
    std::lock_guard lock(shard_.mutex);
    leave();
  }
}

void Lookup::count() {
  if (counted_) return;
  counted_ = true;
  shard_.count(source_);
}

void Lookup::leave() {
  count();
  std::erase(flight_->waiters, seat_);
  if (flight_->waiters.empty() && !flight_->done) {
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

void Lookup::land(std::shared_ptr<const Answer> answer, bool stale) {
  if (!flight_) return;  // it stopped waiting before the answer came
  flight_.reset();
  answer_ = std::move(answer);
  if (stale) source_ = Source::stale;
  if (!counted_) {
    std::lock_guard lock(shard_.mutex);
    count();
  }
  if (!waiting_) return;  // answer() takes it when it is awaited
  Waiter waiter = std::move(*waiting_);
  waiting_.reset();
  wake(std::move(waiter), true);  // the lookup may be gone after this
}

void Lookup::stopWaiting() {
  if (!waiting_) return;  // answered meanwhile
  Waiter waiter = std::move(*waiting_);
  waiting_.reset();
  if (flight_) {
    std::lock_guard lock(shard_.mutex);
    leave();
  }
  // Not from inside the cancellation: the waiter is resumed from the loop.
  asio::post(executor_, [waiter = std::move(waiter)]() mutable { wake(std::move(waiter), false); });
}

std::shared_ptr<const Answer> Lookup::cancelledAnswer() const {
  auto answer = std::make_shared<Answer>();
  answer->error = upstream::getError(address_, upstream::kCancelledCause);
  answer->outcome = upstream::Outcome::cancelled;
  return answer;
}

asio::awaitable<std::shared_ptr<const Answer>> Lookup::answer() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  executor_ = co_await asio::this_coro::executor;
  // A lookup whose client has left fails as its request would have, also when the answer is
  // there: a report's lines do not depend on what the cache holds.
  if (state.cancelled() != asio::cancellation_type::none) {
    if (flight_) {
      std::lock_guard lock(shard_.mutex);
      leave();
    }
    co_return cancelledAnswer();
  }
  if (!answer_) {
    const bool answered = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        [this](auto handler) {
          waiting_.emplace(std::move(handler));
          // The slot as the stored handler has it: the one the awaiting coroutine had before
          // the move no longer reaches the handler.
          auto slot = asio::get_associated_cancellation_slot(*waiting_);
          if (slot.is_connected()) {
            slot.assign([this](asio::cancellation_type) { stopWaiting(); });
          }
        },
        asio::use_awaitable);
    if (!answered) co_return cancelledAnswer();
  }
  co_return answer_;
}

}  // namespace cache
