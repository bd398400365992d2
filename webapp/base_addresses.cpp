// The upstream base addresses this executable was built with.
#include "webapp/addresses.hpp"

#ifndef CONSERVATION_GBIF_URL
#error "CONSERVATION_GBIF_URL must be defined by the build"
#endif
#ifndef CONSERVATION_CA_BUNDLE
#error "CONSERVATION_CA_BUNDLE must be defined by the build"
#endif
#ifndef CONSERVATION_RESTCOUNTRIES_URL
#error "CONSERVATION_RESTCOUNTRIES_URL must be defined by the build"
#endif

namespace webapp {

// The lookups append paths such as v1/species/ with no separator, so the build has to supply the
// final '/'.
const std::string urlGBIF = CONSERVATION_GBIF_URL;
// Joined in the same way, with rest/v2/alpha/ and a country code.
const std::string urlRestCountr = CONSERVATION_RESTCOUNTRIES_URL;
const std::string extraTrustedCaFile = CONSERVATION_CA_BUNDLE;

}  // namespace webapp
