// Memory per in-flight lookup: N Gets held open by a mock upstream that reads each request and
// never answers, measured as the growth of this process's resident set.
//   bench_client_in_flight [--lookups N] [--started] [--batch N] [--tls] [--openssl-heap]
// By default each Get waits in a coroutine of its own for its head, as a report's lookup does;
// --started holds the Gets started, with no coroutine waiting on them. All start at once, so
// that all connect at once, unless --batch starts them N at a time with the loop run between,
// as lookups that arrive over time (their connects then end before the next ones begin).
// --tls holds them over TLS (the mock's TLS listener, its test certificate trusted);
// --openssl-heap then prints what OpenSSL holds per lookup, by the source line that allocated it
// (the counting costs some heap of its own, so the other figures are larger).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench/client/mock_process.hpp"
#include "bench/client/openssl_heap.hpp"
#include "upstream/client.hpp"
#include "upstream/get.hpp"

namespace {

namespace asio = boost::asio;
// A report's two lookups run at once: 8 KiB for a report waiting on a stalled upstream.
constexpr long kTargetBytesPerLookup = 4 * 1024;

// The mock's request count, read from its counters (this request counts too).
asio::awaitable<long> requestsRead(upstream::Client& client, const std::string& base) {
  std::string body;
  upstream::Get get(client, base + "_mock/stats", [&body](std::string_view chunk) {
    body += chunk;
    return true;
  });
  co_await get.head();
  if (get.error() == nullptr) co_await get.body();
  std::size_t at = body.find("\"requests\":");
  co_return at == std::string::npos ? -1 : std::atol(body.c_str() + at + 11);
}

// Resumes once the mock has read `lookups` more requests than it had at `baseline`.
asio::awaitable<void> allRead(upstream::Client& client, const std::string& base, long baseline,
                              long lookups) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (long asked = 1;; ++asked) {
    pause.expires_after(std::chrono::milliseconds(100));
    co_await pause.async_wait(asio::use_awaitable);
    if (co_await requestsRead(client, base) >= baseline + lookups + asked) co_return;
  }
}

// A lookup as a report holds it: the Get in a coroutine frame, waiting for the head.
asio::awaitable<void> awaitHead(upstream::Client& client, std::string url) {
  upstream::Get get(client, std::move(url));
  co_await get.head();
}

template <class Task>
void runUntilDone(asio::io_context& io, Task task) {
  bool done = false;
  asio::co_spawn(io, std::move(task), [&done](std::exception_ptr, auto...) { done = true; });
  // run_one() waits while the loop is idle; the loop stopped when the last guard went.
  auto keepRunning = asio::make_work_guard(io);
  io.restart();
  while (!done) io.run_one();
}

}  // namespace

int main(int argc, char** argv) {
  long lookups = 5000;
  bool started = false;
  bool tls = false;
  long batch = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--started") started = true;
    if (arg == "--tls") tls = true;
    if (arg == "--openssl-heap") bench::trackOpenSslHeap();
    if (arg == "--lookups" && i + 1 < argc) lookups = std::atol(argv[i + 1]);
    if (arg == "--batch" && i + 1 < argc) batch = std::atol(argv[i + 1]);
  }
  long descriptors = bench::raiseDescriptorLimit();
  if (descriptors < lookups + 100) {
    std::fprintf(stderr, "need %ld descriptors, may open %ld\n", lookups + 100, descriptors);
    return 1;
  }
  bench::MockProcess mock(MOCK_UPSTREAM_PROGRAM, "", tls);
  asio::io_context io;
  upstream::Client client(
      io, upstream::ClientOptions{
              .tls = tls ? std::make_shared<const upstream::TlsContext>(MOCK_CERT_DIR "/ca.pem")
                         : nullptr,
              .proxies = upstream::ProxySettings{}});
  const std::string hang = (tls ? mock.httpsBase() : mock.httpBase()) + "v1/species/fault-hang";

  // One lookup first, so that the client, the loop and the allocator are set up.
  long baseline = 0;
  runUntilDone(io, [&]() -> asio::awaitable<void> {
    baseline = co_await requestsRead(client, mock.httpBase());
    // Over TLS, the route's session too.
    if (tls) (void)co_await requestsRead(client, mock.httpsBase());
  }());
  if (tls) ++baseline;
  long before = bench::residentKiB();
  const std::size_t heapBefore = mallinfo2().uordblks;
  const std::map<std::string, std::size_t> openSslBefore = bench::openSslHeap();

  auto began = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<upstream::Get>> held;
  if (started) held.reserve(static_cast<std::size_t>(lookups));
  for (long i = 0; i < lookups; ++i) {
    if (started) {
      held.push_back(std::make_unique<upstream::Get>(client, hang));
      held.back()->start();
    } else {
      asio::co_spawn(io, awaitHead(client, hang), asio::detached);
    }
    if (batch > 0 && (i + 1) % batch == 0) {
      io.restart();
      for (int step = 0; step < 50; ++step) io.poll();
    }
  }
  runUntilDone(io, allRead(client, mock.httpBase(), baseline, lookups));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  long after = bench::residentKiB();
  // What stays held while the lookups wait, without what only the connecting held: the pages
  // freed since are given back before a second reading.
  const std::size_t heapAfter = mallinfo2().uordblks;
  malloc_trim(0);
  long trimmed = bench::residentKiB();

  double perLookup = (after - before) * 1024.0 / static_cast<double>(lookups);
  std::printf("lookups in flight:     %ld (all requests read by the mock after %.2f s)\n", lookups,
              seconds);
  std::printf("held:                  %s, %s, %s\n", tls ? "over TLS" : "plain http",
              started ? "started, no coroutine waiting" : "awaited in a coroutine",
              batch > 0 ? ("started " + std::to_string(batch) + " at a time").c_str()
                        : "all started at once");
  std::printf("resident before/after: %ld / %ld KiB (%ld KiB with the freed pages given back)\n",
              before, after, trimmed);
  std::printf("per lookup:            %.0f bytes (target <= %ld)\n", perLookup,
              kTargetBytesPerLookup);
  std::printf("per lookup, held:      %.0f bytes\n",
              (trimmed - before) * 1024.0 / static_cast<double>(lookups));
  std::printf("heap in use per lookup: %.0f bytes\n",
              static_cast<double>(heapAfter - heapBefore) / static_cast<double>(lookups));
  if (bench::trackingOpenSslHeap()) bench::printOpenSslGrowth(openSslBefore, lookups, "lookup");
  bool met = perLookup <= static_cast<double>(kTargetBytesPerLookup);
  std::printf("%s\n", met ? "PASS" : "FAIL");
  // The coroutines still wait: leave without destroying their frames after the client, and
  // so without the destructors that would stop the mock.
  mock.stop();
  std::fflush(stdout);
  std::_Exit(met ? 0 : 1);
}
