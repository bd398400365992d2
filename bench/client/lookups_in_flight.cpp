// Memory per in-flight lookup: N Gets held open by a mock upstream that reads each request and
// never answers, measured as the growth of this process's resident set.
//   bench_client_in_flight [--lookups N] [--buffer-size BYTES]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench/client/mock_process.hpp"
#include "client/client.hpp"
#include "client/get.hpp"

namespace {

namespace asio = boost::asio;
constexpr long kTargetBytesPerLookup = 16 * 1024;

// The mock's request count, read from its counters (this request counts too).
asio::awaitable<long> requestsRead(client::Client& client, const std::string& base) {
  std::string body;
  client::Get get(client, base + "_mock/stats", [&body](std::string_view chunk) {
    body += chunk;
    return true;
  });
  co_await get.head();
  if (get.error() == nullptr) co_await get.body();
  std::size_t at = body.find("\"requests\":");
  co_return at == std::string::npos ? -1 : std::atol(body.c_str() + at + 11);
}

// Resumes once the mock has read `lookups` more requests than it had at `baseline`.
asio::awaitable<void> allRead(client::Client& client, const std::string& base, long baseline,
                              long lookups) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (long asked = 1;; ++asked) {
    pause.expires_after(std::chrono::milliseconds(100));
    co_await pause.async_wait(asio::use_awaitable);
    if (co_await requestsRead(client, base) >= baseline + lookups + asked) co_return;
  }
}

template <class Task>
void runUntilDone(asio::io_context& io, Task task) {
  bool done = false;
  asio::co_spawn(io, std::move(task), [&done](std::exception_ptr, auto...) { done = true; });
  auto keepRunning = asio::make_work_guard(io);  // run_one() waits while the loop is idle
  while (!done) io.run_one();
}

}  // namespace

int main(int argc, char** argv) {
  long lookups = 5000;
  client::ClientOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view arg = argv[i];
    if (arg == "--lookups") lookups = std::atol(argv[i + 1]);
    if (arg == "--buffer-size") options.receiveBufferSize = std::atol(argv[i + 1]);
  }
  long descriptors = bench::raiseDescriptorLimit();
  if (descriptors < lookups + 100) {
    std::fprintf(stderr, "need %ld descriptors, may open %ld\n", lookups + 100, descriptors);
    return 1;
  }
  bench::MockProcess mock(MOCK_UPSTREAM_PROGRAM);
  asio::io_context io;
  client::Client client(io, options);

  // One lookup first, so that libcurl, the loop and the allocator are set up.
  long baseline = 0;
  runUntilDone(io, [&]() -> asio::awaitable<void> {
    baseline = co_await requestsRead(client, mock.httpBase());
  }());
  long before = bench::residentKiB();

  // What a lookup holds while its answer does not come: its request, started, and nothing of
  // the coroutine that would wait for it.
  auto started = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<client::Get>> held;
  held.reserve(static_cast<std::size_t>(lookups));
  for (long i = 0; i < lookups; ++i) {
    held.push_back(
        std::make_unique<client::Get>(client, mock.httpBase() + "v1/species/fault-hang"));
    held.back()->start();
  }
  runUntilDone(io, allRead(client, mock.httpBase(), baseline, lookups));
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  long after = bench::residentKiB();

  double perLookup = (after - before) * 1024.0 / static_cast<double>(lookups);
  std::printf("lookups in flight:     %ld (all requests read by the mock after %.2f s)\n", lookups,
              seconds);
  std::printf("receive buffer:        %ld bytes\n", options.receiveBufferSize);
  std::printf("resident before/after: %ld / %ld KiB\n", before, after);
  std::printf("per lookup:            %.0f bytes (target <= %ld)\n", perLookup,
              kTargetBytesPerLookup);
  held.clear();
  bool met = perLookup <= static_cast<double>(kTargetBytesPerLookup);
  std::printf("%s\n", met ? "PASS" : "FAIL");
  return met ? 0 : 1;
}
