// The lookups in process, against the mock upstream standing in for both services at one
// address, as a mirror of both would, or at two addresses of their own.
#include "webapp/lookups.hpp"

#include <optional>
#include <string>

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

// Each service's status in its own member: the two probes answer differently.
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
  asio::io_context io;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.gbif) + " " + c.restCountries);
    webapp::LookupContext loop(io, {.gbifBase = upstream.httpBase() + c.gbif,
                                    .restCountriesBase = upstream.httpBase() + c.restCountries});
    std::optional<webapp::Diagnostics> diagnostics;
    {
      harness::StdoutCapture quiet;
      asio::co_spawn(io, webapp::getDiagnostic(loop),
                     [&](std::exception_ptr, webapp::Diagnostics d) { diagnostics = d; });
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!diagnostics && std::chrono::steady_clock::now() < until) {
        io.run_one_for(std::chrono::milliseconds(100));
      }
      io.restart();
    }
    ASSERT_TRUE(diagnostics);
    EXPECT_EQ(diagnostics->Gbif, c.gbifStatus);
    EXPECT_EQ(diagnostics->Restcountries, c.restCountriesStatus);
    EXPECT_EQ(diagnostics->Version, "Version 1");
  }
}

}  // namespace
