#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "upstream/response.hpp"
#include "upstream/stats.hpp"

namespace cache {

// An upstream answer as a lookup reads it: what the client handed over, the failure if the
// request failed ("Get <address>: <cause>"), how the request ended (as the client counts it and
// the access log names it: a body cut short, by the upstream or the body bound, is `read`), and
// the decoded body, at most the body bound.
struct Answer {
  std::optional<upstream::Response> response;
  std::optional<std::string> error;
  upstream::Outcome outcome = upstream::Outcome::other;
  std::string body;
};

// What an answer holds in memory: the object and every string and array it owns.
std::size_t heldBytes(const Answer& answer);
// What a string holds beyond its own object: its heap buffer, if it has one.
std::size_t heapBytes(const std::string& text);

}  // namespace cache
