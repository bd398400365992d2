#pragma once

#include <atomic>
#include <cstddef>

namespace probe {

// The largest block operator new has handed out since the last reset, in this test binary
// (largest_allocation.cpp replaces the global operator new and delete).
extern std::atomic<std::size_t> largestAllocation;
inline void resetLargestAllocation() {
  largestAllocation.store(0, std::memory_order_relaxed);
}

}  // namespace probe
