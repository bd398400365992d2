// The text format: families, escaped label values, and histograms turned cumulative.
#include "metrics/text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(MetricsText, FamiliesAndSamples) {
  metrics::Page page;
  page.family("x_total", "counter", "Help with a \\ and a\nline feed.");
  // Label values need the double quote escaped as well as the backslash and line feed, because
  // they are printed between quotes.
  page.sample("x_total", {{"a", "q\"uo\\te\nd"}, {"b", "2"}}, std::uint64_t{7});
  // Without labels the braces are dropped too. The integer above prints as 7, this double as 0.25.
  page.sample("x_total", {}, 0.25);
  EXPECT_EQ(page.text(),
            "# HELP x_total Help with a \\\\ and a\\nline feed.\n"
            "# TYPE x_total counter\n"
            "x_total{a=\"q\\\"uo\\\\te\\nd\",b=\"2\"} 7\n"
            "x_total 0.25\n");
}

TEST(MetricsText, HistogramBucketsAreCumulativeWithSumAndCount) {
  metrics::Histogram h;
  h.observe(std::chrono::microseconds(100));  // first bucket
  h.observe(std::chrono::milliseconds(3));    // le 0.005
  h.observe(std::chrono::seconds(100));       // +Inf
  std::array<std::uint64_t, metrics::Histogram::kBuckets> buckets{};
  for (std::size_t i = 0; i < buckets.size(); ++i) buckets[i] = h.bucket(i);
  metrics::Page page;
  // No total is passed in, so the count of 3 has to come from the buckets. 3 ms lies above 0.0025
  // and within 0.005, which moves the running total from 1 to 2; 100 s is past 60 and shows only
  // in +Inf. The sum is 0.0001 + 0.003 + 100 = 100.0031 seconds, converted from nanoseconds.
  page.histogram("d_seconds", {{"r", "x"}}, buckets, h.sumNanoseconds());
  const std::string& t = page.text();
  EXPECT_NE(t.find("d_seconds_bucket{r=\"x\",le=\"0.0005\"} 1\n"), std::string::npos) << t;
  EXPECT_NE(t.find("d_seconds_bucket{r=\"x\",le=\"0.0025\"} 1\n"), std::string::npos) << t;
  EXPECT_NE(t.find("d_seconds_bucket{r=\"x\",le=\"0.005\"} 2\n"), std::string::npos) << t;
  EXPECT_NE(t.find("d_seconds_bucket{r=\"x\",le=\"60\"} 2\n"), std::string::npos) << t;
  EXPECT_NE(t.find("d_seconds_bucket{r=\"x\",le=\"+Inf\"} 3\n"), std::string::npos) << t;
  EXPECT_NE(t.find("d_seconds_sum{r=\"x\"} 100.0031\n"), std::string::npos) << t;
  EXPECT_NE(t.find("d_seconds_count{r=\"x\"} 3\n"), std::string::npos) << t;
}

}  // namespace
