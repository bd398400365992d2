// The cache of upstream answers in process, against the mock upstream: lookups through
// fetchJSON on one loop or two, what is kept and for how long, the byte bound, and one request
// for many lookups of one address; answers past their TTL standing in for failed requests, and
// answers refreshed ahead of their end.
#include "cache/answer_cache.hpp"
#include "cache/lookup.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/harness/stdout_capture.hpp"
#include "tests/support/mock_upstream.hpp"
#include "upstream/tls_stream.hpp"
#include "webapp/lookup_context.hpp"
#include "webapp/upstream.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using cache::Source;

// What one lookup gave its caller: the record, and what its actions were shown, in order.
template <class Record>
struct Seen {
  Record record;
  std::string shown;
};

template <class Record>
asio::awaitable<Seen<Record>> ask(webapp::LookupContext& loop, std::string address) {
  Seen<Record> seen;
  auto afterRequest = [&seen](const upstream::Response* response) {
    seen.shown += "response " + webapp::renderResponse(response) + "\n";
  };
  auto afterRead = [&seen](const Record&) { seen.shown += "read\n"; };
  seen.record = co_await webapp::fetchJSON<Record>(loop, webapp::kGbif, std::move(address),
                                                   afterRequest, afterRead);
  co_return seen;
}

using Country = Seen<webapp::CntrInfo>;

class AnswerCacheTest : public ::testing::Test {
 protected:
  explicit AnswerCacheTest(std::chrono::milliseconds delay = 0ms,
                           upstream::ClientOptions client = {})
      : upstream_(mock::MockOptions{.certDir = "", .delay = delay}), client_(std::move(client)) {
    useCache({.ttl = 60s, .bytes = 1 << 20});
  }

  // The loop's context is made again with these settings, or with a new cache, and a new
  // client.
  void useSettings(webapp::LookupSettings settings) {
    settings_ = std::move(settings);
    makeLoop();
  }

  void useCache(cache::CacheOptions options) {
    loop_.reset();
    cache_ = std::make_shared<cache::AnswerCache>(options);
    makeLoop();
  }

  void makeLoop() {
    loop_.reset();
    loop_.emplace(io_, settings_, client_, cache_);
  }

  // Starts a lookup of `target`; its result lands in `into`. With `signal`, the lookup can be
  // cancelled through it, as a client that leaves cancels its report's.
  template <class Record>
  void start(const std::string& target, std::optional<Seen<Record>>& into,
             asio::cancellation_signal* signal = nullptr) {
    auto done = [&into](std::exception_ptr, Seen<Record> seen) { into = std::move(seen); };
    // A target of the mock's, or a whole address.
    const std::string address = target.starts_with("http") ? target : upstream_.httpBase() + target;
    if (signal) {
      asio::co_spawn(io_, ask<Record>(*loop_, address),
                     asio::bind_cancellation_slot(signal->slot(), done));
    } else {
      asio::co_spawn(io_, ask<Record>(*loop_, address), done);
    }
  }

  // Runs the loop until `done` holds (at most 10 s); the prints meanwhile land in `printed`.
  template <class Done>
  bool runUntil(Done done, std::string* printed = nullptr) {
    harness::StdoutCapture out;
    io_.restart();  // a loop that ran out of work stays stopped until then
    auto work = asio::make_work_guard(io_);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io_.run_one_until(std::min(deadline, std::chrono::steady_clock::now() + 20ms));
    }
    if (printed) *printed = out.text();
    return done();
  }

  template <class Record = webapp::CntrInfo>
  Seen<Record> lookup(const std::string& target, std::string* printed = nullptr) {
    std::optional<Seen<Record>> seen;
    start(target, seen);
    EXPECT_TRUE(runUntil([&] { return seen.has_value(); }, printed)) << target;
    return seen.value_or(Seen<Record>{});
  }

  std::uint64_t requests() const { return upstream_.counters().requests; }

  // A clock for the cache: the steady clock, moved on by the test.
  std::function<std::chrono::steady_clock::time_point()> movedClock() {
    return [this] { return std::chrono::steady_clock::now() + moved_.load(); };
  }
  void advance(std::chrono::seconds by) { moved_ = moved_.load() + by; }

  mock::MockUpstream upstream_;
  asio::io_context io_;
  webapp::LookupSettings settings_;
  upstream::ClientOptions client_;
  std::shared_ptr<cache::AnswerCache> cache_;
  std::optional<webapp::LookupContext> loop_;
  std::atomic<std::chrono::steady_clock::duration> moved_{};
};

const webapp::CntrInfo kNorway{"https://flagcdn.com/no.svg", "Norway", "NO"};

TEST_F(AnswerCacheTest, AHitGivesWhatTheAnswerGaveAndSendsNothing) {
  for (const char* target :
       {"rest/v2/alpha/NO", "rest/v2/alpha/fault-gzip", "rest/v2/alpha/fault-redirect-2",
        "rest/v2/alpha/fault-controls", "rest/v2/alpha/fault-cache-public"}) {
    SCOPED_TRACE(target);
    const std::uint64_t before = requests();
    const Country miss = lookup(target);
    const std::uint64_t sent = requests() - before;
    const Country hit = lookup(target);
    EXPECT_EQ(requests() - before, sent) << "the hit sent a request";
    EXPECT_EQ(hit.record, miss.record);
    EXPECT_EQ(hit.shown, miss.shown);
    EXPECT_NE(miss.record, webapp::CntrInfo{});
  }
  EXPECT_EQ(lookup("rest/v2/alpha/NO").record, kNorway);
  const cache::CacheStats stats = cache_->stats();
  EXPECT_EQ(stats.of(Source::miss), 5u);
  EXPECT_EQ(stats.of(Source::hit), 6u);
  EXPECT_EQ(stats.entries, 5u);
}

TEST_F(AnswerCacheTest, OnlyWholeAnswersOfStatus200ThatMayBeKeptAreKept) {
  useSettings({.bodyLimit = 2000});  // the last answer below is longer
  const char* targets[] = {
      "rest/v2/alpha/fault-cache-no-store",
      "rest/v2/alpha/fault-cache-no-cache",
      "rest/v2/alpha/fault-cache-private",
      "rest/v2/alpha/fault-cache-max-age-0",
      "rest/v2/alpha/XX",                         // 404
      "rest/v2/alpha/fault-500",                  //
      "rest/v2/alpha/fault-truncate",             // cut short
      "rest/v2/alpha/fault-gzip-cut",             // a gzip stream that does not end
      "rest/v2/alpha/fault-reset",                // no answer at all
      "rest/v2/alpha/fault-redirect-10",          // the redirect limit
      "v1/occurrence/search?country=NO&limit=1",  // cut by the body bound
  };
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    std::string firstPrinted, secondPrinted;
    const Country first = lookup(target, &firstPrinted);
    const std::uint64_t before = requests();
    const Country second = lookup(target, &secondPrinted);
    EXPECT_GT(requests(), before) << "the second lookup was answered from the cache";
    EXPECT_EQ(second.record, first.record);
    EXPECT_EQ(second.shown, first.shown);
    EXPECT_EQ(secondPrinted, firstPrinted);  // a failure line each time, or none
  }
  EXPECT_EQ(cache_->stats().entries, 0u);
  EXPECT_EQ(cache_->stats().bytes, 0u);
  EXPECT_EQ(cache_->stats().of(Source::hit), 0u);
}

TEST_F(AnswerCacheTest, AnAnswerIsKeptForTheTtlOrItsShorterMaxAge) {
  struct Case {
    std::chrono::seconds ttl;
    const char* target;
  };
  for (const Case c :
       {Case{1s, "rest/v2/alpha/NO"}, Case{60s, "rest/v2/alpha/fault-cache-max-age-1"}}) {
    SCOPED_TRACE(c.target);
    useCache({.ttl = c.ttl, .bytes = 1 << 20});
    const auto kept = std::chrono::steady_clock::now();
    const std::uint64_t before = requests();
    lookup(c.target);
    lookup(c.target);
    EXPECT_EQ(requests(), before + 1);
    // Asked again and again until a lookup sends a request: only once the second has passed.
    while (requests() == before + 1 && std::chrono::steady_clock::now() < kept + 5s) {
      EXPECT_EQ(lookup(c.target).record, kNorway);
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(requests(), before + 2);
    EXPECT_GE(std::chrono::steady_clock::now() - kept, 1s);
  }
}

TEST_F(AnswerCacheTest, TheLeastRecentlyUsedAnswerGoesFirstWhenTheBoundIsReached) {
  using Collection = webapp::CollectionFromReq;
  auto search = [](const char* country) {
    return std::string("v1/occurrence/search?limit=4&country=") + country;
  };
  // One answer's size as kept, then a bound that holds three and a half of them.
  useCache({.ttl = 60s, .bytes = 1 << 20, .shards = 1});
  lookup<Collection>(search("NO"));
  const std::size_t one = cache_->stats().bytes;
  ASSERT_GT(one, 4 * 3000u);  // the body, and the rest it holds
  useCache({.ttl = 60s, .bytes = one * 7 / 2, .shards = 1});

  for (const char* country : {"NO", "SE", "DK"}) lookup<Collection>(search(country));
  lookup<Collection>(search("NO"));  // now the most recently used: SE is the least
  std::uint64_t before = requests();
  lookup<Collection>(search("DE"));
  EXPECT_EQ(cache_->stats().evictions, 1u);
  EXPECT_LE(cache_->stats().bytes, one * 7 / 2);
  EXPECT_EQ(cache_->stats().entries, 3u);
  for (const char* country : {"NO", "DK", "DE"}) lookup<Collection>(search(country));
  EXPECT_EQ(requests(), before + 1) << "NO, DK and DE are kept";
  lookup<Collection>(search("SE"));
  EXPECT_EQ(requests(), before + 2) << "SE was dropped";
}

// A lookup whose client has left fails as its request would have, also when an answer is kept:
// what a report prints does not depend on what the cache holds. The client leaves while the
// lookup waits for its turn, before it asks the cache.
TEST_F(AnswerCacheTest, ALookupWhoseClientLeftFailsThoughAnAnswerIsKept) {
  const std::string address = upstream_.httpBase() + "rest/v2/alpha/NO";
  ASSERT_EQ(lookup("rest/v2/alpha/NO").record, kNorway);
  auto afterItsTurn = [this, address]() -> asio::awaitable<Country> {
    co_await asio::this_coro::throw_if_cancelled(false);
    asio::steady_timer turn(co_await asio::this_coro::executor, 10s);
    co_await turn.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return co_await ask<webapp::CntrInfo>(*loop_, address);
  };
  std::optional<Country> seen;
  asio::cancellation_signal leave;
  asio::co_spawn(io_, afterItsTurn(),
                 asio::bind_cancellation_slot(leave.slot(), [&seen](std::exception_ptr, Country c) {
                   seen = std::move(c);
                 }));
  io_.restart();
  io_.poll();  // now waiting for its turn
  leave.emit(asio::cancellation_type::terminal);
  std::string printed;
  ASSERT_TRUE(runUntil([&] { return seen.has_value(); }, &printed));
  EXPECT_EQ(seen->record, webapp::CntrInfo{}) << "the kept answer went to a client that left";
  EXPECT_EQ(seen->shown, "response <nil>\n");
  EXPECT_EQ(printed, "Error:we have a problem Get " + address + ": client closed the connection\n");
  EXPECT_EQ(requests(), 1u);
}

// Small byte budgets, split over shards: what the cache holds never passes the budget, and an
// answer that cannot fit in its shard is not kept at the cost of the others.
TEST_F(AnswerCacheTest, TheByteBudgetHoldsForTheWholeCacheWhateverTheShards) {
  using Collection = webapp::CollectionFromReq;
  auto search = [](int n) { return "v1/occurrence/search?limit=2&country=C" + std::to_string(n); };
  useCache({.ttl = 60s, .bytes = 1 << 20, .shards = 1});
  lookup<Collection>(search(0));
  const std::size_t one = cache_->stats().bytes;
  for (std::size_t shards : {2u, 4u, 8u}) {
    SCOPED_TRACE(shards);
    // Room for one answer and a half in each shard.
    const std::size_t budget = shards * one * 3 / 2;
    useCache({.ttl = 60s, .bytes = budget, .shards = shards});
    for (int n = 0; n < 40; ++n) lookup<Collection>(search(n));
    const cache::CacheStats stats = cache_->stats();
    EXPECT_LE(stats.bytes, budget) << "the shards hold more than the budget between them";
    EXPECT_LE(stats.entries, shards);
    EXPECT_GT(stats.evictions, 0u);
  }
}

TEST_F(AnswerCacheTest, AnAnswerLargerThanItsShardIsNotKeptAndEvictsNothing) {
  using Collection = webapp::CollectionFromReq;
  useCache({.ttl = 60s, .bytes = 1 << 20, .shards = 1});
  lookup("rest/v2/alpha/NO");
  const std::size_t country = cache_->stats().bytes;
  const char* large = "v1/occurrence/search?limit=20&country=NO";
  for (std::size_t shards : {1u, 2u}) {
    SCOPED_TRACE(shards);
    useCache({.ttl = 60s, .bytes = shards * 5 * country, .shards = shards});
    for (const char* code : {"NO", "SE", "DK"}) lookup(std::string("rest/v2/alpha/") + code);
    const cache::CacheStats before = cache_->stats();
    const std::uint64_t sent = requests();
    EXPECT_TRUE(lookup<Collection>(large).record.Collection);
    lookup<Collection>(large);
    EXPECT_EQ(requests(), sent + 2) << "the large answer was kept";
    const cache::CacheStats after = cache_->stats();
    EXPECT_EQ(after.evictions, 0u) << "the large answer pushed the others out";
    EXPECT_EQ(after.entries, before.entries);
    EXPECT_EQ(after.bytes, before.bytes);
  }
}

// Lookups of one address while its request is in flight wait for it: the mock answers late.
class CoalescingTest : public AnswerCacheTest {
 protected:
  CoalescingTest() : AnswerCacheTest(300ms) {}
};

TEST_F(CoalescingTest, LookupsOfOneAddressShareOneRequest) {
  std::optional<Country> seen[5];
  for (auto& s : seen) start("rest/v2/alpha/NO", s);
  ASSERT_TRUE(runUntil([&] {
    for (auto& s : seen) {
      if (!s) return false;
    }
    return true;
  }));
  EXPECT_EQ(requests(), 1u);
  for (auto& s : seen) {
    EXPECT_EQ(s->record, kNorway);
    EXPECT_EQ(s->shown, seen[0]->shown);
  }
  EXPECT_EQ(cache_->stats().of(Source::miss), 1u);
  EXPECT_EQ(cache_->stats().of(Source::shared), 4u);
}

TEST_F(CoalescingTest, AWaiterThatLeavesStopsWaitingAndTheRequestGoesOnForTheOthers) {
  std::optional<Country> leaving, staying;
  asio::cancellation_signal leave;
  start("rest/v2/alpha/NO", leaving, &leave);
  start("rest/v2/alpha/NO", staying);
  ASSERT_TRUE(runUntil([&] { return requests() == 1; }));
  std::string printed;
  leave.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(runUntil([&] { return leaving.has_value(); }, &printed));
  EXPECT_FALSE(staying) << "the one that left waited for the answer";
  EXPECT_EQ(leaving->record, webapp::CntrInfo{});
  EXPECT_EQ(leaving->shown, "response <nil>\n");
  EXPECT_EQ(printed, "Error:we have a problem Get " + upstream_.httpBase() +
                         "rest/v2/alpha/NO: client closed the connection\n");
  ASSERT_TRUE(runUntil([&] { return staying.has_value(); }));
  EXPECT_EQ(staying->record, kNorway);
  EXPECT_EQ(lookup("rest/v2/alpha/NO").record, kNorway);  // kept
  EXPECT_EQ(requests(), 1u);
}

TEST_F(CoalescingTest, WhenEveryWaiterHasLeftTheRequestIsCancelled) {
  std::optional<Country> seen[2];
  asio::cancellation_signal leave[2];
  for (int i = 0; i < 2; ++i) start("rest/v2/alpha/fault-hang", seen[i], &leave[i]);
  ASSERT_TRUE(runUntil([&] { return upstream_.counters().open == 1; }));
  leave[0].emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(runUntil([&] { return seen[0].has_value(); }));
  io_.run_for(50ms);
  EXPECT_EQ(upstream_.counters().open, 1) << "cancelled while a lookup still waits for it";
  leave[1].emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(runUntil([&] { return seen[1] && upstream_.counters().open == 0; }));
  // Nothing kept, and nothing in flight: the next lookup asks again.
  std::optional<Country> next;
  start("rest/v2/alpha/NO", next);
  ASSERT_TRUE(runUntil([&] { return next.has_value(); }));
  EXPECT_EQ(requests(), 2u);
}

// A flight that every waiter has left is no longer one to join: a lookup of the address made
// at once after (before the cancelled request has ended) sends a request of its own.
TEST_F(CoalescingTest, ALookupAfterEveryWaiterHasLeftSendsItsOwnRequest) {
  std::optional<Country> seen[2];
  asio::cancellation_signal leave[2];
  for (int i = 0; i < 2; ++i) start("rest/v2/alpha/NO", seen[i], &leave[i]);
  ASSERT_TRUE(runUntil([&] { return requests() == 1; }));
  for (auto& signal : leave) signal.emit(asio::cancellation_type::terminal);
  std::optional<Country> next;
  start("rest/v2/alpha/NO", next);
  ASSERT_TRUE(runUntil([&] { return seen[0] && seen[1] && next; }));
  for (auto& s : seen) EXPECT_EQ(s->record, webapp::CntrInfo{});
  EXPECT_EQ(next->record, kNorway) << "the lookup joined the abandoned request";
  EXPECT_EQ(requests(), 2u);
}

TEST_F(CoalescingTest, AFailedRequestFailsEveryWaiterAndNothingIsKept) {
  std::optional<Country> seen[3];
  for (auto& s : seen) start("rest/v2/alpha/fault-reset", s);
  std::string printed;
  ASSERT_TRUE(runUntil([&] { return seen[0] && seen[1] && seen[2]; }, &printed));
  EXPECT_EQ(requests(), 1u);
  // The same failure line for each, one each.
  const std::string line = printed.substr(0, printed.find('\n') + 1);
  EXPECT_TRUE(line.starts_with("Error:we have a problem Get " + upstream_.httpBase() +
                               "rest/v2/alpha/fault-reset: "))
      << printed;
  EXPECT_EQ(printed, line + line + line);
  for (auto& s : seen) {
    EXPECT_EQ(s->record, webapp::CntrInfo{});
    EXPECT_EQ(s->shown, "response <nil>\n");
  }
  lookup("rest/v2/alpha/fault-reset");
  EXPECT_EQ(requests(), 2u);
  EXPECT_EQ(cache_->stats().entries, 0u);
}

// Two event loops on two threads share the cache and its requests in flight.
TEST_F(CoalescingTest, LoopsOnOtherThreadsShareTheRequestAndTheAnswer) {
  constexpr int kEach = 20;
  std::atomic<int> answeredSweden{0};
  asio::io_context otherIo;
  std::thread other([&] {
    webapp::LookupContext otherLoop(otherIo, {}, {}, cache_);
    std::vector<std::optional<Country>> seen(kEach);
    for (auto& s : seen) {
      asio::co_spawn(otherIo,
                     ask<webapp::CntrInfo>(otherLoop, upstream_.httpBase() + "rest/v2/alpha/SE"),
                     [&s](std::exception_ptr, Country c) { s = std::move(c); });
    }
    auto allSeen = [&] {
      for (auto& s : seen) {
        if (!s) return false;
      }
      return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!allSeen() && std::chrono::steady_clock::now() < deadline) {
      otherIo.run_one_for(20ms);
    }
    for (auto& s : seen) answeredSweden += s && s->record.CountryCode == "SE";
  });
  std::vector<std::optional<Country>> seen(kEach);
  for (auto& s : seen) start("rest/v2/alpha/SE", s);
  EXPECT_TRUE(runUntil([&] {
    for (auto& s : seen) {
      if (!s) return false;
    }
    return true;
  }));
  other.join();
  for (auto& s : seen) EXPECT_EQ(s->record.CountryCode, "SE");
  EXPECT_EQ(answeredSweden, kEach);
  EXPECT_EQ(requests(), 1u);
  const cache::CacheStats stats = cache_->stats();
  EXPECT_EQ(stats.of(Source::miss), 1u);
  EXPECT_EQ(stats.of(Source::hit) + stats.of(Source::shared), 2u * kEach - 1);
}

// Awaits a lookup's answer into `into`.
asio::awaitable<void> awaitAnswer(cache::Lookup& lookup,
                                  std::shared_ptr<const cache::Answer>& into) {
  into = co_await lookup.answer();
}

// A request in flight on another loop hands its answer to this loop's lookups through this
// loop: none has it before the loop runs, one gone by then is not touched, and one whose client
// left before the loop ran fails as any that left does. The client's leaving reaches its lookup
// through the loop too (Asio posts a coroutine's cancellation to its executor), so it comes
// before the answer.
TEST_F(CoalescingTest, AnAnswerFromAnotherLoopIsHandedOverOnTheLookupsOwn) {
  const std::string address = upstream_.httpBase() + "rest/v2/alpha/NO";
  constexpr std::size_t kBound = 1 << 20;
  std::atomic<bool> asked{false};
  std::shared_ptr<const cache::Answer> there;
  asio::io_context otherIo;
  std::thread other([&] {
    webapp::LookupContext otherLoop(otherIo, {}, {}, cache_);
    cache::Lookup first(*otherLoop.cache(), address, webapp::kGbif, kBound);
    asked = true;
    asio::co_spawn(otherIo, awaitAnswer(first, there), asio::detached);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!there && std::chrono::steady_clock::now() < deadline) otherIo.run_one_for(20ms);
  });
  while (!asked) std::this_thread::sleep_for(1ms);
  std::optional<cache::Lookup> awaited, gone, leaving;
  for (auto* lookup : {&awaited, &gone, &leaving}) {
    lookup->emplace(*loop_->cache(), address, webapp::kGbif, kBound);
    EXPECT_EQ((*lookup)->source(), Source::shared);
  }
  std::shared_ptr<const cache::Answer> answered, left;
  asio::cancellation_signal leave;
  asio::co_spawn(io_, awaitAnswer(*awaited, answered), asio::detached);
  asio::co_spawn(io_, awaitAnswer(*leaving, left),
                 asio::bind_cancellation_slot(leave.slot(), [](std::exception_ptr) {}));
  io_.restart();
  io_.poll();  // both wait for the answer
  leave.emit(asio::cancellation_type::terminal);
  other.join();
  ASSERT_TRUE(there);
  EXPECT_EQ(there->outcome, upstream::Outcome::status2xx);
  EXPECT_FALSE(answered) << "answered before its loop ran";
  gone.reset();
  std::string printed;
  ASSERT_TRUE(runUntil([&] { return answered && left; }, &printed));
  EXPECT_EQ(answered, there) << "not the request's answer";
  EXPECT_EQ(awaited->source(), Source::shared);
  EXPECT_EQ(left->error, "Get " + address + ": client closed the connection");
  EXPECT_EQ(left->outcome, upstream::Outcome::cancelled);
  EXPECT_EQ(requests(), 1u);
  const cache::CacheStats stats = cache_->stats();
  EXPECT_EQ(stats.of(Source::miss), 1u);
  EXPECT_EQ(stats.of(Source::shared), 3u) << "each lookup counted once";
}

}  // namespace

namespace {

// Answers past their TTL standing in for failed requests: a TTL of 60 s and stale-if-error at
// 300 s, on a clock the test moves. The mock answers a "then" fault's target once as usual,
// then as the fault says (fault-then-500); each request has 500 ms for its whole answer.
class StaleAnswersTest : public AnswerCacheTest {
 protected:
  StaleAnswersTest()
      : AnswerCacheTest(0ms, {.tls = std::make_shared<const upstream::TlsContext>(
                                  mock::defaultCertDir() + "/ca.pem"),
                              .requestTimeout = 500ms}) {
    freshCache();
  }

  void freshCache(std::size_t bytes = 1 << 20, std::size_t shards = 0) {
    useCache({.ttl = 60s,
              .staleIfError = 300s,
              .bytes = bytes,
              .shards = shards,
              .clock = movedClock()});
  }
};

TEST_F(StaleAnswersTest, AKeptAnswerStandsInOnlyForAFailureWithinItsTime) {
  struct Case {
    const char* fault;           // in the country code's place
    std::chrono::seconds after;  // since the answer was kept
    bool standsIn;
  };
  const Case cases[] = {
      {"then-500", 61s, true},
      {"then-status-503", 61s, true},
      {"then-reset", 61s, true},
      {"then-truncate", 61s, true},
      {"then-gzip-cut", 61s, true},  // a gzip stream that does not end
      {"then-hang", 61s, true},      // past the time limit
      {"then-500", 359s, true},
      {"then-500", 361s, false},  // past stale-if-error
      {"cache-stale-if-error-5-then-500", 64s, true},
      {"cache-stale-if-error-5-then-500", 66s, false},
      {"cache-must-revalidate-then-500", 61s, false},
      {"cache-proxy-revalidate-then-500", 61s, false},
      {"then-status-404", 61s, false},   // an answer, not a failure
      {"then-redirect-10", 61s, false},  // the service's own limit, not the upstream's failure
      {"then-nolocation-307", 61s, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string target =
        "rest/v2/alpha/fault-" + std::string(c.fault) + "?case=" + std::to_string(n++);
    SCOPED_TRACE(target);
    freshCache();
    std::string firstPrinted, secondPrinted;
    const Country first = lookup(target, &firstPrinted);
    ASSERT_EQ(first.record, kNorway);
    advance(c.after);
    const cache::CacheStats before = cache_->stats();
    const std::uint64_t sent = requests();
    const Country second = lookup(target, &secondPrinted);
    EXPECT_GT(requests(), sent) << "no request was sent";
    const cache::CacheStats after = cache_->stats();
    if (c.standsIn) {
      // As a hit: the same record, the same actions shown, the same prints (none of the
      // failure's).
      EXPECT_EQ(second.record, first.record);
      EXPECT_EQ(second.shown, first.shown);
      EXPECT_EQ(secondPrinted, firstPrinted);
      EXPECT_EQ(after.of(Source::stale), before.of(Source::stale) + 1);
      EXPECT_EQ(after.of(Source::miss), before.of(Source::miss));
    } else {
      EXPECT_NE(second.shown + secondPrinted, first.shown + firstPrinted);
      EXPECT_EQ(after.of(Source::stale), before.of(Source::stale));
      EXPECT_EQ(after.of(Source::miss), before.of(Source::miss) + 1);
    }
  }
}

TEST_F(StaleAnswersTest, KeptAnswersStandInWhileTheUpstreamIsDown) {
  for (const char* code : {"NO", "SE", "DK"}) lookup(std::string("rest/v2/alpha/") + code);
  const cache::CacheStats before = cache_->stats();
  upstream_.stop();  // connections refused from now on
  advance(61s);
  std::optional<Country> norway[3], sweden, denmark, finland;
  for (auto& s : norway) start("rest/v2/alpha/NO", s);  // one request for the three
  start("rest/v2/alpha/SE", sweden);
  start("rest/v2/alpha/DK", denmark);
  start("rest/v2/alpha/FI", finland);  // never kept
  std::string printed;
  ASSERT_TRUE(
      runUntil([&] { return norway[0] && norway[1] && norway[2] && sweden && denmark && finland; },
               &printed));
  for (auto& s : norway) {
    EXPECT_EQ(s->record, kNorway);
    EXPECT_EQ(s->shown, "response HTTP/1.1 200 OK\nread\n");
  }
  EXPECT_EQ(sweden->record.CountryCode, "SE");
  EXPECT_EQ(denmark->record.CountryCode, "DK");
  EXPECT_EQ(finland->record, webapp::CntrInfo{});
  // Only the lookup that had nothing kept prints its failure.
  EXPECT_TRUE(printed.starts_with("Error:we have a problem Get " + upstream_.httpBase() +
                                  "rest/v2/alpha/FI: "))
      << printed;
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
  // Each lookup is counted once, by how it was answered.
  const cache::CacheStats after = cache_->stats();
  EXPECT_EQ(after.of(Source::stale) - before.of(Source::stale), 5u);
  EXPECT_EQ(after.of(Source::miss) - before.of(Source::miss), 1u);
  EXPECT_EQ(after.of(Source::shared) - before.of(Source::shared), 0u);
  EXPECT_EQ(after.entries, 3u) << "the kept answers stay";
}

TEST_F(StaleAnswersTest, AKeptAnswerStandsInForATlsFailure) {
  auto secure = std::make_unique<mock::MockUpstream>();
  const unsigned short port = secure->httpsPort();
  const std::string address = secure->httpsBase() + "rest/v2/alpha/NO";
  std::string firstPrinted, secondPrinted;
  const Country first = lookup(address, &firstPrinted);
  ASSERT_EQ(first.record, kNorway);
  secure.reset();
  // Plain HTTP where TLS was: the handshake fails.
  mock::MockUpstream plain(mock::MockOptions{.httpPort = port, .certDir = ""});
  advance(61s);
  const Country second = lookup(address, &secondPrinted);
  EXPECT_GT(plain.counters().plainConnections, 0u) << "the handshake was not tried";
  EXPECT_EQ(second.record, first.record);
  EXPECT_EQ(second.shown, first.shown);
  EXPECT_EQ(secondPrinted, firstPrinted);
  EXPECT_EQ(cache_->stats().of(Source::stale), 1u);
}

// Which failures a kept answer stands in for: the upstream's, not the service's own limits nor
// a lookup given up.
TEST(StaleAnswers, StandInForTheUpstreamsFailuresOnly) {
  using upstream::Outcome;
  const std::pair<Outcome, bool> cases[] = {
      {Outcome::status1xx, false}, {Outcome::status2xx, false},     {Outcome::status3xx, false},
      {Outcome::status4xx, false}, {Outcome::status5xx, true},      {Outcome::connect, true},
      {Outcome::tls, true},        {Outcome::redirectLimit, false}, {Outcome::read, true},
      {Outcome::cancelled, false}, {Outcome::timeout, true},        {Outcome::other, false},
  };
  static_assert(std::size(cases) == upstream::kOutcomeNames.size());
  for (const auto& [outcome, standsIn] : cases) {
    EXPECT_EQ(cache::mayStandIn(outcome), standsIn)
        << upstream::kOutcomeNames[static_cast<std::size_t>(outcome)];
  }
}

// Answers past their TTL go first when room is needed, before fresh ones used less recently.
TEST_F(StaleAnswersTest, AnswersPastTheirTtlGoFirstForRoom) {
  using Collection = webapp::CollectionFromReq;
  auto search = [](const char* country) {
    return std::string("v1/occurrence/search?limit=4&country=") + country;
  };
  freshCache(1 << 20, 1);
  lookup<Collection>(search("NO"));
  const std::size_t one = cache_->stats().bytes;
  freshCache(one * 7 / 2, 1);  // three and a half of them
  // Least recently used first: SE, DK, then an answer that is fresh for only 5 s.
  for (const char* country : {"SE", "DK", "fault-cache-max-age-5"}) {
    lookup<Collection>(search(country));
  }
  advance(10s);
  lookup<Collection>(search("DE"));
  EXPECT_EQ(cache_->stats().evictions, 1u);
  EXPECT_LE(cache_->stats().bytes, one * 7 / 2);
  const std::uint64_t before = requests();
  for (const char* country : {"SE", "DK", "DE"}) lookup<Collection>(search(country));
  EXPECT_EQ(requests(), before) << "SE, DK and DE are kept";
  upstream_.stop();
  std::string printed;
  lookup<Collection>(search("fault-cache-max-age-5"), &printed);
  EXPECT_NE(printed.find("Error:we have a problem"), std::string::npos)
      << "the answer past its TTL was dropped, so nothing stood in: " << printed;
}

// Answers refreshed ahead of their end: a TTL of 60 s, refresh ahead at 10 s, on a clock the
// test moves; each request has 500 ms for its whole answer.
class RefreshAheadTest : public AnswerCacheTest {
 protected:
  RefreshAheadTest() : AnswerCacheTest(0ms, {.requestTimeout = 500ms}) { freshCache(); }

  void freshCache() {
    useCache({.ttl = 60s, .refreshAhead = 10s, .bytes = 1 << 20, .clock = movedClock()});
  }

  // Asks for `target` until its answer is no longer `old` (at most 5 s): a refresh has landed.
  Country untilRefreshed(const std::string& target, const Country& old) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    Country now = lookup(target);
    while (now.shown == old.shown && std::chrono::steady_clock::now() < deadline) {
      io_.run_for(5ms);
      now = lookup(target);
    }
    return now;
  }
};

TEST_F(RefreshAheadTest, ARefreshedAnswerReplacesTheKeptOne) {
  // Refreshed, the mock's answer has control characters in its reason phrase and name.
  const std::string target = "rest/v2/alpha/fault-then-controls";
  const Country first = lookup(target);
  advance(55s);
  const Country hit = lookup(target);  // answered at once, and the refresh sent
  EXPECT_EQ(hit.shown, first.shown);
  EXPECT_EQ(cache_->stats().refreshes, 1u);
  const Country refreshed = untilRefreshed(target, first);
  EXPECT_NE(refreshed.shown, first.shown);
  EXPECT_EQ(refreshed.record.Name, "Nor\nway\x1b[2J\u0085");
  EXPECT_EQ(requests(), 2u);
  EXPECT_EQ(cache_->stats().refreshes, 1u) << "refreshed once";
  // Kept for its own TTL from when it came: past the first answer's end, still a hit.
  advance(45s);
  EXPECT_EQ(lookup(target).shown, refreshed.shown);
  EXPECT_EQ(requests(), 2u);
  EXPECT_EQ(cache_->stats().of(Source::miss), 1u);
}

TEST_F(RefreshAheadTest, ARefreshThatFailsLeavesTheKeptAnswer) {
  const std::string target = "rest/v2/alpha/fault-then-hang";
  const Country first = lookup(target);
  advance(55s);
  const auto asked = std::chrono::steady_clock::now();
  const Country hit = lookup(target);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 400ms) << "the hit waited for the refresh";
  EXPECT_EQ(hit.record, kNorway);
  EXPECT_EQ(lookup(target).record, kNorway);
  EXPECT_EQ(cache_->stats().refreshes, 1u) << "one refresh for the two hits";
  // The refresh runs out of time, and its connection is dropped.
  ASSERT_TRUE(runUntil([&] { return upstream_.counters().open == 0; }));
  advance(3s);
  std::string printed;
  const Country kept = lookup(target, &printed);
  EXPECT_EQ(kept.shown, first.shown);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(requests(), 2u);
  EXPECT_EQ(cache_->stats().refreshes, 1u) << "an answer is refreshed once";
  // Past its end it is gone: without stale-if-error, the failure is passed on.
  advance(3s);
  const Country after = lookup(target, &printed);
  EXPECT_EQ(after.record, webapp::CntrInfo{});
  EXPECT_NE(printed.find("no complete answer within"), std::string::npos) << printed;
}

TEST_F(RefreshAheadTest, ALookupPastTheEndWaitsForTheRefreshInFlight) {
  const std::string target = "rest/v2/alpha/fault-then-delay-300";
  lookup(target);
  advance(55s);
  lookup(target);
  advance(6s);  // the kept answer's end, while the refresh waits for its answer
  const Country joined = lookup(target);
  EXPECT_EQ(joined.record, kNorway);
  EXPECT_EQ(requests(), 2u);
  const cache::CacheStats stats = cache_->stats();
  EXPECT_EQ(stats.of(Source::shared), 1u);
  EXPECT_EQ(stats.of(Source::miss), 1u);
  EXPECT_EQ(stats.refreshes, 1u);
}

TEST_F(RefreshAheadTest, TheAnswersCacheControlDecidesWhetherAndWhen) {
  struct Case {
    const char* fault;  // before "-then-controls", in the country code's place
    std::chrono::seconds at;
    bool refreshed;
  };
  const Case cases[] = {
      {"none", 49s, false},
      {"none", 51s, true},
      {"cache-must-revalidate", 55s, false},
      {"cache-stale-while-revalidate-3", 55s, false},
      {"cache-stale-while-revalidate-3", 58s, true},
      {"cache-max-age-12", 5s, false},  // refreshed in the last half of its life at most
      {"cache-max-age-12", 7s, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string target = "rest/v2/alpha/fault-" + std::string(c.fault) +
                               "-then-controls?case=" + std::to_string(n++);
    SCOPED_TRACE(target);
    freshCache();
    const Country first = lookup(target);
    advance(c.at);
    const std::uint64_t sent = requests();
    EXPECT_EQ(lookup(target).shown, first.shown);
    EXPECT_EQ(cache_->stats().refreshes, c.refreshed ? 1u : 0u);
    if (c.refreshed) {
      EXPECT_NE(untilRefreshed(target, first).shown, first.shown);
      EXPECT_EQ(requests(), sent + 1);
    } else {
      io_.run_for(20ms);
      EXPECT_EQ(requests(), sent);
    }
  }
}

}  // namespace
