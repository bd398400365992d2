#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/answer.hpp"

namespace mock {

// A fault asked for by a request: a path segment or query value "fault-<mode>[-<arg>...]".
struct FaultRequest {
  std::string mode;
  std::vector<std::string> args;
  // The target split around the fault value.
  std::string before;
  std::string after;
  // The target with an ordinary value in the fault's place (NO for a country, 5231190 for a
  // species, 20 for a limit): the answer a fault distorts, and where redirect chains end.
  std::string normalTarget;
};

// Finds the first fault value in an origin-form target.
std::optional<FaultRequest> findFault(std::string_view target);

// A fault "<first>-then-<later>" plays <first> for a target's first answer (the normal answer
// when it is empty or "none") and <later> for every answer after it: fault-then-500 answers
// once, then fails. Makes `fault` the one to play this time.
void takeTurn(FaultRequest& fault, bool answeredBefore);

// Turns the normal answer into the faulty one. False for an unknown mode.
bool applyFault(const FaultRequest& fault, Answer& answer);

}  // namespace mock
