#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "cache/answer.hpp"
#include "metrics/primitives.hpp"

namespace cache {

class Lookup;

// A kept answer.
struct Entry {
  std::string address;
  std::shared_ptr<const Answer> answer;
  std::chrono::steady_clock::time_point expires;
  std::size_t bytes = 0;  // what it holds, its index node included
};

// A request in flight, shared by the lookups that wait for it: it runs on the loop of the
// lookup that asked first, and is cancelled only once no lookup waits for it any more.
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
  std::unordered_map<std::string_view, std::shared_ptr<Flight>> flights;
  metrics::Counter hits, misses, coalesced, evictions;
  metrics::Gauge held, kept;

  // Keeps `answer` for `lifetime`, dropping the least recently used answers as needed; one
  // larger than the whole shard is not kept.
  void keep(const std::string& address, std::shared_ptr<const Answer> answer,
            std::chrono::steady_clock::duration lifetime);
  // The answer kept for `address` while it is fresh, now the most recently used; a stale one is
  // dropped.
  std::shared_ptr<const Answer> find(std::string_view address);

 private:
  void drop(std::list<Entry>::iterator entry);
};

}  // namespace cache
