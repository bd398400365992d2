#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// One upstream request made while answering a request, as the access log shows it.
struct UpstreamCall {
  std::string_view service;  // "gbif", "restcountries"
  long status = 0;           // the answer's status; 0 when none was handed over
  // How it failed ("connect", "tls", "redirect_limit", "read", "cancelled", "other"), also when
  // the answer came but its body was cut short ("read"); empty when it did not.
  std::string_view failure;
  std::chrono::microseconds duration{0};
  // Answered by the upstream cache without a request of its own: "hit" (an answer kept from
  // before) or "shared" (another lookup's request in flight); or "stale": from an answer kept
  // past its TTL, because the request failed. The duration is the wait for it. Empty when the
  // lookup's own request was sent and its answer passed on.
  std::string_view cache;
};

// What travels with one request to its handler and the handler's lookups, when the access log
// or the forwarding of request ids is on (Request::trace is null otherwise): the request's id,
// whether the lookups send it upstream as X-Request-Id, and the upstream requests they make.
// Only the thread of the request's event loop touches it.
struct Trace {
  std::string id;
  bool forwardId = false;
  std::vector<UpstreamCall> upstream;
};

}  // namespace http
