#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "webapp/records.hpp"

namespace webapp {

// The country with that code, from REST Countries.
boost::asio::awaitable<CntrInfo> getCountryName(std::string countryCode);
// At most LimitNumber occurrence records in that country, from GBIF.
boost::asio::awaitable<CollectionFromReq> getSpeciesByCountry(std::string CountryCode,
                                                              std::string LimitNumber);
// The GBIF species record with that key.
boost::asio::awaitable<SpeciesKeyBody> getSpecies(std::string SpeciesKey);
// The bracket year of that species' parsed name, from GBIF.
boost::asio::awaitable<SpeciesYear> getYearForSpecie(std::string SpeciesKey);
// The status codes of both upstream services' base addresses, the version and the uptime.
boost::asio::awaitable<Diagnostics> getDiagnostic();

}  // namespace webapp
