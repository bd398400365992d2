// Species reports over keep-alive connections for a number of seconds, each for a key of its
// own, every answer's body checked against what that key asks for; against a service whose
// GBIF is bench_hostile_upstream (which makes each record from its key).
//
//   bench_stray_load <port> <seconds> <connections> [keys=100000] [pause_ms=0]
//
// With pause_ms, each connection waits from none to twice that long (at random) between a report's
// answer and its next request, as clients do: the service's upstream connections then sit idle
// in its pool now and then, whatever the machine's speed.
// Prints the reports answered and how many were wrong: with another key's data in them, with
// a document left empty (a lookup that failed or read nothing), or otherwise unlike the
// expected body; and those without an answer at all.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/raw_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The body the service answers for `key`, from the records bench_hostile_upstream makes.
std::string expectedBody(long key) {
  const std::string k = std::to_string(key);
  const std::string year = std::to_string(1700 + key % 300);
  return R"({"specieskey":)" + k + R"(,"kingdom":"Kingdom )" + k + R"(","phylum":"Phylum )" + k +
         R"(","order":"Order )" + k + R"(","family":"Family )" + k + R"(","genus":"Genus )" + k +
         R"(","scientificName":"Species )" + k + " (Author, " + year +
         ")\",\"canonicalName\":\"Species " + k + "\"}\n{\"bracketYear\":" + year + "}\n";
}

const std::string kEmptyRecord =
    R"({"specieskey":0,"kingdom":"","phylum":"","order":"","family":"","genus":"","scientificName":"","canonicalName":""})";
const std::string kEmptyYear = R"({"bracketYear":0})";

struct Counts {
  std::atomic<long> answered{0};
  std::atomic<long> otherKey{0};  // a document of another key
  std::atomic<long> empty{0};     // a document left empty
  std::atomic<long> unlike{0};    // anything else that is not the expected body
  std::atomic<long> unanswered{0};
};

void classify(const std::string& body, long key, Counts& counts) {
  ++counts.answered;
  if (body == expectedBody(key)) return;
  const std::string own = std::to_string(key);
  const std::size_t line = body.find('\n');
  const std::string record = body.substr(0, line);
  const std::string year = line == std::string::npos ? "" : body.substr(line + 1);
  if (record == kEmptyRecord || year.starts_with(kEmptyYear)) {
    ++counts.empty;
  } else if (record.find(R"("specieskey":)" + own + ",") == std::string::npos ||
             year != "{\"bracketYear\":" + std::to_string(1700 + key % 300) + "}\n") {
    ++counts.otherKey;
  } else {
    ++counts.unlike;
  }
  if (counts.otherKey + counts.empty + counts.unlike <= 3) {
    std::fprintf(stderr, "key %ld answered:\n%s", key, body.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: bench_stray_load <port> <seconds> <connections> [keys] [pause_ms]\n");
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const auto seconds = std::chrono::seconds(std::atol(argv[2]));
  const int connections = std::atoi(argv[3]);
  const long keys = argc > 4 ? std::atol(argv[4]) : 100000;
  const long pauseMs = argc > 5 ? std::atol(argv[5]) : 0;
  Counts counts;
  const Clock::time_point until = Clock::now() + seconds;
  std::vector<std::thread> workers;
  for (int c = 0; c < connections; ++c) {
    workers.emplace_back([&, c] {
      std::mt19937_64 random(static_cast<std::uint64_t>(c) * 7919 + 1);
      auto client = std::make_unique<harness::RawClient>(port, std::chrono::seconds(30));
      while (Clock::now() < until) {
        if (!client->connected()) client = std::make_unique<harness::RawClient>(port);
        const long key = 1 + static_cast<long>(random() % static_cast<std::uint64_t>(keys));
        client->send("GET /conservation/v1/species/" + std::to_string(key) +
                     " HTTP/1.1\r\nHost: bench\r\n\r\n");
        std::optional<harness::RawResponse> answer = client->readResponse();
        if (!answer || answer->status != 200) {
          ++counts.unanswered;
          client = std::make_unique<harness::RawClient>(port);
          continue;
        }
        classify(answer->body, key, counts);
        if (pauseMs > 0) {
          std::this_thread::sleep_for(std::chrono::microseconds(
              random() % static_cast<std::uint64_t>(2 * pauseMs * 1000 + 1)));
        }
      }
    });
  }
  for (std::thread& t : workers) t.join();
  const long wrong = counts.otherKey + counts.empty + counts.unlike;
  std::printf(
      "reports %ld in %lds over %d connections: wrong %ld (%.2f in 10,000): another key's data "
      "%ld, an empty document %ld, other %ld; without an answer %ld\n",
      counts.answered.load(), static_cast<long>(seconds.count()), connections, wrong,
      counts.answered == 0 ? 0.0 : 1e4 * static_cast<double>(wrong) / counts.answered.load(),
      counts.otherKey.load(), counts.empty.load(), counts.unlike.load(), counts.unanswered.load());
  return 0;
}
