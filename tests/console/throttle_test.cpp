#include "console/throttle.hpp"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace {

// At most one line per period, whatever the pattern; each tells of everything held back since
// the one before, and what is held back waits for the next occurrence (or none) past the period.
TEST(Throttle, LetsOneLineOutPerPeriodAndCountsWhatItHeldBack) {
  using std::chrono::seconds;
  struct Note {
    int at;  // seconds from the start
    std::uint64_t count;
    std::optional<std::uint64_t> told;
  };
  struct Case {
    const char* name;
    std::vector<Note> notes;
  };
  const Case cases[] = {
      {"the first at once", {{0, 3, 3}}},
      {"nothing to tell", {{0, 0, std::nullopt}, {100, 0, std::nullopt}}},
      {"held back within the period",
       {{0, 1, 1}, {1, 5, std::nullopt}, {59, 2, std::nullopt}, {60, 1, 8}}},
      {"let out by a later note of none", {{0, 1, 1}, {30, 4, std::nullopt}, {61, 0, 4}}},
      {"a note of none within the period holds on",
       {{0, 1, 1}, {10, 2, std::nullopt}, {20, 0, std::nullopt}}},
      {"the period runs from the last line",
       {{0, 1, 1}, {70, 1, 1}, {100, 1, std::nullopt}, {130, 0, 1}}},
  };
  for (const Case& c : cases) {
    console::Throttle throttle(seconds(60));
    const auto start = console::Throttle::Clock::now();
    for (const Note& n : c.notes) {
      EXPECT_EQ(throttle.note(n.count, start + seconds(n.at)), n.told) << c.name << ", at " << n.at;
    }
  }
  console::Throttle last(seconds(60));
  const auto start = console::Throttle::Clock::now();
  last.note(1, start);
  last.note(6, start + seconds(1));
  EXPECT_EQ(last.takeHeld(), 6u) << "what is held back, taken at the end";
  EXPECT_EQ(last.takeHeld(), 0u);
}

}  // namespace
