/*
 * Replaces OpenSSL's allocation functions with wrappers around malloc, realloc and free that
 * record each live block's size and source line in one map. A snapshot sums that map by line, and
 * the growth report subtracts an earlier snapshot from a new one. The mutex guards the map's
 * contents, as OpenSSL may allocate on several threads.
 */
#include "bench/client/openssl_heap.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace bench {
namespace {

struct Allocation {
  std::size_t size;
  const char* file;
  int line;
};
std::mutex allocationsMutex;
// Null until tracking is switched on. Held by pointer and not deleted, so it still exists for
// blocks OpenSSL frees during exit.
std::map<void*, Allocation>* allocations = nullptr;  // by address

void* trackedMalloc(std::size_t size, const char* file, int line) {
  void* p = std::malloc(size);
  std::lock_guard lock(allocationsMutex);
  if (p != nullptr && allocations != nullptr) (*allocations)[p] = {size, file, line};
  return p;
}
void trackedFree(void* p, const char*, int) {
  if (p == nullptr) return;
  {
    // The entry goes before the block does: after free() another thread could get the same address
    // and record it, and a late erase would drop that new entry.
    std::lock_guard lock(allocationsMutex);
    if (allocations != nullptr) allocations->erase(p);
  }
  std::free(p);
}
void* trackedRealloc(void* p, std::size_t size, const char* file, int line) {
  if (p == nullptr) return trackedMalloc(size, file, line);
  void* moved = std::realloc(p, size);
  std::lock_guard lock(allocationsMutex);
  // A failed realloc leaves the old block valid, so its entry stays.
  if (moved != nullptr && allocations != nullptr) {
    allocations->erase(p);
    (*allocations)[moved] = {size, file, line};
  }
  return moved;
}

}  // namespace

void trackOpenSslHeap() {
  allocations = new std::map<void*, Allocation>();
  CRYPTO_set_mem_functions(trackedMalloc, trackedRealloc, trackedFree);
}

bool trackingOpenSslHeap() {
  return allocations != nullptr;
}

std::map<std::string, std::size_t> openSslHeap() {
  std::lock_guard lock(allocationsMutex);
  std::map<std::string, std::size_t> bytes;
  if (allocations == nullptr) return bytes;
  for (const auto& [p, allocation] : *allocations) {
    const char* slash = std::strrchr(allocation.file, '/');
    bytes[std::string(slash != nullptr ? slash + 1 : allocation.file) + ":" +
          std::to_string(allocation.line)] += allocation.size;
  }
  return bytes;
}

void printOpenSslGrowth(const std::map<std::string, std::size_t>& before, long count,
                        const char* what) {
  std::vector<std::pair<long, std::string>> grown;
  long total = 0;
  for (const auto& [where, bytes] : openSslHeap()) {
    auto was = before.find(where);
    // Signed, so that a line holding less than before counts as negative growth.
    const long more =
        static_cast<long>(bytes) - static_cast<long>(was == before.end() ? 0 : was->second);
    total += more;
    if (more != 0) grown.emplace_back(more, where);
  }
  std::sort(grown.rbegin(), grown.rend());
  std::printf("OpenSSL's heap per %s: %ld bytes, by where it was allocated:\n", what,
              total / count);
  for (const auto& [more, where] : grown) {
    // Lines under 16 bytes each are left out but still count in the total: with a count of 100,
    // 1599 bytes gives 15 and is skipped, 1600 is printed.
    if (more / count >= 16) std::printf("  %6ld  %s\n", more / count, where.c_str());
  }
}

}  // namespace bench
