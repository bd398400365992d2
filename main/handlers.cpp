#include "main/handlers.hpp"

#include <string_view>
#include <vector>

#include "console/print.hpp"
#include "json/writer.hpp"
#include "main/country_path.hpp"
#include "main/path_pieces.hpp"
#include "webapp/lookups.hpp"

namespace conservation {
namespace {

// Writes a record's document; a long one goes out in pieces as it is written.
template <class Record>
boost::asio::awaitable<void> writeDocument(http::ResponseWriter& w, const Record& record) {
  json::writeJson(w.body(), record);
  co_await w.flush();
}

boost::asio::awaitable<void> writeDocument(http::ResponseWriter& w,
                                           const webapp::CollectionFromReq& record) {
  json::DocumentCursor cursor;
  while (!json::writeJsonPart(w.body(), record, cursor, http::ResponseWriter::kFlushSize)) {
    co_await w.flush();
  }
  co_await w.flush();
}

}  // namespace

// A report begins only once the log has room for its prints: while the log's reader lags far
// behind, a new report waits before its first print, and one whose client leaves meanwhile
// ends there, having printed nothing. A report that has begun goes on to its end, also when
// its client leaves (its lookups then fail at once, each with its lines); so what waits in the
// log stays bounded by the high-water mark and what the reports begun before it was crossed
// still print.

boost::asio::awaitable<void> viewHandler(http::ResponseWriter& w, const http::Request& r) {
  if (!co_await console::waitForRoom()) co_return;
  CountryQuery query = urlSplitForCountry(r.path);
  webapp::CntrInfo CountryInfo = co_await webapp::getCountryName(query.CountryCode);
  webapp::CollectionFromReq collection =
      co_await webapp::getSpeciesByCountry(query.CountryCode, query.Limit);
  co_await writeDocument(w, CountryInfo);
  co_await writeDocument(w, collection);
}

boost::asio::awaitable<void> speciesHandler(http::ResponseWriter& w, const http::Request& r) {
  if (!co_await console::waitForRoom()) co_return;
  // The key is the fifth piece: after /conservation/v1/species/, up to the next '/'.
  std::vector<std::string_view> partSpecie = splitPieces(r.path, '/');
  std::string speciesKey(partSpecie.size() > 4 ? partSpecie[4] : std::string_view());
  webapp::SpeciesKeyBody Species = co_await webapp::getSpecies(speciesKey);
  webapp::SpeciesYear year = co_await webapp::getYearForSpecie(speciesKey);
  co_await writeDocument(w, Species);
  co_await writeDocument(w, year);
}

boost::asio::awaitable<void> diagnosticHandler(http::ResponseWriter& w, const http::Request&) {
  if (!co_await console::waitForRoom()) co_return;
  webapp::Diagnostics Diagnostic = co_await webapp::getDiagnostic();
  co_await writeDocument(w, Diagnostic);
}

}  // namespace conservation
