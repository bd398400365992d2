#pragma once
// Metric values that one event loop writes and a scrape, on another thread, reads. Each loop
// has its own copies (no sharing, so no contention); writes are relaxed loads and stores of
// that loop's own values, never read-modify-write instructions, and a scrape sums the loops.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace metrics {

class Counter {
 public:
  void add(std::uint64_t n = 1) noexcept {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  void add(std::int64_t n) noexcept {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  std::int64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Durations in buckets with these upper bounds, in seconds, and +Inf.
inline constexpr std::array<double, 16> kDurationBounds = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};

class Histogram {
 public:
  void observe(std::chrono::nanoseconds d) noexcept {
    const double seconds = std::chrono::duration<double>(d).count();
    std::size_t i = 0;
    while (i < kDurationBounds.size() && seconds > kDurationBounds[i]) ++i;
    buckets_[i].add();
    sumNanoseconds_.add(static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count()));
  }

  // Not cumulative: bucket i counts the observations above bound i - 1 and up to bound i.
  std::uint64_t bucket(std::size_t i) const noexcept { return buckets_[i].value(); }
  std::uint64_t sumNanoseconds() const noexcept { return sumNanoseconds_.value(); }
  static constexpr std::size_t kBuckets = kDurationBounds.size() + 1;

 private:
  std::array<Counter, kBuckets> buckets_{};
  Counter sumNanoseconds_;
};

}  // namespace metrics
