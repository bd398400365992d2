#pragma once

#include <exception>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/trace.hpp"
#include "webapp/lookup_context.hpp"
#include "webapp/print_order.hpp"
#include "webapp/records.hpp"
#include "webapp/upstream.hpp"

namespace webapp {

// Each lookup sends its request at once, then waits for its place in its report's order of
// prints (PrintOrder; the default place is its own), then for room in the log, and prints.
// Each notes its upstream requests in `trace`, when it is given one, and sends the request's
// id with them when the trace says so. Each goes through the context of the loop it runs on
// (`loop`), which outlives it.

// The country with that code, from REST Countries.
boost::asio::awaitable<CntrInfo> getCountryName(LookupContext& loop, std::string countryCode,
                                                PrintOrder::Place place = {},
                                                http::Trace* trace = nullptr);
// At most LimitNumber occurrence records in that country, from GBIF.
boost::asio::awaitable<CollectionFromReq> getSpeciesByCountry(LookupContext& loop,
                                                              std::string CountryCode,
                                                              std::string LimitNumber,
                                                              PrintOrder::Place place = {},
                                                              http::Trace* trace = nullptr);
// The GBIF species record with that key.
boost::asio::awaitable<SpeciesKeyBody> getSpecies(LookupContext& loop, std::string SpeciesKey,
                                                  PrintOrder::Place place = {},
                                                  http::Trace* trace = nullptr);
// The bracket year of that species' parsed name, from GBIF.
boost::asio::awaitable<SpeciesYear> getYearForSpecie(LookupContext& loop, std::string SpeciesKey,
                                                     PrintOrder::Place place = {},
                                                     http::Trace* trace = nullptr);
// The status codes of both upstream services' base addresses, the version and the uptime.
boost::asio::awaitable<Diagnostics> getDiagnostic(LookupContext& loop,
                                                  http::Trace* trace = nullptr);

// The same lookups in two steps, for a report that makes two in one coroutine: made, a lookup
// sends its request, and its body is read as it arrives, also while the report awaits the other
// lookup; run() then waits for room in the log and prints as the lookup above does, and
// record() is the record (it stays in the lookup: no frame that awaits run() holds a copy).
// Awaiting one lookup's run() after the other's keeps their prints in that order while both
// requests are in flight at once: no coroutine of their own is needed. Made in a coroutine's frame
// and left there (the body's sink points into it).

class CountryLookup {
 public:
  using Record = CntrInfo;
  CountryLookup(LookupContext& loop, std::string_view countryCode, http::Trace* trace);
  boost::asio::awaitable<void> run();
  CntrInfo& record() { return request_.record(); }

 private:
  std::string address_;
  JsonRequest<CntrInfo> request_;
};

class SearchLookup {
 public:
  using Record = CollectionFromReq;
  SearchLookup(LookupContext& loop, std::string_view countryCode, std::string limitNumber,
               http::Trace* trace);
  boost::asio::awaitable<void> run();
  CollectionFromReq& record() { return request_.record(); }

 private:
  std::string limit_;
  std::string address_;
  JsonRequest<CollectionFromReq> request_;
};

// A lookup that prints nothing but a failure line: the species and its name.
template <class R>
class QuietLookup {
 public:
  using Record = R;
  QuietLookup(LookupContext& loop, std::string address, http::Trace* trace)
      : request_(loop, {kGbif, trace}, std::move(address)) {}
  boost::asio::awaitable<void> run();
  R& record() { return request_.record(); }

 private:
  JsonRequest<R> request_;
};

using SpeciesLookup = QuietLookup<SpeciesKeyBody>;
using SpeciesNameLookup = QuietLookup<SpeciesYear>;
// GBIF's record of one species, and its parsed name below it, at /name.
std::string speciesAddress(const LookupSettings& settings, std::string_view SpeciesKey);
std::string speciesNameAddress(const LookupSettings& settings, std::string_view SpeciesKey);

// Runs `first` and then `second` (see CountryLookup). An exception out of the first is thrown
// once the second has run too, so that the second still prints its lines.
template <class First, class Second>
boost::asio::awaitable<void> inTurn(First& first, Second& second) {
  std::exception_ptr failure;
  try {
    co_await first.run();
  } catch (...) {
    failure = std::current_exception();
  }
  co_await second.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace webapp
