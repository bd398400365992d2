/*
 * Percent-encodes request values, with path segments building on the query encoding.
 */
#include "webapp/addresses.hpp"

#include "quote/percent.hpp"

namespace webapp {

std::string encodeQueryValue(std::string_view value) {
  return quote::percentEncode(value, quote::kUnreserved);
}

std::string encodePathSegment(std::string_view value) {
  // An empty kept set escapes the dots too, which kUnreserved keeps.
  if (value == "." || value == "..") return quote::percentEncode(value, quote::KeptBytes());
  return encodeQueryValue(value);
}

}  // namespace webapp
