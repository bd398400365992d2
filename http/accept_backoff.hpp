#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "console/throttle.hpp"

namespace http {

// The wait after a failed accept: 5 ms after the first failure in a row, doubling after each
// further one, never more than 1 s; an accepted connection starts it over.
class AcceptBackoff {
 public:
  std::chrono::milliseconds next() {
    using std::chrono::milliseconds;
    wait_ = wait_ == milliseconds(0) ? milliseconds(5) : std::min(wait_ * 2, milliseconds(1000));
    return wait_;
  }
  void reset() { wait_ = std::chrono::milliseconds(0); }

  // "5ms", "640ms", "1s".
  static std::string format(std::chrono::milliseconds wait) {
    if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + "s";
    return std::to_string(wait.count()) + "ms";
  }

 private:
  std::chrono::milliseconds wait_{0};
};

// Keeps the accept warning to one line a second, however the failures come: a peer that churns
// connections at the cap makes one failure for each connection accepted, each after the wait
// has started over, and would otherwise have a line written every 5 ms.
class AcceptWarnings {
 public:
  using Clock = console::Throttle::Clock;
  static constexpr std::chrono::seconds kEvery{1};

  // A failed accept at `now`, for `problem`: the error's text for the line to write now, with
  // the failures held back since the last line ("..., and 41 more since the last line");
  // nothing while the last line is less than a second old (this failure is then held back).
  std::optional<std::string> failed(std::string problem, Clock::time_point now) {
    const std::optional<std::uint64_t> failures = throttle_.note(1, now);
    if (!failures) return std::nullopt;
    if (*failures > 1) {
      problem += ", and " + std::to_string(*failures - 1) + " more since the last line";
    }
    return problem;
  }

 private:
  console::Throttle throttle_{kEvery};
};

}  // namespace http
