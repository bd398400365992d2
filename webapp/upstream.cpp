#include "webapp/upstream.hpp"

#include "console/print.hpp"
#include "quote/log_safe.hpp"

namespace webapp {

std::size_t upstreamBodyLimit = 16 * 1024 * 1024;

std::string renderResponse(const client::Response* response) {
  if (response == nullptr) return "<nil>";
  std::string line;
  quote::appendLogSafe(line, response->protocol);
  line += ' ';
  line += std::to_string(response->status);
  if (!response->reason.empty()) {
    line += ' ';
    quote::appendLogSafe(line, response->reason);
  }
  return line;
}

void printFailure(const std::string& error) {
  console::printJoined({"Error:we have a problem", quote::logSafe(error)});
}

}  // namespace webapp
