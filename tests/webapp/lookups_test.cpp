// The lookups in process, against the mock upstream standing in for both services at one
// address, as a mirror of both would, or at two addresses of their own.
#include "webapp/lookups.hpp"

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tests/harness/stdout_capture.hpp"
#include "tests/support/mock_upstream.hpp"
#include "webapp/lookup_context.hpp"
#include "webapp/upstream.hpp"

namespace {

namespace asio = boost::asio;

asio::awaitable<void> everyLookup(webapp::LookupContext& loop, bool& done) {
  co_await webapp::getCountryName(loop, "NO");
  co_await webapp::getSpeciesByCountry(loop, "NO", "3");
  co_await webapp::getSpecies(loop, "5231190");
  co_await webapp::getYearForSpecie(loop, "5231190");
  co_await webapp::getDiagnostic(loop);
  done = true;
}

TEST(Lookups, EachRequestCountsUnderTheServiceItsLookupAsked) {
  mock::MockUpstream upstream{mock::MockOptions{.certDir = ""}};
  asio::io_context io;
  webapp::LookupContext loop(
      io, {.gbifBase = upstream.httpBase(), .restCountriesBase = upstream.httpBase()},
      {.keepStats = true});
  bool done = false;
  {
    harness::StdoutCapture quiet;  // the lookups' own lines are tested elsewhere
    asio::co_spawn(io, everyLookup(loop, done), asio::detached);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < until) {
      io.run_one_for(std::chrono::milliseconds(100));
    }
  }
  ASSERT_TRUE(done);
  ASSERT_EQ(upstream::Client::allStats().size(), 1u);
  const upstream::ClientStats& stats = *upstream::Client::allStats().front();
  auto answered = [&stats](webapp::Service service) {
    return stats.requests[service][static_cast<std::size_t>(upstream::Outcome::status2xx)].value();
  };
  // The country, and the diagnostics' probe of REST Countries.
  EXPECT_EQ(answered(webapp::kRestCountries), 2u);
  // The occurrence search, the species, its name, and the probe of GBIF.
  EXPECT_EQ(answered(webapp::kGbif), 4u);
}

// Each service's status in its own member: the two probes answer differently. The cases run at
// once on one thread, each through a loop context of its own: each lookup takes the settings
// and the client of the context it is handed, whatever else runs beside it.
TEST(Lookups, DiagnosticsGiveEachServiceItsOwnStatus) {
  mock::MockUpstream upstream{mock::MockOptions{.certDir = ""}};
  struct Case {
    const char* gbif;           // base addresses, after the mock's
    const char* restCountries;  //
    std::int64_t gbifStatus, restCountriesStatus;
  };
  const Case cases[] = {
      {"", "nothing/", 200, 404},
      {"nothing/", "", 404, 200},
      {"v1/species/fault-500/", "", 500, 200},
  };
  constexpr std::size_t kCases = std::size(cases);
  asio::io_context io;
  std::vector<std::unique_ptr<webapp::LookupContext>> loops;
  std::vector<std::optional<webapp::Diagnostics>> diagnostics(kCases);
  {
    harness::StdoutCapture quiet;
    for (std::size_t i = 0; i < kCases; ++i) {
      loops.push_back(std::make_unique<webapp::LookupContext>(
          io, webapp::LookupSettings{
                  .gbifBase = upstream.httpBase() + cases[i].gbif,
                  .restCountriesBase = upstream.httpBase() + cases[i].restCountries}));
      asio::co_spawn(
          io, webapp::getDiagnostic(*loops.back()),
          [&into = diagnostics[i]](std::exception_ptr, webapp::Diagnostics d) { into = d; });
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::ranges::any_of(diagnostics, [](const auto& d) { return !d; }) &&
           std::chrono::steady_clock::now() < until) {
      io.run_one_for(std::chrono::milliseconds(100));
    }
  }
  for (std::size_t i = 0; i < kCases; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.gbif) + " " + c.restCountries);
    ASSERT_TRUE(diagnostics[i]);
    EXPECT_EQ(diagnostics[i]->Gbif, c.gbifStatus);
    EXPECT_EQ(diagnostics[i]->Restcountries, c.restCountriesStatus);
    EXPECT_EQ(diagnostics[i]->Version, "Version 1");
  }
}

}  // namespace
