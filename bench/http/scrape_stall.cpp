// How long greetings wait on other connections while one connection pipelines many scrapes of
// the metrics page in one write, with many idle client connections open; or, with a metrics
// port of 0, many greetings on a client connection.
//   scrape_stall <port> <metrics port or 0> <idle connections> <pipelined requests>
// Prints the greetings' latency before and during the burst.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/http/loopback.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// Pipelines `scrapes` requests for `target` in one write and reads every answer.
void burst(unsigned short port, const std::string& target, std::size_t scrapes,
           std::atomic<bool>& done) {
  const int fd = bench::connectTo(port);
  std::string requests;
  for (std::size_t i = 0; i < scrapes; ++i)
    requests += "GET " + target + " HTTP/1.1\r\nHost: b\r\n\r\n";
  std::thread writer([&] {
    std::size_t sent = 0;
    while (sent < requests.size()) {
      ssize_t n = ::send(fd, requests.data() + sent, requests.size() - sent, 0);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  });
  // An answer begins with its status line; the page itself never holds one.
  const std::string status = "HTTP/1.1 200 OK\r\n";
  std::size_t answered = 0;
  std::string tail;
  char buffer[65536];
  while (answered < scrapes) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    tail.append(buffer, static_cast<std::size_t>(n));
    answered += count(tail, status);
    tail.erase(0, tail.size() > status.size() ? tail.size() - status.size() + 1 : 0);
  }
  writer.join();
  ::close(fd);
  done = true;
}

struct Latencies {
  std::vector<double> ms;

  void print(const char* when) {
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) {
      return ms.empty() ? 0.0 : ms[static_cast<std::size_t>(q * (ms.size() - 1))];
    };
    std::printf("  greetings %-7s %6zu   p50 %8.3f ms   p99 %8.3f ms   max %8.3f ms\n", when,
                ms.size(), at(0.5), at(0.99), ms.empty() ? 0.0 : ms.back());
  }
};

// One greeting on each probe in turn until `stop` says so, each timed alone.
template <class Stop>
Latencies probe(const std::vector<int>& probes, Stop stop) {
  Latencies l;
  for (std::size_t i = 0; !stop(l.ms.size()); ++i) {
    const auto sent = Clock::now();
    if (!bench::exchange(probes[i % probes.size()])) {
      std::fprintf(stderr, "a probe got no answer\n");
      std::exit(1);
    }
    l.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
  }
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <port> <metrics port> <idle connections> <scrapes>\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const auto metricsPort = static_cast<unsigned short>(std::atoi(argv[2]));
  const int idle = std::atoi(argv[3]);
  const auto scrapes = static_cast<std::size_t>(std::atol(argv[4]));
  bench::raiseDescriptorLimit();

  std::vector<int> idleFds;
  for (int i = 0; i < idle; ++i) {
    idleFds.push_back(bench::connectTo(port));
    if (!bench::exchange(idleFds.back())) return 1;
  }
  // Probes on every loop: connections go to the loops in turn.
  std::vector<int> probes;
  for (int i = 0; i < 16; ++i) {
    probes.push_back(bench::connectTo(port));
    if (!bench::exchange(probes.back())) return 1;
  }

  const bool greetings = metricsPort == 0;
  std::printf("%d idle connections, %zu %s pipelined in one write:\n", idle, scrapes,
              greetings ? "greetings" : "scrapes");
  probe(probes, [](std::size_t n) { return n == 2000; }).print("before");
  std::atomic<bool> done{false};
  const auto started = Clock::now();
  std::thread scraper(burst, greetings ? port : metricsPort, greetings ? "/burst" : "/metrics",
                      scrapes, std::ref(done));
  Latencies during = probe(probes, [&](std::size_t) { return done.load(); });
  scraper.join();
  const double took = std::chrono::duration<double>(Clock::now() - started).count();
  during.print("during");
  std::printf("  the burst took %.3f s\n", took);
  for (int fd : idleFds) ::close(fd);
  for (int fd : probes) ::close(fd);
  return 0;
}
