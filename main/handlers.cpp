#include "main/handlers.hpp"

#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "console/print.hpp"
#include "main/country_path.hpp"
#include "main/path_pieces.hpp"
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

namespace asio = boost::asio;

// A lookup runs to its end whatever becomes of its report: when the client leaves, its request
// fails and it prints its lines, rather than stop where it is.
template <class Record>
asio::awaitable<Record> toTheEnd(asio::awaitable<Record> lookup) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_return co_await std::move(lookup);
}

// Runs both lookups at once, on this loop, and resumes when both have returned. A cancellation
// of the report (its client left) reaches both.
template <class First, class Second>
asio::awaitable<std::pair<First, Second>> both(asio::awaitable<First> first,
                                               asio::awaitable<Second> second) {
  auto executor = co_await asio::this_coro::executor;
  auto [order, firstFailure, firstRecord, secondFailure, secondRecord] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, toTheEnd(std::move(first)), asio::deferred),
          asio::co_spawn(executor, toTheEnd(std::move(second)), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  if (firstFailure) std::rethrow_exception(firstFailure);
  if (secondFailure) std::rethrow_exception(secondFailure);
  co_return std::pair<First, Second>(std::move(firstRecord), std::move(secondRecord));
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
  CountryQuery query = urlSplitForCountry(r.path);
  // Both lookups at once; the search's prints follow the country's, as if one came after the
  // other. (Named first: g++ 12 mishandles temporaries in a co_await expression.)
  webapp::PrintOrder order;
  auto country = webapp::getCountryName(query.CountryCode, order.first(), r.trace);
  auto search =
      webapp::getSpeciesByCountry(query.CountryCode, query.Limit, order.second(), r.trace);
  auto [CountryInfo, collection] = co_await both(std::move(country), std::move(search));
  co_await writeDocument(w, CountryInfo);
  co_await writeDocument(w, collection);
}

boost::asio::awaitable<void> speciesHandler(http::ResponseWriter& w, const http::Request& r) {
  if (!co_await console::waitForRoom()) co_return;
  // The key is the fifth piece: after /conservation/v1/species/, up to the next '/'.
  std::vector<std::string_view> partSpecie = splitPieces(r.path, '/');
  std::string speciesKey(partSpecie.size() > 4 ? partSpecie[4] : std::string_view());
  webapp::PrintOrder order;
  auto species = webapp::getSpecies(speciesKey, order.first(), r.trace);
  auto name = webapp::getYearForSpecie(speciesKey, order.second(), r.trace);
  auto [Species, year] = co_await both(std::move(species), std::move(name));
  co_await writeDocument(w, Species);
  co_await writeDocument(w, year);
}

boost::asio::awaitable<void> diagnosticHandler(http::ResponseWriter& w, const http::Request& r) {
  if (!co_await console::waitForRoom()) co_return;
  webapp::Diagnostics Diagnostic = co_await webapp::getDiagnostic(r.trace);
  co_await writeDocument(w, Diagnostic);
}

}  // namespace conservation
