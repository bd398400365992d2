#pragma once

#include <string>
#include <string_view>

namespace conservation {

struct CountryQuery {
  std::string CountryCode;
  std::string Limit;
};

// Splits a decoded country path, /conservation/v1/country/<code>&limit=<n>, into the country
// code (the fifth piece up to its first '&') and the limit (the fifth piece after its first
// '=', up to the next one), logging what it finds. A path with more pieces gets the usage
// hint and two empty texts; a piece without '=' gives an empty limit. The code and the limit are
// printed with their control characters escaped (quote::logSafe).
CountryQuery urlSplitForCountry(std::string_view path);

}  // namespace conservation
