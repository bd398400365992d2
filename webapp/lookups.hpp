#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "webapp/print_order.hpp"
#include "webapp/records.hpp"

namespace webapp {

// Each lookup sends its request at once, then waits for its place in its report's order of
// prints (PrintOrder; the default place is its own), then for room in the log, and prints.

// The country with that code, from REST Countries.
boost::asio::awaitable<CntrInfo> getCountryName(std::string countryCode,
                                                PrintOrder::Place place = {});
// At most LimitNumber occurrence records in that country, from GBIF.
boost::asio::awaitable<CollectionFromReq> getSpeciesByCountry(std::string CountryCode,
                                                              std::string LimitNumber,
                                                              PrintOrder::Place place = {});
// The GBIF species record with that key.
boost::asio::awaitable<SpeciesKeyBody> getSpecies(std::string SpeciesKey,
                                                  PrintOrder::Place place = {});
// The bracket year of that species' parsed name, from GBIF.
boost::asio::awaitable<SpeciesYear> getYearForSpecie(std::string SpeciesKey,
                                                     PrintOrder::Place place = {});
// The status codes of both upstream services' base addresses, the version and the uptime.
boost::asio::awaitable<Diagnostics> getDiagnostic();

}  // namespace webapp
