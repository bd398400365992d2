#include "webapp/upstream.hpp"

#include "console/print.hpp"

namespace webapp {

std::string renderResponse(const client::Response* response) {
  if (response == nullptr) return "<nil>";
  std::string line = response->protocol;
  line += ' ';
  line += std::to_string(response->status);
  if (!response->reason.empty()) {
    line += ' ';
    line += response->reason;
  }
  return line;
}

void printFailure(const std::string& error) {
  console::printJoined({"Error:we have a problem", error});
}

}  // namespace webapp
