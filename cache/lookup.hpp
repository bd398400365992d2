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

namespace cache {

struct Flight;
struct Shard;

// One lookup's upstream answer through the cache. Made, it takes a fresh kept answer for the
// address (a hit), or joins the request in flight for it (coalesced), or starts that request
// on this loop (a miss); answer() then waits for it. A waiting lookup whose wait is cancelled
// (its client left), or that is destroyed, stops waiting; the request is cancelled only when
// no lookup waits for it any more. Every lookup of one request gets the same answer, a failure
// too; a lookup that stopped waiting gets a failure of its own, with the client's cause.
class Lookup {
 public:
  Lookup(LoopCache& loop, std::string address, std::size_t service, std::size_t bodyLimit);
  ~Lookup();
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  boost::asio::awaitable<std::shared_ptr<const Answer>> answer();

  // Where the answer comes from: a kept one, another lookup's request in flight, or a request
  // this lookup started.
  enum class Source { kept, shared, sent };
  Source source() const { return source_; }

 private:
  friend class FlightEnd;
  void leave();  // under the shard's mutex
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
};

}  // namespace cache
