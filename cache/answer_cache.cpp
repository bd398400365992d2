/*
 * Divides the byte budget over shards picked by address hash, and does each shard's bookkeeping.
 * An entry sits in a list ordered by last use, with one index by address and one by expiry; keep
 * and drop change all three together with the byte count. The Shard methods take no lock
 * themselves: a lookup calls them with the shard's mutex held. stats reads the counters without
 * it, so its sums can mix slightly different moments.
 */
#include "cache/answer_cache.hpp"

#include <algorithm>
#include <functional>

#include "cache/shard.hpp"

namespace cache {
namespace {

constexpr std::size_t kBytesPerShard = std::size_t{4} << 20;
constexpr std::size_t kMostShards = 16;

// What indexing an entry costs besides the entry itself: its list node's links, its hash node
// and bucket, its node in the expiry index (links and colour, the time and the address), and
// the block overheads of all three.
constexpr std::size_t kIndexBytes = 2 * sizeof(void*) + 4 * sizeof(void*) + 4 * sizeof(void*) +
                                    sizeof(TimePoint) + sizeof(std::string_view) + 3 * 16;
// The block the answer shares with its shared_ptr's counts.
constexpr std::size_t kSharedBlockBytes = 2 * sizeof(long) + sizeof(void*) + 16;

}  // namespace

AnswerCache::AnswerCache(CacheOptions options) : options_(options) {
  std::size_t shards = options_.shards;
  // 64 MiB gives 16 shards of 4 MiB; 2 MiB divides to 0 and is raised to one shard.
  if (shards == 0)
    shards = std::clamp<std::size_t>(options_.bytes / kBytesPerShard, 1, kMostShards);
  for (std::size_t i = 0; i < shards; ++i) {
    shards_.push_back(std::make_unique<Shard>());
    shards_.back()->most = options_.bytes / shards;
  }
}

// Defined here because the header only declares Shard, and destroying the unique_ptrs needs the
// whole type.
AnswerCache::~AnswerCache() = default;

Shard& AnswerCache::shardOf(std::string_view address) {
  return *shards_[std::hash<std::string_view>{}(address) % shards_.size()];
}

CacheStats AnswerCache::stats() const {
  CacheStats sum;
  for (const auto& shard : shards_) {
    for (std::size_t i = 0; i < sum.lookups.size(); ++i)
      sum.lookups[i] += shard->lookups[i].value();
    sum.refreshes += shard->refreshes.value();
    sum.evictions += shard->evictions.value();
    sum.bytes += static_cast<std::uint64_t>(shard->held.value());
    sum.entries += static_cast<std::uint64_t>(shard->kept.value());
  }
  return sum;
}

std::chrono::steady_clock::time_point AnswerCache::now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

void Shard::keep(const std::string& address, std::shared_ptr<const Answer> answer,
                 Lifetimes lifetimes, TimePoint now) {
  const std::size_t size =
      sizeof(Entry) + heapBytes(address) + heldBytes(*answer) + kIndexBytes + kSharedBlockBytes;
  // The old answer goes before the size check, so one too large to keep still displaces it, and
  // its bytes are free before anything is evicted.
  if (auto found = byAddress.find(address); found != byAddress.end()) drop(found->second);
  if (size > most) return;
  while (bytes + size > most && !entries.empty()) {
    // Expired means past `expires`, even if the entry could still stand in for a failure.
    const bool expired = !byExpiry.empty() && byExpiry.begin()->first <= now;
    drop(expired ? byAddress.at(byExpiry.begin()->second) : std::prev(entries.end()));
    evictions.add();
  }
  const TimePoint expires = now + lifetimes.fresh;
  // With fresh 60 s, staleIfError 30 s and refreshAhead 10 s, refresh starts at 50 s, expiry is at
  // 60 s and the entry is useless from 90 s.
  entries.push_front(Entry{.address = address,
                           .answer = std::move(answer),
                           .expires = expires,
                           .staleUntil = expires + lifetimes.staleIfError,
                           .refreshFrom = expires - lifetimes.refreshAhead,
                           .bytes = size,
                           .byExpiry = {}});
  Entry& entry = entries.front();
  // Both indexes take the entry's own address, not the caller's; list nodes stay put until drop.
  byAddress.emplace(entry.address, entries.begin());
  entry.byExpiry = byExpiry.emplace(expires, entry.address);
  bytes += size;
  held.add(static_cast<std::int64_t>(size));
  kept.add(1);
}

Shard::Found Shard::find(std::string_view address, TimePoint now) {
  auto found = byAddress.find(address);
  if (found == byAddress.end()) return {};
  auto entry = found->second;
  if (now >= entry->staleUntil) {
    drop(entry);
    return {};
  }
  // Left in place, and not moved to the front, for standIn to use if the request fails.
  if (now >= entry->expires) return {};
  entries.splice(entries.begin(), entries, entry);
  const bool refresh = now >= entry->refreshFrom && !entry->refreshed;
  // Marked at once, so that only one hit per entry asks for a refresh.
  if (refresh) entry->refreshed = true;
  return {entry->answer, refresh};
}

std::shared_ptr<const Answer> Shard::standIn(std::string_view address, TimePoint now) {
  auto found = byAddress.find(address);
  if (found == byAddress.end() || now >= found->second->staleUntil) return nullptr;
  entries.splice(entries.begin(), entries, found->second);
  return found->second->answer;
}

void Shard::drop(std::list<Entry>::iterator entry) {
  bytes -= entry->bytes;
  held.add(-static_cast<std::int64_t>(entry->bytes));
  kept.add(-1);
  // The index entries go first, as both are found through the entry erased last.
  byExpiry.erase(entry->byExpiry);
  byAddress.erase(entry->address);
  entries.erase(entry);
}

}  // namespace cache
