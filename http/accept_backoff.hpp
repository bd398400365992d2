#pragma once

#include <chrono>
#include <string>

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

}  // namespace http
