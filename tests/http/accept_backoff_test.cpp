/*
 * Checks the waits that AcceptBackoff hands out one after another, and the lines AcceptWarnings
 * gives for failures at set times. The failure times are offsets added to a single clock reading
 * per case, so no test has to sleep.
 */
#include "http/accept_backoff.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(AcceptBackoff, DoublesFromFiveMillisecondsUpToOneSecondAndResets) {
  http::AcceptBackoff backoff;
  std::vector<std::string> waits;
  // The eighth wait is 640 ms; doubling again would give 1280, so the ninth is cut to one second
  // and the last two show that it stays there.
  for (int i = 0; i < 11; ++i) waits.push_back(http::AcceptBackoff::format(backoff.next()));
  EXPECT_EQ(waits, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms",
                                             "320ms", "640ms", "1s", "1s", "1s"}));
  backoff.reset();
  EXPECT_EQ(http::AcceptBackoff::format(backoff.next()), "5ms");
}

// Whatever the pattern of failures, at most one line a second, each naming the failures held
// back since the one before.
TEST(AcceptWarnings, OneLineASecondWithTheFailuresHeldBack) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    // `at` and `lines` run in parallel: one expected result for each failure.
    std::vector<int> at;  // ms from the start, one failure each
    std::vector<std::optional<std::string>> lines;
  };
  const std::string full = "Too many open connections (at most 16)";
  // In the churning case the failures at 5, 10 and 15 ms are counted in the line at 1000, exactly
  // a second after the first.
  const Case cases[] = {
      {"one failure", {0}, {full}},
      {"a second apart", {0, 1000, 2000}, {full, full, full}},
      {"a churning peer: every 5 ms",
       {0, 5, 10, 15, 1000, 1005, 2005},
       {full, std::nullopt, std::nullopt, std::nullopt, full + ", and 3 more since the last line",
        std::nullopt, full + ", and 1 more since the last line"}},
      {"held back, then quiet for long",
       {0, 999, 60000},
       {full, std::nullopt, full + ", and 1 more since the last line"}},
  };
  for (const Case& c : cases) {
    http::AcceptWarnings warnings;
    const auto start = http::AcceptWarnings::Clock::now();
    for (std::size_t i = 0; i < c.at.size(); ++i) {
      EXPECT_EQ(warnings.failed(full, start + milliseconds(c.at[i])), c.lines[i])
          << c.name << ", failure " << i;
    }
  }
}

}  // namespace
