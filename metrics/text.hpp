#pragma once
// The Prometheus text exposition format (version 0.0.4): families with their HELP and TYPE
// lines, samples with labels, and histograms with cumulative buckets, _sum and _count.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "metrics/primitives.hpp"

namespace metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

class Page {
 public:
  // Starts a family: "# HELP name help" and "# TYPE name type".
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, Labels labels, double value);
  void sample(std::string_view name, Labels labels, std::uint64_t value);
  // The samples of one histogram of a "histogram" family, from per-bucket (not cumulative)
  // counts such as Histogram keeps; `buckets` are summed over the loops by the caller.
  void histogram(std::string_view name, Labels labels,
                 const std::array<std::uint64_t, Histogram::kBuckets>& buckets,
                 std::uint64_t sumNanoseconds);

  const std::string& text() const { return text_; }

 private:
  void name(std::string_view name, Labels labels, std::string_view extraName = {},
            std::string_view extraValue = {});
  std::string text_;
};

}  // namespace metrics
