// Steady load on one port that records every failure: each connection keeps alive and sends
// its requests on a fixed schedule, the paths in turn, and a request that gets no answer or an
// answer other than 200 is written to the failure log with the wall-clock time it was sent.
//
//   bench_ops_load <port> <seconds> <connections> <requests/s per connection> <failure log>
//   <path>...
//
// Prints the requests sent and the failures by kind. A failure's kind is the answer's status
// ("status 502"), or why no answer came: "connect: <cause>", "recv: <cause>", "closed" (the
// connection ended before the answer), "timeout".
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/raw_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Failures {
  std::mutex mutex;
  std::map<std::string, std::uint64_t> byKind;
  std::FILE* log = nullptr;

  void add(const std::string& kind, std::chrono::system_clock::time_point sent,
           const std::string& path) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(sent.time_since_epoch()).count();
    std::lock_guard lock(mutex);
    ++byKind[kind];
    std::fprintf(log, "%lld %s\t%s\n", static_cast<long long>(ms), kind.c_str(), path.c_str());
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr,
                 "usage: bench_ops_load <port> <seconds> <connections> <requests/s per "
                 "connection> <failure log> <path>...\n");
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const auto duration = std::chrono::seconds(std::atoi(argv[2]));
  const int connections = std::atoi(argv[3]);
  const double rate = std::atof(argv[4]);
  std::vector<std::string> paths(argv + 6, argv + argc);
  Failures failures;
  failures.log = std::fopen(argv[5], "w");
  if (failures.log == nullptr || connections <= 0 || rate <= 0) return 2;

  std::atomic<std::uint64_t> sent{0};
  const Clock::time_point end = Clock::now() + duration;
  const auto interval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  std::vector<std::thread> workers;
  for (int c = 0; c < connections; ++c) {
    workers.emplace_back([&, c] {
      std::unique_ptr<harness::RawClient> client;
      std::size_t next = static_cast<std::size_t>(c) % paths.size();
      // The connections' schedules are spread over one interval.
      Clock::time_point due = Clock::now() + interval * c / connections;
      while (due < end) {
        std::this_thread::sleep_until(due);
        due += interval;
        const std::string& path = paths[next];
        next = (next + 1) % paths.size();
        const auto when = std::chrono::system_clock::now();
        ++sent;
        if (!client) client = std::make_unique<harness::RawClient>(port, std::chrono::seconds(5));
        if (!client->connected()) {
          failures.add(client->failure(), when, path);
          client.reset();
          continue;
        }
        client->send("GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n");
        std::optional<harness::RawResponse> answer = client->readResponse();
        if (!answer) {
          failures.add(client->failure(), when, path);
          client.reset();
          continue;
        }
        if (answer->status != 200)
          failures.add("status " + std::to_string(answer->status), when, path);
        if (answer->field("Connection") == "close") client.reset();
      }
    });
  }
  for (std::thread& t : workers) t.join();
  std::fclose(failures.log);

  std::uint64_t failed = 0;
  for (const auto& [kind, count] : failures.byKind) failed += count;
  std::printf("requests sent %llu, failed %llu\n", static_cast<unsigned long long>(sent.load()),
              static_cast<unsigned long long>(failed));
  for (const auto& [kind, count] : failures.byKind) {
    std::printf("  %-40s %llu\n", kind.c_str(), static_cast<unsigned long long>(count));
  }
  return 0;
}
