// Memory per in-flight lookup: N Gets held open by a mock upstream that reads each request and
// never answers, measured as the growth of this process's resident set.
//   bench_client_in_flight [--lookups N] [--buffer-size BYTES] [--awaited | --prototype]
// --awaited holds each libcurl Get in a coroutine of its own that waits for the head, as a
// report does; --prototype does the same with the Beast prototype (upstream::Get), which
// makes progress only while awaited.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench/client/mock_process.hpp"
#include "client/client.hpp"
#include "client/get.hpp"
#include "upstream/get.hpp"
#include "upstream/pool.hpp"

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

// A lookup as a report holds it: the Get in a coroutine frame, waiting for the head.
template <class Get, class Maker>
asio::awaitable<void> awaitHead(Maker& maker, std::string url) {
  Get get(maker, std::move(url));
  co_await get.head();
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
  enum { kept, awaited, prototype } hold = kept;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--awaited") hold = awaited;
    if (arg == "--prototype") hold = prototype;
    if (i + 1 == argc) break;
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
  upstream::Pool pool(io);
  const std::string hang = mock.httpBase() + "v1/species/fault-hang";

  // One lookup first, so that libcurl, the loop and the allocator are set up.
  long baseline = 0;
  runUntilDone(io, [&]() -> asio::awaitable<void> {
    baseline = co_await requestsRead(client, mock.httpBase());
    if (hold == prototype) {
      upstream::Get get(pool, mock.httpBase() + "_mock/stats");
      co_await get.head();
      co_await get.body();
      ++baseline;
    }
  }());
  long before = bench::residentKiB();

  // What a lookup holds while its answer does not come: by default its request, started, and
  // nothing of the coroutine that would wait for it; else that coroutine too.
  auto started = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<client::Get>> held;
  if (hold == kept) held.reserve(static_cast<std::size_t>(lookups));
  for (long i = 0; i < lookups; ++i) {
    if (hold == kept) {
      held.push_back(std::make_unique<client::Get>(client, hang));
      held.back()->start();
    } else if (hold == awaited) {
      asio::co_spawn(io, awaitHead<client::Get>(client, hang), asio::detached);
    } else {
      asio::co_spawn(io, awaitHead<upstream::Get>(pool, hang), asio::detached);
    }
  }
  runUntilDone(io, allRead(client, mock.httpBase(), baseline, lookups));
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  long after = bench::residentKiB();

  double perLookup = (after - before) * 1024.0 / static_cast<double>(lookups);
  std::printf("lookups in flight:     %ld (all requests read by the mock after %.2f s)\n", lookups,
              seconds);
  std::printf("held:                  %s\n", hold == kept ? "libcurl, started"
                                             : hold == awaited
                                                 ? "libcurl, awaited in a coroutine"
                                                 : "prototype, awaited in a coroutine");
  if (hold != prototype) {
    std::printf("receive buffer:        %ld bytes\n", options.receiveBufferSize);
  }
  std::printf("resident before/after: %ld / %ld KiB\n", before, after);
  std::printf("per lookup:            %.0f bytes (target <= %ld)\n", perLookup,
              kTargetBytesPerLookup);
  held.clear();
  bool met = perLookup <= static_cast<double>(kTargetBytesPerLookup);
  std::printf("%s\n", met ? "PASS" : "FAIL");
  // The coroutines still wait: leave without destroying their frames after the client, and
  // so without the destructors that would stop the mock.
  mock.stop();
  std::fflush(stdout);
  std::_Exit(met ? 0 : 1);
}
