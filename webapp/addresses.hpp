#pragma once

#include <string>
#include <string_view>

namespace webapp {

// Base addresses of the two upstream services, each ending in '/'. They are fixed when the
// program is built (CMake cache variables CONSERVATION_GBIF_URL and
// CONSERVATION_RESTCOUNTRIES_URL); the definitions come from the base-address library linked
// into the executable.
extern const std::string urlGBIF;
extern const std::string urlRestCountr;
// A CA file trusted besides the system's roots when reaching them (CONSERVATION_CA_BUNDLE);
// empty in production builds.
extern const std::string extraTrustedCaFile;

// A value from the client's request, made safe to insert into an upstream address: every
// byte outside A-Z a-z 0-9 - . _ ~ becomes %XX (uppercase hex), so it can add no segment,
// query or fragment. In a path segment "." and ".." are written %2E and %2E%2E, so they cannot
// climb out of the segment either.
std::string encodePathSegment(std::string_view value);
std::string encodeQueryValue(std::string_view value);

}  // namespace webapp
