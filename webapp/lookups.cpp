#include "webapp/lookups.hpp"

#include <chrono>

#include "console/print.hpp"
#include "quote/log_safe.hpp"
#include "webapp/addresses.hpp"
#include "webapp/lookup_settings.hpp"
#include "webapp/start.hpp"
#include "webapp/upstream.hpp"

namespace webapp {

namespace {

// GBIF's record of one species and `below` it, made in one allocation.
std::string speciesAddressWith(std::string_view SpeciesKey, std::string_view below) {
  const std::string& base = LoopSettings::current().gbifBase;
  const std::string key = encodePathSegment(SpeciesKey);
  constexpr std::string_view kSpecies = "v1/species/";
  std::string address;
  address.reserve(base.size() + kSpecies.size() + key.size() + below.size());
  address.append(base).append(kSpecies).append(key).append(below);
  return address;
}

}  // namespace

// A lookup whose report has lost its client goes on at once after its waits: its request
// fails (or has failed), and it prints its lines as any failed lookup does.

CountryLookup::CountryLookup(std::string_view countryCode, http::Trace* trace)
    : address_(LoopSettings::current().restCountriesBase + "rest/v2/alpha/" +
               encodePathSegment(countryCode)),
      request_({kRestCountries, trace}, address_) {}

boost::asio::awaitable<void> CountryLookup::run() {
  co_await console::waitForRoom();
  console::printJoined({"Dette er vår url", address_});
  co_await request_.read(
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

SearchLookup::SearchLookup(std::string_view countryCode, std::string limitNumber,
                           http::Trace* trace)
    : limit_(std::move(limitNumber)),
      address_(LoopSettings::current().gbifBase + "v1/occurrence/search?country=" +
               encodeQueryValue(countryCode) + "&limit=" + encodeQueryValue(limit_)),
      request_({kGbif, trace}, address_) {}

boost::asio::awaitable<void> SearchLookup::run() {
  co_await console::waitForRoom();
  console::print("This is limit number in getSpecByCountry function " + quote::logSafe(limit_) +
                 "\n");
  co_await request_.read([this](const upstream::Response* response) {
    console::print("This is our url for species " + address_ + "\n and this is our resp " +
                   renderResponse(response) + "\n");
  });
}

template <class R>
boost::asio::awaitable<void> QuietLookup<R>::run() {
  co_await console::waitForRoom();
  co_await request_.read();
}

template class QuietLookup<SpeciesKeyBody>;
template class QuietLookup<SpeciesYear>;

std::string speciesAddress(std::string_view SpeciesKey) {
  return speciesAddressWith(SpeciesKey, {});
}

std::string speciesNameAddress(std::string_view SpeciesKey) {
  return speciesAddressWith(SpeciesKey, "/name");
}

namespace {

// One lookup made and run in its place of the print order.
template <class Lookup, class... Args>
boost::asio::awaitable<typename Lookup::Record> inPlace(PrintOrder::Place place, Args... args) {
  PrintOrder::HandOn handOn(place);
  Lookup lookup(std::move(args)...);
  co_await place.reached();
  co_await lookup.run();
  co_return std::move(lookup.record());
}

}  // namespace

boost::asio::awaitable<CntrInfo> getCountryName(std::string countryCode, PrintOrder::Place place,
                                                http::Trace* trace) {
  return inPlace<CountryLookup>(place, std::move(countryCode), trace);
}

boost::asio::awaitable<CollectionFromReq> getSpeciesByCountry(std::string CountryCode,
                                                              std::string LimitNumber,
                                                              PrintOrder::Place place,
                                                              http::Trace* trace) {
  return inPlace<SearchLookup>(place, std::move(CountryCode), std::move(LimitNumber), trace);
}

boost::asio::awaitable<SpeciesKeyBody> getSpecies(std::string SpeciesKey, PrintOrder::Place place,
                                                  http::Trace* trace) {
  return inPlace<SpeciesLookup>(place, speciesAddress(SpeciesKey), trace);
}

boost::asio::awaitable<SpeciesYear> getYearForSpecie(std::string SpeciesKey,
                                                     PrintOrder::Place place, http::Trace* trace) {
  return inPlace<SpeciesNameLookup>(place, speciesNameAddress(SpeciesKey), trace);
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
