// TLS connections to the mock upstream (a process of its own), on one loop: the CPU of a new
// connection and the heap of an idle one in the pool.
//   bench_client_tls [--connections N] [--idle N] [--openssl-groups] [--openssl-heap]
// CPU: N lookups one after the other, each on a connection of its own (the mock closes every
// connection after its answer), over TLS and then over plain http; the loop thread's CPU per
// lookup over TLS less that over plain http is what a new TLS connection costs, its handshake
// resuming the session of the one before. --openssl-groups leaves the key exchange groups and
// TLS 1.3 cipher suites to OpenSSL's configuration instead of offering X25519 and AES-128-GCM
// first.
// Memory: `idle` lookups at once (each answered after 300 ms, so that each has a connection of
// its own), which then wait in the pool; the heap in use they leave, over their number. With
// --openssl-heap, what of it OpenSSL holds, by the source line that allocated it.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "bench/client/mock_process.hpp"
#include "bench/client/openssl_heap.hpp"
#include "upstream/client.hpp"
#include "upstream/get.hpp"

namespace {

namespace asio = boost::asio;

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

asio::awaitable<void> lookup(upstream::Client& client, std::string url, long& failures) {
  upstream::Get get(client, std::move(url));
  co_await get.head();
  if (get.error() != nullptr || get.response()->status != 200) {
    if (get.error() != nullptr && failures == 0) std::fprintf(stderr, "%s\n", get.error()->c_str());
    ++failures;
    co_return;
  }
  co_await get.body();
}

// The mock's counters, as it answers them.
std::string mockStats(asio::io_context& io, upstream::Client& client, const std::string& base) {
  std::string body;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        upstream::Get get(client, base + "_mock/stats", [&body](std::string_view chunk) {
          body += chunk;
          return true;
        });
        co_await get.head();
        if (get.error() == nullptr) co_await get.body();
      },
      [&done](std::exception_ptr) { done = true; });
  while (!done) io.run_one();
  return body;
}

// `n` lookups of `url`, `atOnce` of them at a time; returns when all are done.
void lookups(asio::io_context& io, upstream::Client& client, const std::string& url, long n,
             long atOnce, long& failures) {
  for (long started = 0; started < n;) {
    long done = 0;
    const long batch = std::min(atOnce, n - started);
    for (long i = 0; i < batch; ++i) {
      asio::co_spawn(io, lookup(client, url, failures), [&done](std::exception_ptr) { ++done; });
    }
    while (done < batch) io.run_one();
    started += batch;
  }
  // The requests' own coroutines end after the lookups that waited for them.
  while (io.poll() != 0) {
  }
}

// CPU seconds of the loop thread per lookup of `url`, one after the other.
double cpuPerLookup(asio::io_context& io, upstream::Client& client, const std::string& url, long n,
                    long& failures) {
  lookups(io, client, url, 20, 1, failures);  // the session, the allocator, the caches
  const double before = threadCpuSeconds();
  lookups(io, client, url, n, 1, failures);
  return (threadCpuSeconds() - before) / static_cast<double>(n);
}

}  // namespace

int main(int argc, char** argv) {
  long connections = 2000;
  long idle = 100;
  bool openSslGroups = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--openssl-heap") bench::trackOpenSslHeap();
  }
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--connections" && i + 1 < argc) connections = std::atol(argv[++i]);
    if (arg == "--idle" && i + 1 < argc) idle = std::atol(argv[++i]);
    if (arg == "--openssl-groups") openSslGroups = true;
  }
  const std::string ca = std::string(MOCK_CERT_DIR) + "/ca.pem";
  if (!std::filesystem::exists(ca)) {
    std::fprintf(stderr, "no test CA at %s: make it with tests/support/make_test_certs.sh %s\n",
                 ca.c_str(), MOCK_CERT_DIR);
    return 1;
  }
  bench::raiseDescriptorLimit();
  bench::MockProcess mock(MOCK_UPSTREAM_PROGRAM, "", true);
  asio::io_context io;
  auto keepRunning = asio::make_work_guard(io);
  long failures = 0;
  double tls = 0;
  double plain = 0;
  std::size_t heapPerIdle = 0;
  long residentPerIdle = 0;
  {
    upstream::Client client(
        io, upstream::ClientOptions{
                .tls = std::make_shared<const upstream::TlsContext>(ca, openSslGroups),
                .proxies = upstream::ProxySettings{}});
    tls = cpuPerLookup(io, client, mock.httpsBase() + "v1/species/fault-close", connections,
                       failures);
    plain =
        cpuPerLookup(io, client, mock.httpBase() + "v1/species/fault-close", connections, failures);
    std::printf("the mock's counters:     %s\n", mockStats(io, client, mock.httpBase()).c_str());
  }
  {
    upstream::Client client(
        io, upstream::ClientOptions{
                .tls = std::make_shared<const upstream::TlsContext>(ca, openSslGroups),
                .proxies = upstream::ProxySettings{}});
    const std::string slow = mock.httpsBase() + "v1/species/fault-delay-300";
    lookups(io, client, slow, 1, 1, failures);  // the route's session and the pool's entry
    malloc_trim(0);
    const std::size_t heapBefore = mallinfo2().uordblks;
    const long residentBefore = bench::residentKiB();
    const std::map<std::string, std::size_t> openSslBefore = bench::openSslHeap();
    lookups(io, client, slow, idle, idle, failures);
    heapPerIdle = (mallinfo2().uordblks - heapBefore) / static_cast<std::size_t>(idle);
    if (bench::trackingOpenSslHeap()) {
      bench::printOpenSslGrowth(openSslBefore, idle, "idle connection");
    }
    malloc_trim(0);
    residentPerIdle = (bench::residentKiB() - residentBefore) * 1024 / idle;
    std::printf("idle connections:        %zu in the pool\n", client.idleConnections());
  }
  std::printf("lookups:                 %ld on new connections each, TLS and plain\n", connections);
  std::printf("CPU per lookup:          TLS %.1f us, plain %.1f us\n", tls * 1e6, plain * 1e6);
  std::printf("CPU per new TLS connection: %.1f us (%s)\n", (tls - plain) * 1e6,
              openSslGroups ? "groups and suites from OpenSSL's configuration"
                            : "X25519 and AES-128-GCM first");
  std::printf("heap per idle TLS connection: %zu bytes (resident %ld bytes)\n", heapPerIdle,
              residentPerIdle);
  std::printf("failed lookups:          %ld\n", failures);
  return failures == 0 ? 0 : 1;
}
