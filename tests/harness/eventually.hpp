#pragma once

#include <chrono>
#include <thread>

namespace harness {

// Waits until `done()` holds, looking every 10 ms, for at most `limit`; whether it came to
// hold. For waiting on another process, whose progress a test can only look at.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace harness
