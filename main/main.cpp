#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/post.hpp>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#ifdef CONSERVATION_MIMALLOC
#include <mimalloc.h>
#endif

#include "cache/answer_cache.hpp"
#include "console/access_lines.hpp"
#include "console/access_log.hpp"
#include "console/dated_line.hpp"
#include "console/print.hpp"
#include "http/server.hpp"
#include "main/build_info.hpp"
#include "main/metrics_page.hpp"
#include "main/routes.hpp"
#include "main/settings.hpp"
#include "upstream/client.hpp"
#include "webapp/lookup_context.hpp"
#include "webapp/start.hpp"
#include "webapp/upstream.hpp"

namespace {

// How long the last lines may take to reach a slow reader before the process ends anyway.
constexpr std::chrono::seconds kLastWords{5};

// How long past the grace an event loop may take to return before the process ends without it
// (a loop that never returns is stuck in a handler that does not yield).
constexpr std::chrono::seconds kLoopsReturn{2};

// Lets only the first thread that ends the process go on; any other waits here for it to end.
void claimTheEnd() {
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
}

// Ends the process, after `line` on standard error (dated) if there is one, once the last lines
// are out on both streams and in the access log, if there is one (within kLastWords in all),
// and standard error has been told of the log's lines that its file refused, if any.
[[noreturn]] void endProcess(int status, std::string_view line = {},
                             console::AccessLog* accessLog = nullptr) {
  const auto start = std::chrono::steady_clock::now();
  if (!line.empty()) console::printDatedErrorNow(line, kLastWords);
  console::flush(kLastWords);
  if (accessLog != nullptr) {
    const auto left = [&start] {
      return std::max(std::chrono::milliseconds(0),
                      std::chrono::duration_cast<std::chrono::milliseconds>(
                          kLastWords - (std::chrono::steady_clock::now() - start)));
    };
    accessLog->flush(left());
    // Lines the file refused at the end (its last records among them) are told of too.
    if (std::optional<std::string> lost = accessLog->untoldLosses()) {
      console::printDatedErrorNow(*lost, left());
    }
  }
  std::_Exit(status);
}

[[noreturn]] void fatal(const std::string& text) {
  claimTheEnd();
  endProcess(EXIT_FAILURE, text);
}

// The access log's record of the stop's end, then the exit, after `line` on standard error if
// there is one.
[[noreturn]] void stopped(console::AccessLog* accessLog, std::string_view how, int status,
                          std::string_view line = {}) {
  claimTheEnd();
  if (accessLog != nullptr) {
    accessLog->writeRecord(console::stoppedLine(std::chrono::system_clock::now(), how, status));
  }
  endProcess(status, line, accessLog);
}

// The soft limit on open descriptors; 0 for none.
std::uint64_t descriptorLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return 0;
  return files.rlim_cur;
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The first SIGTERM or SIGINT stops the server gracefully (its grace is the server's: see
// main); a second one ends the process at once. The access log, if there is one, records both
// ends.
void watchStopSignals(http::Server& server, std::chrono::seconds grace,
                      console::AccessLog* accessLog) {
  std::thread([&server, grace, accessLog] {
    const sigset_t set = stopSignals();
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    if (accessLog != nullptr) {
      accessLog->writeRecord(console::stoppingLine(std::chrono::system_clock::now(),
                                                   signal == SIGINT ? "SIGINT" : "SIGTERM", grace));
    }
    server.stop();
    const timespec wait{static_cast<time_t>((grace + kLoopsReturn).count()), 0};
    siginfo_t info;
    int got = 0;
    while ((got = sigtimedwait(&set, &info, &wait)) < 0 && errno == EINTR) {
    }
    if (got < 0) {
      stopped(accessLog, "grace_period_over", EXIT_FAILURE, "shutdown: the grace period is over");
    }
    stopped(accessLog, "second_signal", EXIT_FAILURE, "shutdown: stopped by a second signal");
  }).detach();
}

sigset_t reopenSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  return set;
}

// SIGHUP opens the access log's file again by its name, as logrotate wants once it has renamed
// it. Only with an access log file: otherwise SIGHUP keeps its usual effect.
void watchReopenSignal(console::AccessLog& accessLog) {
  std::thread([&accessLog] {
    const sigset_t set = reopenSignal();
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) != 0) continue;
      std::string problem;
      if (!accessLog.reopen(problem)) {
        console::printDatedError("access log: cannot open " + accessLog.path() +
                                 " again: " + problem + "; writing on to the file it had");
      }
    }
  }).detach();
}

// The warnings for CONSERVATION_* variables that are no setting, on standard error.
void warnOfUnknownSettings() {
  for (const std::string& line : conservation::unknownSettings(environ)) {
    console::printDatedError(line);
  }
}

// `conservation --help`, `--version` and `--check`, which end the process; any other argument,
// and none, serves.
void answerCommandLine(int argc, char** argv) {
  if (argc < 2) return;
  const std::string_view argument = argv[1];
  if (argument == "--help") {
    console::print(conservation::helpText());
    endProcess(EXIT_SUCCESS);
  }
  if (argument == "--version") {
    const conservation::BuildInfo build = conservation::buildInfo();
    console::print("conservation " + std::string(build.version) + " (revision " +
                   std::string(build.revision) + ")\n");
    endProcess(EXIT_SUCCESS);
  }
  if (argument == "--check") {
    // As at start: the settings, then the CA file, each failure the start's fatal line.
    warnOfUnknownSettings();
    std::string problem;
    std::optional<conservation::Settings> settings =
        conservation::readSettings([](const char* name) { return std::getenv(name); }, problem);
    if (!settings || !conservation::makeTlsContext(*settings, problem)) fatal(problem);
    console::print(conservation::checkText(*settings));
    endProcess(EXIT_SUCCESS);
  }
}

}  // namespace

int main(int argc, char** argv) {
  answerCommandLine(argc, argv);
  webapp::Start = webapp::Instant::now();
#ifdef CONSERVATION_MIMALLOC
  // Pages mimalloc frees go back to the system at once, not after a delay that only the thread's
  // later allocations would end: a loop idle after a burst makes none (docs/operations.md).
  mi_option_set(mi_option_decommit_delay, 0);
#endif
  http::Router routes = conservation::makeRoutes();

  // Stop signals are taken by a thread of their own; every thread started from here on
  // inherits the mask.
  const sigset_t stop = stopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // A client that has gone away must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::string problem;
  std::optional<conservation::Settings> settings =
      conservation::readSettings([](const char* name) { return std::getenv(name); }, problem);
  if (!settings) {
    warnOfUnknownSettings();
    fatal(problem);
  }
  const std::string address = ":" + std::to_string(settings->port);

  // Blocked before any thread starts, so that all of them inherit SIGHUP blocked when the
  // access log's reopening thread takes it.
  if (settings->accessLog && *settings->accessLog != "stderr") {
    const sigset_t reopen = reopenSignal();
    pthread_sigmask(SIG_BLOCK, &reopen, nullptr);
  }
  // Standard error's writer starts here, with SIGHUP blocked.
  warnOfUnknownSettings();
  // The trusted roots, once for every loop: the check of the CA file at start.
  const std::shared_ptr<const upstream::TlsContext> tls =
      conservation::makeTlsContext(*settings, problem);
  if (!tls) fatal(problem);
  std::unique_ptr<console::AccessLog> accessLog;
  std::optional<console::AccessLogSink> accessSink;
  if (settings->accessLog) {
    accessLog = console::AccessLog::open(*settings->accessLog, problem);
    if (!accessLog) {
      fatal("CONSERVATION_ACCESS_LOG=\"" + *settings->accessLog +
            "\": cannot open for appending: " + problem);
    }
    accessSink.emplace(*accessLog);
  }

  // Before the event loops keep to a CPU each.
  console::startWriters();
  try {
    const bool metrics = settings->metricsAddress.has_value();
    http::ServeOptions options;
    options.keepStats = metrics;
    options.threads = static_cast<unsigned>(settings->eventLoops.value_or(0));
    options.timeouts = {.header = settings->headerTimeout,
                        .keepAlive = settings->keepAliveTimeout,
                        .body = settings->bodyTimeout,
                        .send = settings->sendTimeout};
    options.shutdownGrace = settings->shutdownGrace;
    options.accessLog = accessSink ? &*accessSink : nullptr;
    options.forwardRequestIds = settings->forwardRequestId;
    const webapp::LookupSettings lookups{.gbifBase = settings->gbifUrl,
                                         .restCountriesBase = settings->restCountriesUrl,
                                         .bodyLimit = settings->upstreamBodyLimit};
    // The trusted roots and the proxies, once for every loop.
    const upstream::ClientOptions upstreamOptions{.tls = tls,
                                                  .requestTimeout = settings->upstreamTimeout,
                                                  .bodyLimit = settings->upstreamBodyLimit,
                                                  .proxies = settings->proxies,
                                                  .keepStats = metrics};
    // One cache of upstream answers for the whole process, when it is on.
    std::shared_ptr<cache::AnswerCache> answers;
    if (settings->cacheTtl.count() > 0) {
      answers = std::make_shared<cache::AnswerCache>(
          cache::CacheOptions{.ttl = settings->cacheTtl,
                              .staleIfError = settings->cacheStaleIfError,
                              .refreshAhead = settings->cacheRefreshAhead,
                              .bytes = settings->cacheBytes});
    }
    options.setUpLoop = [lookups, upstreamOptions, answers](
                            boost::asio::io_context& io) -> std::unique_ptr<http::LoopContext> {
      console::deferWakeUps(
          [&io](std::function<void()> wake) { boost::asio::post(io, std::move(wake)); });
      return std::make_unique<webapp::LookupContext>(io, lookups, upstreamOptions, answers);
    };
    http::Server server(routes.names().size(), options);
    // Client connections leave descriptors for the upstream connections their reports need.
    const std::size_t maxConnections = settings->maxConnections.value_or(
        conservation::defaultMaxConnections(descriptorLimit(), server.loopCount(), metrics));
    if (std::string failure = server.listen(address, routes, {.maxConnections = maxConnections});
        !failure.empty()) {
      fatal(failure);
    }
    // The metrics have a listener of their own, on a loop of its own, so that a scrape never
    // waits for client traffic nor holds it up: every path of the service's is the greeting.
    const http::Router metricsRoutes = conservation::makeMetricsRoutes({
        .server = &server,
        .routes = &routes,
        .maxConnections = maxConnections,
        .cache = answers.get(),
        .accessLog = accessLog.get(),
    });
    if (metrics) {
      std::string failure =
          server.listen(*settings->metricsAddress, metricsRoutes,
                        {.counted = false,
                         .ownLoop = true,
                         .maxConnections = conservation::kMetricsConnections,
                         .closeWaitingAtCap = true,
                         .timeouts = conservation::metricsTimeouts(options.timeouts)});
      if (!failure.empty()) fatal(failure);
    }
    if (accessLog) {
      std::vector<console::ListenerName> listeners{{"http", address}};
      if (metrics) listeners.push_back({"metrics", *settings->metricsAddress});
      // The settings in effect, with the loops and the cap worked out for those left unset.
      conservation::Settings running = *settings;
      running.eventLoops = server.loopCount();
      if (maxConnections != 0) running.maxConnections = maxConnections;
      const std::vector<conservation::SettingValue> values =
          conservation::effectiveSettings(running);
      std::vector<console::ListedSetting> listed;
      for (const conservation::SettingValue& value : values)
        listed.push_back({value.name, value.value});
      const conservation::BuildInfo build = conservation::buildInfo();
      accessLog->writeRecord(console::listeningLine(std::chrono::system_clock::now(), listeners,
                                                    build.version, build.revision, ::getpid(),
                                                    listed));
      if (accessLog->toFile()) watchReopenSignal(*accessLog);
    }
    watchStopSignals(server, settings->shutdownGrace, accessLog.get());
    std::string failure = server.run();
    if (!failure.empty()) fatal(failure);
    // Stopped by a signal: every request was answered, or the grace ended some.
    if (server.stopCutShort()) {
      stopped(accessLog.get(), "grace_period_over", EXIT_FAILURE,
              "shutdown: the grace period is over");
    }
    stopped(accessLog.get(), "drained", EXIT_SUCCESS);
  } catch (const std::exception& e) {
    fatal(std::string("serve: ") + e.what());
  }
}
