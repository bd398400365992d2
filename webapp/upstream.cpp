/*
 * Turns upstream results into log text and trace entries. A TracedCall is built just before its
 * request goes out, supplies that request's id header, and is noted once the answer or error is
 * in, so its duration spans the whole wait.
 */
#include "webapp/upstream.hpp"

#include "console/access_lines.hpp"
#include "console/print.hpp"
#include "quote/log_safe.hpp"

namespace webapp {

std::string renderResponse(const upstream::Response* response) {
  if (response == nullptr) return "<nil>";
  std::string line;
  quote::appendLogSafe(line, response->protocol);
  line += ' ';
  line += std::to_string(response->status);
  // HTTP/2 has no reason phrase, so its line ends at the status with no trailing space.
  if (!response->reason.empty()) {
    line += ' ';
    quote::appendLogSafe(line, response->reason);
  }
  return line;
}

void printFailure(const std::string& error) {
  console::printJoined({"Error:we have a problem", quote::logSafe(error)});
}

TracedCall::TracedCall(Upstream upstream) : upstream_(upstream) {
  // Without a trace, started_ is never read, so the clock call is skipped.
  if (upstream_.trace != nullptr) started_ = std::chrono::steady_clock::now();
}

std::string TracedCall::header() const {
  if (upstream_.trace == nullptr || !upstream_.trace->forwardId) return {};
  return "X-Request-Id: " + upstream_.trace->id;
}

// Needs a non-null trace, which done() and doneFromCache() check first.
void TracedCall::note(const upstream::Response* response, upstream::Outcome outcome,
                      std::string_view cache) {
  // Relies on enum order: connect and whatever is declared after it count as failures.
  const bool failed =
      static_cast<std::size_t>(outcome) >= static_cast<std::size_t>(upstream::Outcome::connect);
  console::noteUpstreamCall(
      *upstream_.trace,
      {
          .service = kServiceNames[upstream_.service],
          .status = response != nullptr ? response->status : 0,
          .failure = failed ? upstream::kOutcomeNames[static_cast<std::size_t>(outcome)] : "",
          .duration = std::chrono::duration_cast<std::chrono::microseconds>(
              std::chrono::steady_clock::now() - started_),
          .cache = cache,
      });
}

}  // namespace webapp
