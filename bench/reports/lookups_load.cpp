// Reports through keep-alive connections, each connection one thread sending its next report
// when the last is answered, for the latency and upstream figures of the two lookups at once,
// the cache and one request for many.
//
//   bench_lookups_load <port> <reports> <connections> zipf <countries> <species> [seed] [options]
//   bench_lookups_load <port> <reports> <connections> path <path> [options]
//
// zipf: each report is a country report (limit=3) or a species report, half and half, the
// country or species drawn by Zipf's law (s = 1) over that many; country i is the code of
// letters "A" + i / 26, "A" + i % 26, species i the key 1000 + i. path: every report that path;
// with as many connections as reports, every report is sent at once (after all connections are
// open). Prints the reports answered, the distinct reports asked, and the latency's median and
// 99th percentile: of all reports, and of those asked before in the same run (answered from
// the cache, once it is on); and how many were answered filled, no document of theirs empty
// (the zero record of a failed lookup).
//
// Options:
//   --seconds S   send reports for S seconds rather than a number of them (<reports> is then
//                 ignored); each connection draws its own from the Zipf mix
//   --rate R      at most R reports a second over all connections, each keeping to its share
//                 of a fixed schedule (a late report goes at once)
//   --after A     latency figures of the reports sent A seconds or more into the run only
//   --buckets B   the share answered filled, for each B seconds of the run
#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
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
  std::size_t size() const { return cumulative_.size(); }

 private:
  std::vector<double> cumulative_;
};

// A report of the mix: its path, and a number for what it asks (0 to countries + species - 1).
struct Report {
  std::string path;
  std::size_t key = 0;
};

class Mix {
 public:
  Mix(std::size_t countries, std::size_t species) : countries_(countries), species_(species) {}
  std::size_t keys() const { return countries_.size() + species_.size(); }
  template <class Random>
  Report operator()(Random& random) const {
    if (random() % 2 == 0) {
      const std::size_t i = countries_(random);
      return {std::string("/conservation/v1/country/") + static_cast<char>('A' + i / 26) +
                  static_cast<char>('A' + i % 26) + "&limit=3",
              i};
    }
    const std::size_t i = species_(random);
    return {"/conservation/v1/species/" + std::to_string(1000 + i), countries_.size() + i};
  }

 private:
  Zipf countries_, species_;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

// The documents of a failed lookup.
constexpr std::array<std::string_view, 4> kEmptyDocuments = {
    R"({"flag":"","name":"","alpha2Code":""})",
    R"({"count":0,"results":null})",
    R"({"specieskey":0,"kingdom":"","phylum":"","order":"","family":"","genus":"",)"
    R"("scientificName":"","canonicalName":""})",
    R"({"bracketYear":0})",
};

bool filled(std::string_view body) {
  while (!body.empty()) {
    const std::size_t end = body.find('\n');
    const std::string_view document = body.substr(0, end);
    if (std::find(kEmptyDocuments.begin(), kEmptyDocuments.end(), document) !=
        kEmptyDocuments.end()) {
      return false;
    }
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + 1);
  }
  return true;
}

// One report as sent and answered.
struct Done {
  double sentAt = 0;    // seconds into the run
  double latency = -1;  // milliseconds; -1: no answer
  bool repeated = false;
  bool filled = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr,
                 "usage: bench_lookups_load <port> <reports> <connections> zipf <countries> "
                 "<species> [seed] | path <path> [--seconds S] [--rate R] [--after A] "
                 "[--buckets B]\n");
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const long reports = std::atol(argv[2]);
  const int connections = std::atoi(argv[3]);
  const std::string mode = argv[4];
  double seconds = 0, rate = 0, after = 0, bucket = 0;
  int next = mode == "zipf" ? 7 : 6;
  std::uint64_t seed = 1;
  if (mode == "zipf" && argc > 7 && argv[7][0] != '-') {
    seed = std::strtoull(argv[7], nullptr, 10);
    next = 8;
  }
  for (; next + 1 < argc; next += 2) {
    const std::string option = argv[next];
    const double value = std::atof(argv[next + 1]);
    if (option == "--seconds") {
      seconds = value;
    } else if (option == "--rate") {
      rate = value;
    } else if (option == "--after") {
      after = value;
    } else if (option == "--buckets") {
      bucket = value;
    } else {
      return 2;
    }
  }
  if (next < argc) return 2;
  std::optional<Mix> mix;
  if (mode == "zipf" && argc >= 7) {
    mix.emplace(std::strtoul(argv[5], nullptr, 10), std::strtoul(argv[6], nullptr, 10));
  } else if (mode != "path" || seconds > 0) {
    return 2;
  }

  // By count: the whole list drawn first, and a report counts as asked before when an earlier
  // one in the list had its path. By time: each connection draws as it goes, and a report
  // counts as asked before when one of the same key was sent before it.
  std::vector<std::string> paths;
  std::vector<bool> repeated;
  std::unique_ptr<std::atomic<bool>[]> asked;
  if (seconds > 0) {
    asked = std::make_unique<std::atomic<bool>[]>(mix->keys());
    std::printf("for %.0f s, connections %d\n", seconds, connections);
  } else {
    paths.resize(static_cast<std::size_t>(reports));
    if (mix) {
      std::mt19937_64 random(seed);
      for (std::string& path : paths) path = (*mix)(random).path;
    } else {
      std::fill(paths.begin(), paths.end(), argv[5]);
    }
    repeated.resize(paths.size());
    std::set<std::string> seen;
    for (std::size_t i = 0; i < paths.size(); ++i) repeated[i] = !seen.insert(paths[i]).second;
    std::printf("reports %ld, distinct %zu, connections %d\n", reports, seen.size(), connections);
  }

  std::atomic<std::size_t> nextIndex{0};
  std::atomic<long> failed{0};
  std::mutex doneMutex;
  std::vector<Done> done;
  std::barrier ready(connections);
  std::vector<std::thread> workers;
  const Clock::time_point started = Clock::now();
  const auto secondsIn = [&](Clock::time_point t) {
    return std::chrono::duration<double>(t - started).count();
  };
  for (int c = 0; c < connections; ++c) {
    workers.emplace_back([&, c] {
      std::mt19937_64 random(seed * 1000 + static_cast<std::uint64_t>(c));
      std::vector<Done> mine;
      auto client = std::make_unique<harness::RawClient>(port, std::chrono::seconds(30));
      ready.arrive_and_wait();
      const Clock::time_point begun = Clock::now();
      // This connection's schedule: one report every `connections / rate` seconds.
      const auto every = std::chrono::duration<double>(rate > 0 ? connections / rate : 0);
      for (long n = 0;; ++n) {
        Report report;
        bool again = false;
        if (seconds > 0) {
          if (secondsIn(Clock::now()) >= seconds) break;
          report = (*mix)(random);
          again = asked[report.key].exchange(true);
        } else {
          const std::size_t i = nextIndex++;
          if (i >= paths.size()) break;
          report.path = paths[i];
          again = repeated[i];
        }
        if (rate > 0) {
          std::this_thread::sleep_until(begun + std::chrono::duration_cast<Clock::duration>(
                                                    every * (n + c / double(connections))));
        }
        if (!client->connected()) client = std::make_unique<harness::RawClient>(port);
        const Clock::time_point sent = Clock::now();
        client->send("GET " + report.path + " HTTP/1.1\r\nHost: bench\r\n\r\n");
        std::optional<harness::RawResponse> answer = client->readResponse();
        Done d{.sentAt = secondsIn(sent), .repeated = again};
        if (!answer || answer->status != 200) {
          ++failed;
          client = std::make_unique<harness::RawClient>(port);
        } else {
          d.latency = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
          d.filled = filled(answer->body);
        }
        mine.push_back(d);
      }
      std::lock_guard lock(doneMutex);
      done.insert(done.end(), mine.begin(), mine.end());
    });
  }
  for (std::thread& t : workers) t.join();
  const double took = secondsIn(Clock::now());
  std::vector<double> all, again;
  std::size_t answered = 0, full = 0;
  for (const Done& d : done) {
    if (d.latency < 0) continue;
    ++answered;
    full += d.filled;
    if (d.sentAt < after) continue;
    all.push_back(d.latency);
    if (d.repeated) again.push_back(d.latency);
  }
  std::printf("answered %zu in %.2f s, failed %ld\n", answered, took, failed.load());
  std::printf("latency ms%s: p50 %.2f p99 %.2f; asked before (%zu): p50 %.3f p99 %.2f\n",
              after > 0 ? (" from " + std::to_string(static_cast<int>(after)) + " s").c_str() : "",
              percentile(all, 0.5), percentile(all, 0.99), again.size(), percentile(again, 0.5),
              percentile(again, 0.99));
  std::printf("filled %zu of %zu (%.2f %%)\n", full, answered,
              answered ? 100.0 * static_cast<double>(full) / static_cast<double>(answered) : 0.0);
  if (bucket > 0) {
    std::vector<std::pair<std::size_t, std::size_t>> buckets;  // filled, answered
    for (const Done& d : done) {
      if (d.latency < 0) continue;
      const auto b = static_cast<std::size_t>(d.sentAt / bucket);
      if (b >= buckets.size()) buckets.resize(b + 1);
      buckets[b].first += d.filled;
      ++buckets[b].second;
    }
    std::printf("filled %% by %.0f s:", bucket);
    for (const auto& [f, n] : buckets) {
      std::printf(" %.1f", n ? 100.0 * static_cast<double>(f) / static_cast<double>(n) : 0.0);
    }
    std::printf("\n");
  }
  return failed == 0 ? 0 : 1;
}
