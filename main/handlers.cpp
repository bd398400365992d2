#include "main/handlers.hpp"

#include <string_view>

#include "main/country_path.hpp"
#include "webapp/json_writer.hpp"
#include "webapp/lookups.hpp"

namespace conservation {
namespace {

// The piece of a path after its fourth '/', up to the next one: the key in
// /conservation/v1/species/<key>/...
std::string_view fifthPiece(std::string_view path) {
  for (int slashes = 0; slashes < 4; ++slashes) {
    std::size_t at = path.find('/');
    if (at == std::string_view::npos) return {};
    path.remove_prefix(at + 1);
  }
  return path.substr(0, path.find('/'));
}

}  // namespace

boost::asio::awaitable<void> viewHandler(http::ResponseWriter& w, const http::Request& r) {
  CountryQuery query = urlSplitForCountry(r.path);
  webapp::CntrInfo CountryInfo = co_await webapp::getCountryName(query.CountryCode);
  webapp::CollectionFromReq collection =
      co_await webapp::getSpeciesByCountry(query.CountryCode, query.Limit);
  webapp::writeJson(w.body(), CountryInfo);
  webapp::writeJson(w.body(), collection);
}

boost::asio::awaitable<void> speciesHandler(http::ResponseWriter& w, const http::Request& r) {
  std::string speciesKey(fifthPiece(r.path));
  webapp::SpeciesKeyBody Species = co_await webapp::getSpecies(speciesKey);
  webapp::SpeciesYear year = co_await webapp::getYearForSpecie(speciesKey);
  webapp::writeJson(w.body(), Species);
  webapp::writeJson(w.body(), year);
}

boost::asio::awaitable<void> diagnosticHandler(http::ResponseWriter& w, const http::Request&) {
  webapp::Diagnostics Diagnostic = co_await webapp::getDiagnostic();
  webapp::writeJson(w.body(), Diagnostic);
}

}  // namespace conservation
