#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace cache {

struct Shard;

struct CacheOptions {
  std::chrono::seconds ttl{60};  // how long an answer is kept at most
  // How long past its TTL a kept answer may stand in for a request of its address that fails
  // (0: never), and how long before it a hit has it refreshed in the background (0: never);
  // an answer's Cache-Control may shorten both (cache_control.hpp).
  std::chrono::seconds staleIfError{0};
  std::chrono::seconds refreshAhead{0};
  std::size_t bytes = std::size_t{64} << 20;  // what the kept answers may hold in all
  // Each shard has its own lock and its own share of `bytes`; 0 chooses one shard per 4 MiB,
  // from 1 to 16.
  std::size_t shards = 0;
  // What time it is, for the lifetimes; empty: the steady clock. Tests move their own.
  std::function<std::chrono::steady_clock::time_point()> clock{};
};

struct CacheStats {
  std::uint64_t hits = 0;       // lookups answered from a kept answer
  std::uint64_t misses = 0;     // lookups that sent a request of their own
  std::uint64_t coalesced = 0;  // lookups that waited for another's request in flight
  std::uint64_t stale = 0;      // lookups whose request failed, answered from an expired answer
  std::uint64_t refreshes = 0;  // requests sent in the background for a kept answer near its end
  std::uint64_t evictions = 0;  // answers dropped to make room: expired ones first, then the
                                // least recently used
  std::uint64_t bytes = 0;      // what the kept answers hold now
  std::uint64_t entries = 0;
};

// The process's upstream answers, kept by address for a while, shared by every event loop, and
// the requests in flight that lookups of the same address wait for (see Lookup). Split into
// shards by the address, each with its own mutex, least-recently-used list and byte bound, so
// that loops rarely wait for each other. Only complete answers are kept: status 200, the body
// read to its end within the body bound, and a Cache-Control that allows it (cache_control.hpp).
// An answer past its TTL is kept on while it may stand in for a failed request, and counts
// against the bound until it goes; answers past their TTL are the first to go for room.
class AnswerCache {
 public:
  explicit AnswerCache(CacheOptions options);
  ~AnswerCache();
  AnswerCache(const AnswerCache&) = delete;
  AnswerCache& operator=(const AnswerCache&) = delete;

  const CacheOptions& options() const { return options_; }
  // Summed over the shards; for reading from any thread.
  CacheStats stats() const;
  Shard& shardOf(std::string_view address);
  std::chrono::steady_clock::time_point now() const;

 private:
  CacheOptions options_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

// The cache as one event loop uses it: made on the loop's thread before its first lookup, and
// destroyed after its last. The loop runs the requests its lookups are first to ask for.
class LoopCache {
 public:
  LoopCache(std::shared_ptr<AnswerCache> cache, boost::asio::io_context& io);
  ~LoopCache();
  LoopCache(const LoopCache&) = delete;
  LoopCache& operator=(const LoopCache&) = delete;

  // The one made on the calling thread, or nullptr: no cache.
  static LoopCache* current();

  AnswerCache& cache() { return *cache_; }
  boost::asio::io_context& io() { return io_; }

 private:
  std::shared_ptr<AnswerCache> cache_;
  boost::asio::io_context& io_;
};

}  // namespace cache
