#include "main/handlers.hpp"

#include <string_view>
#include <vector>

#include "main/country_path.hpp"
#include "main/path_pieces.hpp"
#include "webapp/json_writer.hpp"
#include "webapp/lookups.hpp"

namespace conservation {

boost::asio::awaitable<void> viewHandler(http::ResponseWriter& w, const http::Request& r) {
  CountryQuery query = urlSplitForCountry(r.path);
  webapp::CntrInfo CountryInfo = co_await webapp::getCountryName(query.CountryCode);
  webapp::CollectionFromReq collection =
      co_await webapp::getSpeciesByCountry(query.CountryCode, query.Limit);
  webapp::writeJson(w.body(), CountryInfo);
  webapp::writeJson(w.body(), collection);
}

boost::asio::awaitable<void> speciesHandler(http::ResponseWriter& w, const http::Request& r) {
  // The key is the fifth piece: after /conservation/v1/species/, up to the next '/'.
  std::vector<std::string_view> partSpecie = splitPieces(r.path, '/');
  std::string speciesKey(partSpecie.size() > 4 ? partSpecie[4] : std::string_view());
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
