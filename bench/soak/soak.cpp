// A long run under mixed load: every route, keep-alive and not, pipelined, HEAD, HTTP/1.0,
// abandoned requests and a few hundred connections, while the requests cycle through the
// mock's fault modes. Every answer must equal the answer the same request got alone, before the
// load; resident memory and open descriptors are sampled to show they level off.
//
//   bench_soak <service> <mock_upstream> <cert dir> [seconds=600] [connections=256]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/harness/raw_client.hpp"
#include "tests/harness/service_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One request the load can send. The defaults let a list entry give the target alone and mean GET
// over HTTP/1.1.
struct Kind {
  std::string target;
  std::string method = "GET";
  bool http10 = false;
};

// Adds a Connection field only where the wish differs from the version's default: HTTP/1.1 stays
// open unless told to close, HTTP/1.0 closes unless told to keep alive. The text ends with the
// blank line, so several can be joined into one pipelined send.
std::string requestText(const Kind& k, bool close) {
  std::string text = k.method + " " + k.target + (k.http10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  text += "Host: soak\r\n";
  if (k.http10 && !close) text += "Connection: keep-alive\r\n";
  if (!k.http10 && close) text += "Connection: close\r\n";
  return text + "\r\n";
}

// What stays the same between two answers to one request: the Date field goes, and so do the
// diagnostics' uptime and with it their length.
std::string normalized(const std::string& raw, bool diagnostics) {
  static const std::regex date("Date: [^\r]*\r\n");
  // The length has to go with the uptime: going from 9 to 10 seconds adds a digit and so a byte to
  // the body.
  static const std::regex uptime("\"Uptime\":[0-9]+");
  static const std::regex length("Content-Length: [0-9]+");
  std::string out = std::regex_replace(raw, date, "Date: *\r\n");
  if (!diagnostics) return out;
  return std::regex_replace(std::regex_replace(out, uptime, "\"Uptime\":*"), length,
                            "Content-Length: *");
}

bool isDiagnostics(const Kind& k) {
  return k.target.starts_with("/conservation/v1/diag/");
}

std::vector<Kind> kinds() {
  const std::vector<std::string> faults = {"NO",
                                           "SE",
                                           "fault-500",
                                           "fault-reset",
                                           "fault-truncate",
                                           "fault-empty",
                                           "fault-gzip",
                                           "fault-slow-4-5",
                                           "fault-redirect-3",
                                           "fault-nolocation-302",
                                           "fault-delay-20"};
  // The order is fixed once built, because a kind is known everywhere else by its index here,
  // which also finds its expected answer.
  std::vector<Kind> all;
  for (const std::string& f : faults) {
    all.push_back({"/conservation/v1/country/" + f + "&limit=3"});
    all.push_back({"/conservation/v1/country/" + f + "&limit=300"});
  }
  for (const char* f : {"5231190", "212", "fault-500", "fault-reset", "fault-truncate",
                        "fault-gzip", "fault-redirect-2", "fault-delay-20"}) {
    all.push_back({"/conservation/v1/species/" + std::string(f)});
  }
  all.push_back({"/conservation/v1/diag/"});
  for (const std::string& path :
       std::vector<std::string>{"/", "/a%3Cb", "/caf%C3%A9", "/conservation/v1/diag",
                                "/x//y/../z?q=1", "/" + std::string(3000, 'p')}) {
    all.push_back({path});
  }
  // The same with HEAD and with HTTP/1.0.
  std::size_t base = all.size();
  // The bound is the size before the loop, so the added variants are not varied again. Every third
  // of the 37 requests gets both variants: 13 steps add 26, which makes 63 kinds.
  for (std::size_t i = 0; i < base; i += 3) {
    Kind head = all[i];
    head.method = "HEAD";
    all.push_back(head);
    Kind old = all[i];
    old.http10 = true;
    all.push_back(old);
  }
  return all;
}

// Shared by all workers. The counters are atomic and need no lock; the mutex guards the text of
// the first mismatch.
struct Totals {
  std::atomic<std::uint64_t> answers{0};
  std::atomic<std::uint64_t> mismatches{0};
  std::atomic<std::uint64_t> abandoned{0};
  std::atomic<std::uint64_t> failures{0};  // no answer at all
  std::mutex mutex;
  std::string firstMismatch;
};

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(
        stderr, "usage: bench_soak <service> <mock_upstream> <cert dir> [seconds] [connections]\n");
    return 2;
  }
  const std::string service = argv[1], mockProgram = argv[2], certs = argv[3];
  const int seconds = argc > 4 ? std::atoi(argv[4]) : 600;
  const int connections = argc > 5 ? std::atoi(argv[5]) : 256;
  // Set before the fork so that the mock inherits it.
  rlimit files{65536, 65536};
  ::setrlimit(RLIMIT_NOFILE, &files);

  // The mock as a program of its own, on ports it picks.
  int out[2];
  if (::pipe(out) != 0) return 1;
  pid_t mock = ::fork();
  // The child's standard output becomes the pipe, then the mock replaces it. The exit is reached
  // only when execl fails; _exit leaves the parent's copied stdio buffers unflushed.
  if (mock == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::execl(mockProgram.c_str(), mockProgram.c_str(), "--http-port", "0", "--https-port", "0",
            "--cert-dir", certs.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  char line[128] = {};
  // Waits for the line with the ports. With the parent's write end closed, a mock that dies early
  // gives end of file instead of a wait without end. One byte is held back so that the zeroed
  // buffer stays terminated for sscanf.
  ssize_t n = ::read(out[0], line, sizeof line - 1);
  unsigned httpPort = 0, httpsPort = 0;
  if (n <= 0 || std::sscanf(line, "mock_upstream http=%u https=%u", &httpPort, &httpsPort) != 2) {
    std::fprintf(stderr, "soak: the mock did not start\n");
    return 1;
  }
  const unsigned short port = harness::freePort();
  harness::ServiceProcess svc(
      service, {.env = {"CONSERVATION_GBIF_URL=http://127.0.0.1:" + std::to_string(httpPort) + "/",
                        "CONSERVATION_RESTCOUNTRIES_URL=https://localhost:" +
                            std::to_string(httpsPort) + "/",
                        "CONSERVATION_CA_BUNDLE=" + certs + "/ca.pem"},
                .maxOpenFiles = 65536,
                .port = port});
  if (!svc.waitListening(port)) {
    std::fprintf(stderr, "soak: the service did not start: %s\n", svc.standardError().c_str());
    ::kill(mock, SIGTERM);
    return 1;
  }

  // Each request alone first: the answers everything later must equal.
  const std::vector<Kind> all = kinds();
  // Runs parallel to the list of kinds. A request without an answer still adds an empty string, or
  // the later indexes would shift.
  std::vector<std::string> expected;
  for (const Kind& k : all) {
    harness::RawClient client(port, 20s);
    client.send(requestText(k, true));
    // The reader must know about HEAD, whose answer may announce a length but carries no body.
    auto r = client.readResponse(k.method == "HEAD");
    expected.push_back(r ? normalized(r->raw, isDiagnostics(k)) : std::string());
  }
  std::printf("soak: %zu kinds of request, %d connections, %d s; service pid %d\n", all.size(),
              connections, seconds, static_cast<int>(svc.pid()));

  Totals totals;
  std::atomic<bool> running{true};
  const int threads = 16;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      // A fixed seed per thread gives each worker its own repeatable sequence of draws; how the
      // workers interleave still varies.
      std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1);
      std::vector<std::unique_ptr<harness::RawClient>> mine;
      // The division drops the remainder: 256 connections give 16 to each worker, 100 give 6 each
      // and 96 in all.
      for (int i = 0; i < connections / threads; ++i) {
        mine.push_back(std::make_unique<harness::RawClient>(port, 20s));
      }
      // Compares an answer with the one its kind got alone. The result tells only whether an
      // answer came: a mismatch is counted but returns true, since the connection can still be
      // used.
      auto check = [&](std::size_t kind, const std::optional<harness::RawResponse>& r) {
        if (!r) {
          ++totals.failures;
          return false;
        }
        ++totals.answers;
        // A keep-alive connection's answer differs from the lone one only in its Connection
        // field; compare without it.
        static const std::regex connection("Connection: [^\r]*\r\n");
        std::string got =
            std::regex_replace(normalized(r->raw, isDiagnostics(all[kind])), connection, "");
        std::string want = std::regex_replace(expected[kind], connection, "");
        if (got != want) {
          ++totals.mismatches;
          std::lock_guard lock(totals.mutex);
          // Only the first mismatch is kept, each side cut to 600 bytes.
          if (totals.firstMismatch.empty()) {
            totals.firstMismatch = all[kind].method + " " + all[kind].target + "\n--- got\n" +
                                   got.substr(0, 600) + "\n--- alone\n" + want.substr(0, 600);
          }
        }
        return true;
      };
      while (running) {
        // Out of 100 draws, 0 to 2 abandon a request, 3 to 14 use a fresh connection, 15 to 29
        // pipeline three requests and 30 to 99 send one on a kept connection.
        const int dice = static_cast<int>(random() % 100);
        std::size_t slot = random() % mine.size();
        if (dice < 3) {  // a client that leaves while its lookup waits
          harness::RawClient leaving(port, 2s);
          leaving.send(requestText({"/conservation/v1/species/fault-hang"}, false));
          // Leaves after 20 to 99 ms, when the client goes out of scope.
          std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 80));
          ++totals.abandoned;
          continue;
        }
        if (dice < 15) {  // a connection of its own, closed after the answer
          std::size_t kind = random() % all.size();
          harness::RawClient once(port, 20s);
          once.send(requestText(all[kind], true));
          check(kind, once.readResponse(all[kind].method == "HEAD"));
          continue;
        }
        // Keep-alive, one request or a few pipelined.
        const int batch = dice < 30 ? 3 : 1;
        std::vector<std::size_t> chosen;
        std::string text;
        for (int i = 0; i < batch; ++i) {
          std::size_t kind;
          do {
            // HTTP/1.0 kinds are drawn again here, so they run only on connections of their own.
            kind = random() % all.size();
          } while (all[kind].http10);
          chosen.push_back(kind);
          text += requestText(all[kind], false);
        }
        harness::RawClient& client = *mine[slot];
        client.send(text);
        bool ok = true;
        // Pipelined answers come back in request order, so they pair with the chosen kinds one by
        // one. After the first missing answer the rest are neither read nor counted: a batch of
        // three that breaks at once adds one failure.
        for (std::size_t kind : chosen) {
          ok = ok && check(kind, client.readResponse(all[kind].method == "HEAD"));
        }
        // A fresh connection also drops whatever was left of the broken batch, which would
        // otherwise be taken for the answer to a later request.
        if (!ok || !client.connected())
          mine[slot] = std::make_unique<harness::RawClient>(port, 20s);
      }
    });
  }

  std::printf("%8s %10s %12s %12s %10s %10s\n", "seconds", "answers", "rss KiB", "descriptors",
              "mismatch", "no answer");
  const auto start = Clock::now();
  // About 20 samples per run: 600 seconds give one every 30. Short runs, where the division yields
  // zero, sample every second.
  const auto step = std::chrono::seconds(std::max(1, seconds / 20));
  // Each wake-up time is counted from the start, so the time spent printing does not add up.
  for (auto next = start + step; Clock::now() - start < std::chrono::seconds(seconds);
       next += step) {
    std::this_thread::sleep_until(next);
    std::printf("%8lld %10llu %12ld %12zu %10llu %10llu\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count()),
                static_cast<unsigned long long>(totals.answers.load()), residentKiB(svc.pid()),
                svc.openDescriptors(), static_cast<unsigned long long>(totals.mismatches.load()),
                static_cast<unsigned long long>(totals.failures.load()));
    std::fflush(stdout);
  }
  // Workers look at this flag between rounds, so each finishes the exchange it is in before it can
  // be joined.
  running = false;
  for (std::thread& w : workers) w.join();
  std::printf("answers %llu, abandoned %llu, mismatches %llu, without answer %llu\n",
              static_cast<unsigned long long>(totals.answers.load()),
              static_cast<unsigned long long>(totals.abandoned.load()),
              static_cast<unsigned long long>(totals.mismatches.load()),
              static_cast<unsigned long long>(totals.failures.load()));
  // Read without the lock, as the workers have been joined.
  if (!totals.firstMismatch.empty())
    std::printf("first mismatch: %s\n", totals.firstMismatch.c_str());
  ::kill(mock, SIGTERM);
  ::waitpid(mock, nullptr, 0);
  // Abandoned requests do not affect the exit status.
  return totals.mismatches == 0 && totals.failures == 0 ? 0 : 1;
}
