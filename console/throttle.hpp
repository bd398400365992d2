#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace console {

// Lets a warning that may recur without end out at most once per `every`: occurrences between
// two lines are held back and counted, and the next line tells how many there were.
class Throttle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Throttle(Clock::duration every) : every_(every) {}

  // `count` more occurrences (0: none, to let out what is held back once the time has come) at
  // `now`: the number to tell of now, those held back included, when a line is due; nothing
  // while the last line is more recent than `every`, or nothing is held back.
  std::optional<std::uint64_t> note(std::uint64_t count, Clock::time_point now) {
    held_ += count;
    if (held_ == 0 || (told_ && now - last_ < every_)) return std::nullopt;
    told_ = true;
    last_ = now;
    const std::uint64_t told = held_;
    held_ = 0;
    return told;
  }
  // Whether a line has been let out yet.
  bool told() const { return told_; }
  // What is held back, taken now whatever the time: for a last line as the process ends.
  std::uint64_t takeHeld() { return std::exchange(held_, 0); }

 private:
  Clock::duration every_;
  bool told_ = false;
  Clock::time_point last_;
  std::uint64_t held_ = 0;
};

}  // namespace console
