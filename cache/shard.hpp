#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "cache/answer.hpp"
#include "cache/cache_control.hpp"
#include "metrics/primitives.hpp"

namespace cache {

class Lookup;

using TimePoint = std::chrono::steady_clock::time_point;

// A kept answer.
struct Entry {
  std::string address;
  std::shared_ptr<const Answer> answer;
  TimePoint expires;       // fresh until then
  TimePoint staleUntil;    // may stand in for a failed request until then (expires: never)
  TimePoint refreshFrom;   // a hit from then on has it refreshed (expires: never)
  bool refreshed = false;  // its one refresh has been sent
  std::size_t bytes = 0;   // what it holds, its index nodes included
  std::multimap<TimePoint, std::string_view>::iterator byExpiry;
};

// A request in flight, shared by the lookups that wait for it: it runs on the loop of the
// lookup that asked first, and is cancelled only once no lookup waits for it any more. A
// refresh starts with no lookup waiting, and runs until it is done or a lookup that came to
// wait for it has left again.
struct Flight {
  std::string address;
  std::size_t service = 0;
  std::size_t bodyLimit = 0;
  // Under the shard's mutex.
  std::vector<Lookup*> waiters;
  std::shared_ptr<const Answer> result;
  // On the loop that runs it only.
  boost::asio::any_io_executor loop;
  boost::asio::cancellation_signal stop;
  bool landed = false;  // its coroutine is done: `stop` reaches nothing any more
};

// One shard of the cache: its answers by address, the most recently used first, and its
// requests in flight. Everything here is under `mutex` but the counters' reads.
struct Shard {
  std::mutex mutex;
  std::size_t most = 0;  // bytes
  std::size_t bytes = 0;
  std::list<Entry> entries;
  std::unordered_map<std::string_view, std::list<Entry>::iterator> byAddress;
  std::multimap<TimePoint, std::string_view> byExpiry;  // the addresses by when they expire
  std::unordered_map<std::string_view, std::shared_ptr<Flight>> flights;
  metrics::Counter hits, misses, coalesced, stale, refreshes, evictions;
  metrics::Gauge held, kept;

  // Keeps `answer` for its lifetimes from `now`, dropping answers as needed: those past their
  // TTL first, the longest past it first, then the least recently used; one larger than the
  // whole shard is not kept.
  void keep(const std::string& address, std::shared_ptr<const Answer> answer, Lifetimes lifetimes,
            TimePoint now);

  struct Found {
    std::shared_ptr<const Answer> fresh;  // a fresh answer, now the most recently used
    bool refresh = false;  // it is due for its one refresh, which the caller is to send
  };
  // The answer kept for `address` while it is fresh; one that may stand in for a failed request
  // no longer is dropped.
  Found find(std::string_view address, TimePoint now);
  // The answer kept for `address` while it may stand in for a failed request, now the most
  // recently used; or null.
  std::shared_ptr<const Answer> standIn(std::string_view address, TimePoint now);

 private:
  void drop(std::list<Entry>::iterator entry);
};

}  // namespace cache
