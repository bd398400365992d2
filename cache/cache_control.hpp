#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace cache {

// How long an answer with these header fields may be kept, at most `ttl`: zero when its
// Cache-Control says no-store, no-cache or private (with or without field names), and at most
// its max-age (the first one given; one that is not a number counts as zero). Directive names
// are matched without regard to case, and commas inside quoted strings do not split.
std::chrono::seconds keepFor(const std::vector<std::pair<std::string, std::string>>& fields,
                             std::chrono::seconds ttl);

}  // namespace cache
