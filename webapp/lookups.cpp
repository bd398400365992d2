#include "webapp/lookups.hpp"

#include <chrono>
#include <optional>

#include "console/print.hpp"
#include "quote/log_safe.hpp"
#include "webapp/addresses.hpp"
#include "webapp/start.hpp"
#include "webapp/upstream.hpp"

namespace webapp {

namespace {

// GBIF's record of one species and `below` it, made in one allocation.
std::string speciesAddressWith(const LookupSettings& settings, std::string_view SpeciesKey,
                               std::string_view below) {
  const std::string& base = settings.gbifBase;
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

CountryLookup::CountryLookup(LookupContext& loop, std::string_view countryCode, http::Trace* trace)
    : address_(loop.settings.restCountriesBase + "rest/v2/alpha/" + encodePathSegment(countryCode)),
      request_(loop, {kRestCountries, trace}, address_) {}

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

SearchLookup::SearchLookup(LookupContext& loop, std::string_view countryCode,
                           std::string limitNumber, http::Trace* trace)
    : limit_(std::move(limitNumber)),
      address_(loop.settings.gbifBase + "v1/occurrence/search?country=" +
               encodeQueryValue(countryCode) + "&limit=" + encodeQueryValue(limit_)),
      request_(loop, {kGbif, trace}, address_) {}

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

std::string speciesAddress(const LookupSettings& settings, std::string_view SpeciesKey) {
  return speciesAddressWith(settings, SpeciesKey, {});
}

std::string speciesNameAddress(const LookupSettings& settings, std::string_view SpeciesKey) {
  return speciesAddressWith(settings, SpeciesKey, "/name");
}

namespace {

// One lookup made and run in its place of the print order.
template <class Lookup, class... Args>
boost::asio::awaitable<typename Lookup::Record> inPlace(LookupContext& loop,
                                                        PrintOrder::Place place, Args... args) {
  PrintOrder::HandOn handOn(place);
  Lookup lookup(loop, std::move(args)...);
  co_await place.reached();
  co_await lookup.run();
  co_return std::move(lookup.record());
}

// One probe of a service's base address, sent when its status is first awaited. Only the status
// code matters: nothing reads the body (the request drops it), and the request ends with the
// probe.
class Probe {
 public:
  Probe(upstream::Client& client, const std::string& base, Service service, http::Trace* trace)
      : call_({service, trace}), get_(client, base, {}, service, call_.header()) {}

  // The status code, or none (after the failure line) when the request fails. `afterRequest` is
  // given the response, or nullptr, once its header fields are in.
  template <class AfterRequest = NoAction>
  boost::asio::awaitable<std::optional<long>> status(AfterRequest afterRequest = {}) {
    co_await get_.head();
    call_.done(get_);
    afterRequest(get_.response());
    if (const std::string* error = get_.error()) {
      printFailure(*error);
      co_return std::nullopt;
    }
    co_return get_.response()->status;
  }

 private:
  TracedCall call_;
  upstream::Get get_;
};

}  // namespace

boost::asio::awaitable<CntrInfo> getCountryName(LookupContext& loop, std::string countryCode,
                                                PrintOrder::Place place, http::Trace* trace) {
  return inPlace<CountryLookup>(loop, place, std::move(countryCode), trace);
}

boost::asio::awaitable<CollectionFromReq> getSpeciesByCountry(LookupContext& loop,
                                                              std::string CountryCode,
                                                              std::string LimitNumber,
                                                              PrintOrder::Place place,
                                                              http::Trace* trace) {
  return inPlace<SearchLookup>(loop, place, std::move(CountryCode), std::move(LimitNumber), trace);
}

boost::asio::awaitable<SpeciesKeyBody> getSpecies(LookupContext& loop, std::string SpeciesKey,
                                                  PrintOrder::Place place, http::Trace* trace) {
  return inPlace<SpeciesLookup>(loop, place, speciesAddress(loop.settings, SpeciesKey), trace);
}

boost::asio::awaitable<SpeciesYear> getYearForSpecie(LookupContext& loop, std::string SpeciesKey,
                                                     PrintOrder::Place place, http::Trace* trace) {
  return inPlace<SpeciesNameLookup>(loop, place, speciesNameAddress(loop.settings, SpeciesKey),
                                    trace);
}

boost::asio::awaitable<Diagnostics> getDiagnostic(LookupContext& loop, http::Trace* trace) {
  co_await console::waitForRoom();
  const auto printResponse = [](const upstream::Response* response) {
    console::print("Dette er vår respDiag" + renderResponse(response) + "\n");
  };
  // GBIF's request stays open while REST Countries is probed; both end on return.
  Probe gbif(loop.client, loop.settings.gbifBase, kGbif, trace);
  const std::optional<long> gbifStatus = co_await gbif.status(printResponse);
  if (!gbifStatus) co_return Diagnostics{};
  Probe restCountries(loop.client, loop.settings.restCountriesBase, kRestCountries, trace);
  const std::optional<long> restCountriesStatus = co_await restCountries.status();
  if (!restCountriesStatus) co_return Diagnostics{};
  auto elapsed = std::chrono::steady_clock::now() - Start.monotonic;
  co_return Diagnostics{
      .Gbif = *gbifStatus,
      .Restcountries = *restCountriesStatus,
      .Version = "Version 1",
      .Uptime = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed),
  };
}

}  // namespace webapp
