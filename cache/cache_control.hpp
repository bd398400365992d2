#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace cache {

// How long a kept answer may be used, in whole seconds.
struct Lifetimes {
  // Answered as it is, from when it came.
  std::chrono::seconds fresh{0};
  // Past `fresh`, how long it may stand in for a request of its address that fails.
  std::chrono::seconds staleIfError{0};
  // Before the end of `fresh`, how long a hit has it refreshed in the background.
  std::chrono::seconds refreshAhead{0};
};

// The lifetimes of an answer with these header fields, each at most the one in `most`:
// - fresh: zero when its Cache-Control says no-store, no-cache or private (with or without
//   field names), and at most its max-age;
// - staleIfError and refreshAhead: zero when it says no-store, no-cache, private,
//   must-revalidate or proxy-revalidate, and at most its stale-if-error and
//   stale-while-revalidate; refreshAhead at most half of fresh, so that a refreshed answer is
//   not due for its next refresh at once.
// Of a directive given twice the first counts, and a value that is not a number counts as zero.
// Directive names are matched without regard to case, and commas inside quoted strings do not
// split.
Lifetimes lifetimes(const std::vector<std::pair<std::string, std::string>>& fields, Lifetimes most);

}  // namespace cache
