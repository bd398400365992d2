// Connection reuse: rounds of 100 lookups at once on one loop against a fast mock upstream,
// counting the connections the mock accepts once the pool is warm.
//   bench_client_connection_reuse [--rounds N] [--concurrency N] [--target PATH]
// --target asks for one answer only (for example a large occurrence search) instead of the mix.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "tests/support/mock_upstream.hpp"
#include "upstream/client.hpp"
#include "upstream/get.hpp"

namespace {

namespace asio = boost::asio;

std::vector<std::string> lookups = {
    "rest/v2/alpha/NO",
    "rest/v2/alpha/DK",
    "v1/species/5231190",
    "v1/species/212/name",
    "v1/occurrence/search?country=SE&limit=20",
};

asio::awaitable<void> lookup(upstream::Client& client, std::string url, long& failures) {
  std::size_t bytes = 0;
  upstream::Get get(client, std::move(url), [&bytes](std::string_view chunk) {
    bytes += chunk.size();
    return true;
  });
  co_await get.head();
  if (get.error() != nullptr || get.response()->status != 200) ++failures;
  if (get.error() == nullptr) co_await get.body();
  if (bytes == 0) ++failures;
}

// `concurrency` lookups at once; returns when all are done.
void round(asio::io_context& io, upstream::Client& client, const std::string& base, int concurrency,
           long& failures) {
  int done = 0;
  for (int i = 0; i < concurrency; ++i) {
    std::string url = base + lookups[static_cast<std::size_t>(i) % lookups.size()];
    asio::co_spawn(io, lookup(client, std::move(url), failures),
                   [&done](std::exception_ptr) { ++done; });
  }
  while (done < concurrency) io.run_one();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 200;
  int concurrency = 100;
  upstream::ClientOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view arg = argv[i];
    if (arg == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (arg == "--concurrency") concurrency = std::atoi(argv[i + 1]);
    if (arg == "--target") lookups = {argv[i + 1]};
  }
  mock::MockUpstream upstream(mock::MockOptions{.certDir = ""});
  asio::io_context io;
  // Keeps run_one() waiting between rounds instead of letting the loop stop when it is idle.
  auto keepRunning = asio::make_work_guard(io);
  upstream::Client client(io, options);
  long failures = 0;

  round(io, client, upstream.httpBase(), concurrency, failures);  // fills the pool
  mock::MockCounters warm = upstream.counters();
  auto started = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) round(io, client, upstream.httpBase(), concurrency, failures);
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  mock::MockCounters end = upstream.counters();

  long requests = static_cast<long>(end.requests - warm.requests);
  long connections = static_cast<long>(end.plainConnections - warm.plainConnections);
  double perHundred = 100.0 * static_cast<double>(connections) / static_cast<double>(requests);
  std::printf("warm-up connections:      %llu for %d lookups at once\n",
              static_cast<unsigned long long>(warm.plainConnections), concurrency);
  std::printf("measured:                 %ld requests in %.2f s (%.0f requests/s, %.3f ms each)\n",
              requests, seconds, static_cast<double>(requests) / seconds,
              1000.0 * seconds * concurrency / static_cast<double>(requests));
  std::printf("new connections:          %ld (%.3f per 100 requests; target < 1)\n", connections,
              perHundred);
  std::printf("failed lookups:           %ld\n", failures);
  bool met = perHundred < 1.0 && failures == 0;
  std::printf("%s\n", met ? "PASS" : "FAIL");
  return met ? 0 : 1;
}
