#pragma once

#include <string>
#include <string_view>

namespace webapp {

// A value from the client's request, made safe to insert into an upstream address: every
// byte outside A-Z a-z 0-9 - . _ ~ becomes %XX (uppercase hex), so it can add no segment,
// query or fragment. In a path segment "." and ".." are written %2E and %2E%2E, so they cannot
// climb out of the segment either.
std::string encodePathSegment(std::string_view value);
std::string encodeQueryValue(std::string_view value);

}  // namespace webapp
