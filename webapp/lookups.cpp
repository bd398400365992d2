#include "webapp/lookups.hpp"

#include <chrono>

#include "console/print.hpp"
#include "quote/log_safe.hpp"
#include "webapp/addresses.hpp"
#include "webapp/lookup_settings.hpp"
#include "webapp/start.hpp"
#include "webapp/upstream.hpp"

namespace webapp {

// A lookup whose report has lost its client goes on at once after its waits: its request
// fails (or has failed), and it prints its lines as any failed lookup does.

boost::asio::awaitable<CntrInfo> getCountryName(std::string countryCode, PrintOrder::Place place,
                                                http::Trace* trace) {
  PrintOrder::HandOn handOn(place);
  std::string address =
      LoopSettings::current().restCountriesBase + "rest/v2/alpha/" + encodePathSegment(countryCode);
  JsonRequest<CntrInfo> request({kRestCountries, trace}, address);
  co_await place.reached();
  co_await console::waitForRoom();
  console::printJoined({"Dette er vår url", address});
  co_return co_await request.read(
      [](const upstream::Response* response) {
        console::printJoined({"This is our response", renderResponse(response)});
      },
      [](const CntrInfo& country) {
        std::string record = "{";
        quote::appendLogSafe(record, country.Flag);
        record += ' ';
        quote::appendLogSafe(record, country.Name);
        record += ' ';
        quote::appendLogSafe(record, country.CountryCode);
        record += '}';
        console::printJoined({"after json decoder", record});
      });
}

boost::asio::awaitable<CollectionFromReq> getSpeciesByCountry(std::string CountryCode,
                                                              std::string LimitNumber,
                                                              PrintOrder::Place place,
                                                              http::Trace* trace) {
  PrintOrder::HandOn handOn(place);
  std::string address = LoopSettings::current().gbifBase +
                        "v1/occurrence/search?country=" + encodeQueryValue(CountryCode) +
                        "&limit=" + encodeQueryValue(LimitNumber);
  JsonRequest<CollectionFromReq> request({kGbif, trace}, address);
  co_await place.reached();
  co_await console::waitForRoom();
  console::print("This is limit number in getSpecByCountry function " +
                 quote::logSafe(LimitNumber) + "\n");
  co_return co_await request.read([&address](const upstream::Response* response) {
    console::print("This is our url for species " + address + "\n and this is our resp " +
                   renderResponse(response) + "\n");
  });
}

namespace {

// GBIF's record of one species; its parsed name is below it, at /name.
std::string speciesAddress(const std::string& SpeciesKey) {
  return LoopSettings::current().gbifBase + "v1/species/" + encodePathSegment(SpeciesKey);
}

// A lookup that prints nothing but a failure line.
template <class Record>
boost::asio::awaitable<Record> quietLookup(std::string address, PrintOrder::Place place,
                                           http::Trace* trace) {
  PrintOrder::HandOn handOn(place);
  JsonRequest<Record> request({kGbif, trace}, std::move(address));
  co_await place.reached();
  co_await console::waitForRoom();
  co_return co_await request.read();
}

}  // namespace

boost::asio::awaitable<SpeciesKeyBody> getSpecies(std::string SpeciesKey, PrintOrder::Place place,
                                                  http::Trace* trace) {
  return quietLookup<SpeciesKeyBody>(speciesAddress(SpeciesKey), place, trace);
}

boost::asio::awaitable<SpeciesYear> getYearForSpecie(std::string SpeciesKey,
                                                     PrintOrder::Place place, http::Trace* trace) {
  return quietLookup<SpeciesYear>(speciesAddress(SpeciesKey) + "/name", place, trace);
}

boost::asio::awaitable<Diagnostics> getDiagnostic(http::Trace* trace) {
  // Only the status codes matter: the bodies are never read, and are closed on return.
  co_await console::waitForRoom();
  upstream::Client& client = upstream::Client::current();
  const LookupSettings& settings = LoopSettings::current();
  TracedCall diagCall({kGbif, trace});
  upstream::Get respDiag(client, settings.gbifBase, {}, kGbif, diagCall.header());
  co_await respDiag.head();
  diagCall.done(respDiag);
  console::print("Dette er vår respDiag" + renderResponse(respDiag.response()) + "\n");
  if (const std::string* error = respDiag.error()) {
    printFailure(*error);
    co_return Diagnostics{};
  }
  TracedCall countrCall({kRestCountries, trace});
  upstream::Get respCountr(client, settings.restCountriesBase, {}, kRestCountries,
                           countrCall.header());
  co_await respCountr.head();
  countrCall.done(respCountr);
  if (const std::string* error = respCountr.error()) {
    printFailure(*error);
    co_return Diagnostics{};
  }
  auto elapsed = std::chrono::steady_clock::now() - Start.monotonic;
  co_return Diagnostics{
      .Gbif = respDiag.response()->status,
      .Restcountries = respCountr.response()->status,
      .Version = "Version 1",
      .Uptime = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed),
  };
}

}  // namespace webapp
