#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cache/answer.hpp"
#include "cache/answer_cache.hpp"
#include "upstream/stats.hpp"

namespace cache {

struct Flight;
struct Shard;

// One lookup's upstream answer through the cache. Made, it takes a fresh kept answer for the
// address (a hit), or joins the request in flight for it (coalesced), or starts that request
// on this loop (a miss); answer() then waits for it. A waiting lookup whose wait is cancelled
// (its client left), or that is destroyed, stops waiting; the request is cancelled only when
// no lookup waits for it any more. Every lookup of one request gets the same answer, a failure
// too; a lookup that stopped waiting gets a failure of its own, with the client's cause.
//
// With CacheOptions::staleIfError, a request that fails as an unreachable or broken upstream
// does (see mayStandIn) gives its lookups the answer kept for the address past its TTL
// instead, while that may stand in (stale); such lookups are counted when their answer comes.
// With CacheOptions::refreshAhead, a hit on an answer near the end of its TTL also starts a
// request for the address on this loop, once for that answer, which no lookup waits for: its
// answer, if it may be kept, replaces the kept one; a failure leaves the kept one as it was.
class Lookup {
 public:
  Lookup(LoopCache& loop, std::string address, std::size_t service, std::size_t bodyLimit);
  ~Lookup();
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  boost::asio::awaitable<std::shared_ptr<const Answer>> answer();

  // Where the answer comes from: a kept one, another lookup's request in flight, a request
  // this lookup started, or a kept answer past its TTL in place of a failed request. Stale is
  // known once answer() is done.
  enum class Source { kept, shared, sent, stale };
  Source source() const { return source_; }

 private:
  friend class FlightEnd;
  void leave();  // under the shard's mutex
  void count();  // under the shard's mutex: the lookup's result, once
  void stopWaiting();
  std::shared_ptr<const Answer> cancelledAnswer() const;

  Shard& shard_;
  std::string address_;
  // Under the shard's mutex while a flight is joined.
  std::shared_ptr<const Answer> answer_;
  std::shared_ptr<Flight> flight_;
  std::optional<boost::asio::any_completion_handler<void(bool)>> waiting_;
  boost::asio::any_io_executor executor_;
  Source source_ = Source::sent;
  bool counted_ = false;  // under the shard's mutex while a flight is joined
};

// Whether a request that ended so may be answered from a kept answer past its TTL: it could not
// connect, its TLS failed, its answer was malformed or cut short, it ran out of time, or the
// answer has a status of 500-599.
bool mayStandIn(upstream::Outcome outcome);

}  // namespace cache
