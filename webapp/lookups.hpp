#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/trace.hpp"
#include "webapp/print_order.hpp"
#include "webapp/records.hpp"

namespace webapp {

// Each lookup sends its request at once, then waits for its place in its report's order of
// prints (PrintOrder; the default place is its own), then for room in the log, and prints.
// Each notes its upstream requests in `trace`, when it is given one, and sends the request's
// id with them when the trace says so.

// The country with that code, from REST Countries.
boost::asio::awaitable<CntrInfo> getCountryName(std::string countryCode,
                                                PrintOrder::Place place = {},
                                                http::Trace* trace = nullptr);
// At most LimitNumber occurrence records in that country, from GBIF.
boost::asio::awaitable<CollectionFromReq> getSpeciesByCountry(std::string CountryCode,
                                                              std::string LimitNumber,
                                                              PrintOrder::Place place = {},
                                                              http::Trace* trace = nullptr);
// The GBIF species record with that key.
boost::asio::awaitable<SpeciesKeyBody> getSpecies(std::string SpeciesKey,
                                                  PrintOrder::Place place = {},
                                                  http::Trace* trace = nullptr);
// The bracket year of that species' parsed name, from GBIF.
boost::asio::awaitable<SpeciesYear> getYearForSpecie(std::string SpeciesKey,
                                                     PrintOrder::Place place = {},
                                                     http::Trace* trace = nullptr);
// The status codes of both upstream services' base addresses, the version and the uptime.
boost::asio::awaitable<Diagnostics> getDiagnostic(http::Trace* trace = nullptr);

}  // namespace webapp
