#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace upstream {
class Client;
}  // namespace upstream

namespace cache {

struct Shard;

// How a lookup through the cache was answered, in the words the metrics count it by (the
// `result` of conservation_upstream_cache_lookups_total) and the access log marks it with (its
// "cache" member, absent for a miss: the lookup's own request, logged as one without the cache
// is): from a kept answer (hit), by another lookup's request in flight (shared), by a request of
// its own (miss), or from a kept answer past its TTL in place of its failed request (stale).
enum class Source : std::size_t { hit, shared, miss, stale };
inline constexpr std::array<std::string_view, 4> kSourceNames = {"hit", "shared", "miss", "stale"};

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
  // The lookups by how they were answered, each counted once.
  std::array<std::uint64_t, kSourceNames.size()> lookups{};
  std::uint64_t of(Source source) const { return lookups[static_cast<std::size_t>(source)]; }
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
// destroyed after its last. The loop runs the requests its lookups are first to ask for, through
// its upstream client, which outlives this.
class LoopCache {
 public:
  LoopCache(std::shared_ptr<AnswerCache> cache, boost::asio::io_context& io,
            upstream::Client& client)
      : cache_(std::move(cache)), io_(io), client_(client) {}
  LoopCache(const LoopCache&) = delete;
  LoopCache& operator=(const LoopCache&) = delete;

  AnswerCache& cache() { return *cache_; }
  boost::asio::io_context& io() { return io_; }
  upstream::Client& client() { return client_; }

 private:
  std::shared_ptr<AnswerCache> cache_;
  boost::asio::io_context& io_;
  upstream::Client& client_;
};

}  // namespace cache
