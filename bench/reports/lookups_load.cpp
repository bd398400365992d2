// Reports through keep-alive connections, each connection one thread sending its next report
// when the last is answered, for the latency and upstream figures of the two lookups at once,
// the cache and one request for many.
//
//   bench_lookups_load <port> <reports> <connections> zipf <countries> <species> [seed]
//   bench_lookups_load <port> <reports> <connections> path <path>
//
// zipf: each report is a country report (limit=3) or a species report, half and half, the
// country or species drawn by Zipf's law (s = 1) over that many; country i is the code of
// letters "A" + i / 26, "A" + i % 26, species i the key 1000 + i. path: every report that path;
// with as many connections as reports, every report is sent at once (after all connections are
// open). Prints the reports answered, the distinct reports asked, and the latency's median and
// 99th percentile: of all reports, and of those asked before in the same run (answered from
// the cache, once it is on).
#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/raw_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Draws 0..n-1, i with weight 1 / (i + 1).
class Zipf {
 public:
  explicit Zipf(std::size_t n) : cumulative_(n) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) cumulative_[i] = sum += 1.0 / static_cast<double>(i + 1);
    for (double& c : cumulative_) c /= sum;
  }
  template <class Random>
  std::size_t operator()(Random& random) const {
    const double u = std::uniform_real_distribution<double>(0, 1)(random);
    return static_cast<std::size_t>(std::lower_bound(cumulative_.begin(), cumulative_.end(), u) -
                                    cumulative_.begin());
  }

 private:
  std::vector<double> cumulative_;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr,
                 "usage: bench_lookups_load <port> <reports> <connections> zipf <countries> "
                 "<species> [seed] | path <path>\n");
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const long reports = std::atol(argv[2]);
  const int connections = std::atoi(argv[3]);
  const std::string mode = argv[4];
  std::vector<std::string> paths(static_cast<std::size_t>(reports));
  if (mode == "zipf" && argc >= 7) {
    const Zipf countries(std::strtoul(argv[5], nullptr, 10));
    const Zipf species(std::strtoul(argv[6], nullptr, 10));
    std::mt19937_64 random(argc > 7 ? std::strtoull(argv[7], nullptr, 10) : 1);
    for (std::string& path : paths) {
      if (random() % 2 == 0) {
        const std::size_t i = countries(random);
        path = std::string("/conservation/v1/country/") + static_cast<char>('A' + i / 26) +
               static_cast<char>('A' + i % 26) + "&limit=3";
      } else {
        path = "/conservation/v1/species/" + std::to_string(1000 + species(random));
      }
    }
  } else if (mode == "path") {
    std::fill(paths.begin(), paths.end(), argv[5]);
  } else {
    return 2;
  }
  // A report counts as asked before when an earlier one in the list had its path.
  std::vector<bool> repeated(paths.size());
  {
    std::set<std::string> seen;
    for (std::size_t i = 0; i < paths.size(); ++i) repeated[i] = !seen.insert(paths[i]).second;
    std::printf("reports %ld, distinct %zu, connections %d\n", reports, seen.size(), connections);
  }

  std::atomic<std::size_t> next{0};
  std::atomic<long> failed{0};
  std::vector<double> latency(paths.size(), -1);  // milliseconds
  std::barrier ready(connections);
  std::vector<std::thread> workers;
  const Clock::time_point started = Clock::now();
  for (int c = 0; c < connections; ++c) {
    workers.emplace_back([&] {
      auto client = std::make_unique<harness::RawClient>(port, std::chrono::seconds(30));
      ready.arrive_and_wait();
      for (std::size_t i; (i = next++) < paths.size();) {
        if (!client->connected()) client = std::make_unique<harness::RawClient>(port);
        const Clock::time_point sent = Clock::now();
        client->send("GET " + paths[i] + " HTTP/1.1\r\nHost: bench\r\n\r\n");
        std::optional<harness::RawResponse> answer = client->readResponse();
        if (!answer || answer->status != 200) {
          ++failed;
          client.reset(new harness::RawClient(port));
          continue;
        }
        latency[i] = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
      }
    });
  }
  for (std::thread& t : workers) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::vector<double> all, again;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (latency[i] < 0) continue;
    all.push_back(latency[i]);
    if (repeated[i]) again.push_back(latency[i]);
  }
  std::printf("answered %zu in %.2f s, failed %ld\n", all.size(), seconds, failed.load());
  std::printf("latency ms: p50 %.2f p99 %.2f; asked before (%zu): p50 %.3f p99 %.2f\n",
              percentile(all, 0.5), percentile(all, 0.99), again.size(), percentile(again, 0.5),
              percentile(again, 0.99));
  return failed == 0 ? 0 : 1;
}
