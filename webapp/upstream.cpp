/*
 * Tags addresses with their service and formats upstream answers and failures for the log.
 */
#include "webapp/upstream.hpp"

#include "console/print.hpp"
#include "webapp/addresses.hpp"

namespace webapp {

std::size_t upstreamBodyLimit = 16 * 1024 * 1024;

Service serviceOf(std::string_view address) {
  // An empty base is skipped because every address starts with it.
  if (!urlGBIF.empty() && address.starts_with(urlGBIF)) return kGbif;
  if (!urlRestCountr.empty() && address.starts_with(urlRestCountr)) return kRestCountries;
  return kGbif;
}

std::string renderResponse(const client::Response* response) {
  if (response == nullptr) return "<nil>";
  std::string line = response->protocol;
  line += ' ';
  line += std::to_string(response->status);
  // Without a reason, as in HTTP/2, the line ends at the status with no trailing space.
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
