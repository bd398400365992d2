#pragma once

#include <chrono>

namespace webapp {

// An instant as both clocks saw it: the wall clock for people, the monotonic clock for
// measuring how long something took (it never jumps when the wall clock is set).
struct Instant {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point monotonic;

  static Instant now() {
    return {std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
  }
};

// When the service started. Written once by main before the routes exist, then only read.
extern Instant Start;

}  // namespace webapp
