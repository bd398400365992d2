/*
 * Draws eleven waits in a row from one backoff to check the doubling and the cap, then resets it
 * and expects the first wait again.
 */
#include "http/accept_backoff.hpp"

#include <gtest/gtest.h>

namespace {

TEST(AcceptBackoff, DoublesFromFiveMillisecondsUpToOneSecondAndResets) {
  http::AcceptBackoff backoff;
  std::vector<std::string> waits;
  for (int i = 0; i < 11; ++i) waits.push_back(http::AcceptBackoff::format(backoff.next()));
  EXPECT_EQ(waits, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms",
                                             "320ms", "640ms", "1s", "1s", "1s"}));
  backoff.reset();
  EXPECT_EQ(http::AcceptBackoff::format(backoff.next()), "5ms");
}

}  // namespace
