/*
 * Writes the metrics page as text, gathering its figures when a scrape asks for them. The handler
 * set up by makeMetricsRoutes calls metricsPage, which runs the family functions one after the
 * other on a single page and leaves out the groups whose source is null. Server and upstream
 * figures are kept per event loop and added up here, matched by index to the tables of names that
 * label them. Process figures come from the system, partly through one shared ProcessFiles, which
 * keeps a descriptor and a count between scrapes under a mutex.
 */
#include "main/metrics_page.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cache/answer_cache.hpp"
#include "console/print.hpp"
#include "main/build_info.hpp"
#include "metrics/text.hpp"
#include "upstream/client.hpp"
#include "webapp/start.hpp"
#include "webapp/upstream.hpp"

namespace conservation {
namespace {

using Buckets = std::array<std::uint64_t, metrics::Histogram::kBuckets>;

// Adds one loop's histogram to a running sum, bucket by bucket. The sum is not cleared here, so
// callers start it at zero for each series.
void add(Buckets& sum, const metrics::Histogram& h) {
  for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += h.bucket(i);
}

// Adds the loops' counters up series by series. No lock is held here across the reads, so figures
// on one page may be a few events apart.
void serverFamilies(metrics::Page& page, const http::Server& server, const http::Router& router,
                    std::size_t maxConnections) {
  std::vector<const http::ServerStats*> loops = server.stats();
  std::vector<std::string_view> routes = router.names();
  // The stats are read by route number, so the names must keep the router's order, with "none" at
  // the index just past the last route: with three routes, 0 to 2 are theirs and 3 is "none".
  routes.push_back("none");
  using Stats = http::ServerStats;

  page.family("conservation_http_requests_total", "counter",
              "HTTP requests answered, by route (none: redirected, refused or not found), "
              "method and status (499: the client left first).");
  for (std::size_t route = 0; route < routes.size(); ++route) {
    for (std::size_t method = 0; method < Stats::kMethods.size(); ++method) {
      for (std::size_t status = 0; status < Stats::kStatuses.size(); ++status) {
        std::uint64_t n = 0;
        for (const Stats* s : loops) n += s->requests(route, method, status);
        // Combinations that never happened are left out, which keeps the page short; a series
        // first appears once it has counted something.
        if (n == 0) continue;
        int code = Stats::kStatuses[status];
        // A 0 in the status table is no HTTP code, so it gets a label in words.
        std::string codeText = code == 0 ? "other" : std::to_string(code);
        page.sample(
            "conservation_http_requests_total",
            {{"route", routes[route]}, {"method", Stats::kMethods[method]}, {"status", codeText}},
            n);
      }
    }
  }

  page.family("conservation_http_request_duration_seconds", "histogram",
              "Time from a request's header block to its answer sent, by route.");
  // Unlike the request counts, a histogram is written for every route, also one that has served
  // nothing.
  for (std::size_t route = 0; route < routes.size(); ++route) {
    Buckets buckets{};
    // The sum stays in whole nanoseconds while the loops are added, so no rounding creeps in;
    // page.histogram gets it in that unit, although the family is named in seconds.
    std::uint64_t sum = 0;
    for (const Stats* s : loops) {
      add(buckets, s->durations(route));
      sum += s->durations(route).sumNanoseconds();
    }
    page.histogram("conservation_http_request_duration_seconds", {{"route", routes[route]}},
                   buckets, sum);
  }

  // The two gauges are signed because they go down as well as up; the accepted count only grows.
  std::int64_t inProgress = 0, connections = 0;
  std::uint64_t accepted = 0;
  for (const Stats* s : loops) {
    inProgress += s->inProgress.value();
    connections += s->connections.value();
    accepted += s->accepted.value();
  }
  page.family("conservation_http_requests_in_progress", "gauge", "Requests being answered now.");
  page.sample("conservation_http_requests_in_progress", {}, static_cast<double>(inProgress));
  page.family("conservation_http_connections", "gauge", "Client connections open now.");
  page.sample("conservation_http_connections", {}, static_cast<double>(connections));
  // 0 means that there is no cap. The family is then left out, since a sample of 0 would read as a
  // limit of no connections.
  if (maxConnections != 0) {
    page.family("conservation_http_connections_max", "gauge",
                "The most client connections open at once; more wait to be accepted.");
    page.sample("conservation_http_connections_max", {}, static_cast<double>(maxConnections));
  }
  page.family("conservation_http_connections_accepted_total", "counter",
              "Client connections accepted.");
  page.sample("conservation_http_connections_accepted_total", {}, accepted);
}

// Takes its stats from the client class itself, so it needs nothing from MetricsSources and is on
// every page. Service and outcome are plain indexes into the stats, so the order of kServiceNames
// and kOutcomeNames must agree with the order in which the clients count.
void upstreamFamilies(metrics::Page& page) {
  std::vector<const upstream::ClientStats*> loops = upstream::Client::allStats();
  page.family(
      "conservation_upstream_requests_total", "counter",
      "Upstream requests, by service and outcome: the status class of the answer, or "
      "the kind of failure (connect, tls, redirect_limit, read, cancelled, timeout, other).");
  for (std::size_t service = 0; service < webapp::kServiceNames.size(); ++service) {
    for (std::size_t outcome = 0; outcome < upstream::kOutcomeNames.size(); ++outcome) {
      std::uint64_t n = 0;
      for (const upstream::ClientStats* s : loops) n += s->requests[service][outcome].value();
      if (n == 0) continue;
      page.sample("conservation_upstream_requests_total",
                  {{"service", webapp::kServiceNames[service]},
                   {"outcome", upstream::kOutcomeNames[outcome]}},
                  n);
    }
  }
  page.family("conservation_upstream_request_duration_seconds", "histogram",
              "Time from sending an upstream request to being done with its answer, by service.");
  for (std::size_t service = 0; service < webapp::kServiceNames.size(); ++service) {
    Buckets buckets{};
    std::uint64_t sum = 0;
    for (const upstream::ClientStats* s : loops) {
      add(buckets, s->durations[service]);
      sum += s->durations[service].sumNanoseconds();
    }
    page.histogram("conservation_upstream_request_duration_seconds",
                   {{"service", webapp::kServiceNames[service]}}, buckets, sum);
  }
  page.family("conservation_upstream_connections_opened_total", "counter",
              "New connections opened to the upstream services, by service.");
  // Zeros are written here: there is just one series per service, and a rate can then be worked
  // out from the first connection on.
  for (std::size_t service = 0; service < webapp::kServiceNames.size(); ++service) {
    std::uint64_t n = 0;
    for (const upstream::ClientStats* s : loops) n += s->connectionsOpened[service].value();
    page.sample("conservation_upstream_connections_opened_total",
                {{"service", webapp::kServiceNames[service]}}, n);
  }
}

// What the page reads of the process, at a cost that does not grow with the connections and
// without a descriptor of its own each time, so that a scrape still tells the truth when none is
// left: /proc/self/statm stays open, and the open descriptors are the size Linux (6.2 on) gives
// /proc/self/fd, which it counts without a walk. Where that size is 0 (older kernels) the
// directory is listed, at most once a second.
class ProcessFiles {
 public:
  // Both counts are in pages, not bytes, and stay 0 when the file cannot be read.
  struct Memory {
    long pages = 0;
    long residentPages = 0;
  };

  // Reads the first two numbers of statm: "5000 1200 300" gives 5000 pages in all and 1200
  // resident, which processFamilies turns into 20480000 and 4915200 bytes where a page is 4096
  // bytes.
  Memory memory() {
    std::lock_guard lock(mutex_);
    // A failed open leaves the descriptor negative, so the next scrape tries again.
    if (statm_ < 0) statm_ = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    Memory m;
    std::array<char, 256> text{};
    // Reading at offset 0 each time gets fresh figures from the same descriptor without a seek.
    // One byte less than the array is asked for, so the text always ends in a zero for sscanf.
    if (statm_ >= 0 && ::pread(statm_, text.data(), text.size() - 1, 0) > 0) {
      std::sscanf(text.data(), "%ld %ld", &m.pages, &m.residentPages);
    }
    return m;
  }

  std::uint64_t openDescriptors() {
    struct stat dir {};
    // The usual way out, without the lock, as it touches none of the fields. A size of 0 falls
    // through to the listing.
    if (::stat("/proc/self/fd", &dir) == 0 && dir.st_size > 0) {
      return static_cast<std::uint64_t>(dir.st_size);
    }
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // A count of 0 means that nothing has been listed yet, so the time beside it is not looked at
    // until there is a count.
    if (listed_ != 0 && now - listedAt_ < std::chrono::seconds(1)) return listed_;
    std::uint64_t open = 0;
    std::error_code ec;
    // The forms that take an error code are used so that a directory that cannot be read ends the
    // loop instead of throwing out of the scrape.
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++open;
    }
    // A listing that found nothing keeps the former count and its time, so the former count is
    // returned and the next call after its second is over lists again.
    if (open != 0) {
      listed_ = open;
      listedAt_ = now;
    }
    return listed_;
  }

 private:
  // Guards the three fields below, for pages that may be made on different threads.
  std::mutex mutex_;
  int statm_ = -1;
  std::uint64_t listed_ = 0;
  std::chrono::steady_clock::time_point listedAt_;
};

// One instance for the process, made at first use; a new one for each page would lose the open
// descriptor and the once-a-second limit on listing.
ProcessFiles& processFiles() {
  static ProcessFiles files;
  return files;
}

// The cache of upstream answers: how each lookup was answered, and what is kept.
void cacheFamilies(metrics::Page& page, const cache::AnswerCache& answers) {
  // One call gives all the figures below, rather than one call for each family.
  const cache::CacheStats stats = answers.stats();
  // All four results are written even at 0, so each series is there from the first scrape.
  const std::pair<const char*, std::uint64_t> lookups[] = {{"hit", stats.hits},
                                                           {"miss", stats.misses},
                                                           {"coalesced", stats.coalesced},
                                                           {"stale", stats.stale}};
  page.family("conservation_upstream_cache_lookups_total", "counter",
              "Lookups through the cache of upstream answers, by result: hit (a kept answer), "
              "miss (a request of its own), coalesced (waited for another's request) or stale "
              "(the request failed; answered from an answer kept past its TTL).");
  for (const auto& [result, n] : lookups) {
    page.sample("conservation_upstream_cache_lookups_total", {{"result", result}}, n);
  }
  page.family("conservation_upstream_cache_refreshes_total", "counter",
              "Requests sent in the background for kept answers near the end of their TTL.");
  page.sample("conservation_upstream_cache_refreshes_total", {}, stats.refreshes);
  page.family("conservation_upstream_cache_evictions_total", "counter",
              "Kept answers dropped to make room: those past their TTL first, then the least "
              "recently used.");
  page.sample("conservation_upstream_cache_evictions_total", {}, stats.evictions);
  page.family("conservation_upstream_cache_bytes", "gauge", "What the kept answers hold.");
  page.sample("conservation_upstream_cache_bytes", {}, static_cast<double>(stats.bytes));
  page.family("conservation_upstream_cache_entries", "gauge", "Answers kept.");
  page.sample("conservation_upstream_cache_entries", {}, static_cast<double>(stats.entries));
}

void processFamilies(metrics::Page& page) {
  page.family("conservation_log_prints_waiting", "gauge",
              "Log prints queued for standard output and not written yet.");
  page.sample("conservation_log_prints_waiting", {}, static_cast<double>(console::printsWaiting()));

  page.family("process_start_time_seconds", "gauge", "When the process started, in Unix time.");
  // The moment main stored early in its run, as seconds with a fraction: 1500 ms after the epoch
  // would read 1.5.
  page.sample("process_start_time_seconds", {},
              std::chrono::duration<double>(webapp::Start.wall.time_since_epoch()).count());

  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Dividing by 1e6 rather than by a whole number keeps the fraction: 2 s and 500000 µs give 2.5.
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  page.family("process_cpu_seconds_total", "counter", "User and system CPU time spent.");
  page.sample("process_cpu_seconds_total", {}, seconds(usage.ru_utime) + seconds(usage.ru_stime));

  const ProcessFiles::Memory memory = processFiles().memory();
  const double pageSize = static_cast<double>(::sysconf(_SC_PAGESIZE));
  page.family("process_resident_memory_bytes", "gauge", "Resident memory.");
  page.sample("process_resident_memory_bytes", {},
              static_cast<double>(memory.residentPages) * pageSize);
  page.family("process_virtual_memory_bytes", "gauge", "Virtual memory.");
  page.sample("process_virtual_memory_bytes", {}, static_cast<double>(memory.pages) * pageSize);

  const std::uint64_t open = processFiles().openDescriptors();
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  page.family("process_open_fds", "gauge", "Open file descriptors.");
  page.sample("process_open_fds", {}, static_cast<double>(open));
  page.family("process_max_fds", "gauge", "The limit on open file descriptors.");
  // The soft limit, which is the one that opening a descriptor runs into; the hard limit only
  // bounds how far it may be raised.
  page.sample("process_max_fds", {}, static_cast<double>(files.rlim_cur));
}

void accessLogFamilies(metrics::Page& page, const console::AccessLog& log) {
  page.family("conservation_access_log_lines_total", "counter",
              "Lines queued for the access log, its own records included.");
  page.sample("conservation_access_log_lines_total", {}, log.lines());
  page.family("conservation_access_log_lines_dropped_total", "counter",
              "Access log lines dropped because too much waited for a slow reader or disk, or "
              "because the file refused them (a full disk).");
  page.sample("conservation_access_log_lines_dropped_total", {}, log.dropped());
}

void buildFamily(metrics::Page& page) {
  const BuildInfo build = buildInfo();
  page.family("conservation_build_info", "gauge",
              "The build that is running: its version and the git revision it was built from.");
  // The value is a constant 1 and the facts are in the labels, the usual form for metrics that
  // carry text.
  page.sample("conservation_build_info", {{"version", build.version}, {"revision", build.revision}},
              std::uint64_t{1});
}

// Other methods get a plain 404 before any figure is gathered. HEAD builds the same page as GET.
void metricsHandler(const MetricsSources& sources, http::ResponseWriter& w,
                    const http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") {
    w.setStatus(404);
    w.write("404 page not found\n");
    return;
  }
  w.setContentType(metrics::kContentType);
  w.write(metricsPage(sources));
}

}  // namespace

// The handler holds its own copy of the sources, so the argument may be a temporary, as it is in
// main. What the pointers in it refer to is not copied and must outlive the router's use.
http::Router makeMetricsRoutes(const MetricsSources& sources) {
  http::Router router;
  router.handle(
      "/metrics",
      [sources](http::ResponseWriter& w, const http::Request& r) { metricsHandler(sources, w, r); },
      "metrics");
  return router;
}

std::string metricsPage(const MetricsSources& sources) {
  metrics::Page page;
  // Both are needed: the server has the counts and the router the names that label them.
  if (sources.server != nullptr && sources.routes != nullptr) {
    serverFamilies(page, *sources.server, *sources.routes, sources.maxConnections);
  }
  upstreamFamilies(page);
  if (sources.cache != nullptr) cacheFamilies(page, *sources.cache);
  processFamilies(page);
  if (sources.accessLog != nullptr) accessLogFamilies(page, *sources.accessLog);
  buildFamily(page);
  return page.text();
}

}  // namespace conservation
