#include "main/handlers.hpp"

#include <string_view>
#include <vector>

#include <boost/asio/use_awaitable.hpp>

#include "console/print.hpp"
#include "main/country_path.hpp"
#include "main/path_pieces.hpp"
#include "webapp/lookup_context.hpp"
#include "webapp/lookups.hpp"
#include "webapp/record_json.hpp"

namespace conservation {
namespace {

// Writes a record's document; a long one goes out in pieces as it is written.
template <class Record>
boost::asio::awaitable<void> writeDocument(http::ResponseWriter& w, const Record& record) {
  webapp::writeJson(w.body(), record);
  co_await w.flush();
}

boost::asio::awaitable<void> writeDocument(http::ResponseWriter& w,
                                           const webapp::CollectionFromReq& record) {
  webapp::DocumentCursor cursor;
  while (!webapp::writeJsonPart(w.body(), record, cursor, http::ResponseWriter::kFlushSize)) {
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
// still print. The country and species reports run their two lookups at once; the
// diagnostics probe one service after the other.

boost::asio::awaitable<void> viewHandler(http::ResponseWriter& w, const http::Request& r) {
  if (!co_await console::waitForRoom()) co_return;
  webapp::LookupContext& loop = r.contextAs<webapp::LookupContext>();
  CountryQuery query = urlSplitForCountry(r.path);
  // Both requests at once; the search's prints follow the country's.
  webapp::CountryLookup country(loop, query.CountryCode, r.trace);
  webapp::SearchLookup search(loop, query.CountryCode, query.Limit, r.trace);
  co_await webapp::inTurn(country, search);
  co_await writeDocument(w, country.record());
  co_await writeDocument(w, search.record());
}

boost::asio::awaitable<void> speciesHandler(http::ResponseWriter& w, const http::Request& r) {
  if (!co_await console::waitForRoom()) co_return;
  webapp::LookupContext& loop = r.contextAs<webapp::LookupContext>();
  // The key is the fifth piece: after /conservation/v1/species/, up to the next '/'.
  const std::string_view speciesKey = [&r] {
    std::vector<std::string_view> partSpecie = splitPieces(r.path, '/');
    return partSpecie.size() > 4 ? partSpecie[4] : std::string_view();
  }();
  webapp::SpeciesLookup species(loop, webapp::speciesAddress(loop.settings, speciesKey), r.trace);
  webapp::SpeciesNameLookup name(loop, webapp::speciesNameAddress(loop.settings, speciesKey),
                                 r.trace);
  co_await webapp::inTurn(species, name);
  co_await writeDocument(w, species.record());
  co_await writeDocument(w, name.record());
}

boost::asio::awaitable<void> diagnosticHandler(http::ResponseWriter& w, const http::Request& r) {
  if (!co_await console::waitForRoom()) co_return;
  webapp::Diagnostics Diagnostic =
      co_await webapp::getDiagnostic(r.contextAs<webapp::LookupContext>(), r.trace);
  co_await writeDocument(w, Diagnostic);
}

}  // namespace conservation
