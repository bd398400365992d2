// What operators rely on: a clean stop on SIGTERM or SIGINT, the time limits on client
// connections, and the metrics listener.
#include <atomic>
#include <csignal>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/harness/eventually.hpp"
#include "tests/harness/raw_client.hpp"
#include "tests/harness/service_process.hpp"
#include "tests/support/mock_upstream.hpp"

namespace {

using namespace std::chrono_literals;

// The blank line ends the header block, and HTTP/1.1 without a Connection field keeps the
// connection open after the answer.
std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

class Operations : public ::testing::Test {
 protected:
  // Against `upstream`, the fixture's own mock unless a test brings one.
  void start(std::vector<std::string> env = {}, const mock::MockUpstream* upstream = nullptr) {
    if (upstream == nullptr) upstream = &mock_;
    env.push_back("CONSERVATION_GBIF_URL=" + upstream->httpBase());
    env.push_back("CONSERVATION_RESTCOUNTRIES_URL=" + upstream->httpsBase());
    env.push_back("CONSERVATION_CA_BUNDLE=" + mock::defaultCertDir() + "/ca.pem");
    port_ = harness::freePort();
    service_ = std::make_unique<harness::ServiceProcess>(
        CONSERVATION_BINARY, harness::SpawnOptions{.env = env, .port = port_});
    service_->requireListening(port_);
  }

  // Sends a request whose report waits on the mock, and returns once the mock has it: the
  // report is then in progress.
  void sendReport(harness::RawClient& client, const std::string& target,
                  const mock::MockUpstream* upstream = nullptr) {
    if (upstream == nullptr) upstream = &mock_;
    const std::uint64_t before = upstream->counters().requests;
    client.send(get(target));
    ASSERT_TRUE(harness::eventually([&] { return upstream->counters().requests > before; }))
        << target;
  }

  mock::MockUpstream mock_;
  std::unique_ptr<harness::ServiceProcess> service_;
  unsigned short port_ = 0;
};

TEST_F(Operations, StopSignalsEndAnIdleServiceAtOnce) {
  for (int signal : {SIGTERM, SIGINT}) {
    start();
    harness::RawClient idle(port_);  // a keep-alive connection between requests
    idle.send(get("/first"));
    // Reading the whole answer first makes sure the signal meets a connection that is open but has
    // no request on it.
    ASSERT_TRUE(idle.readResponse());
    const auto sent = std::chrono::steady_clock::now();
    service_->signal(signal);
    EXPECT_EQ(service_->waitExit(2s), 0) << signal;
    // Tighter than the 2 s allowed for the exit, so a stop that waits for the idle client to leave
    // fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
    EXPECT_TRUE(idle.peerClosed());
    EXPECT_FALSE(harness::canConnect(port_));
    EXPECT_EQ(service_->standardOutput(), "");
    EXPECT_EQ(service_->standardError(), "");
  }
}

TEST_F(Operations, APartialRequestDoesNotHoldTheStop) {
  start();
  harness::RawClient partial(port_);
  partial.send("GET / HTTP/1.1\r\nHost: x\r\n");  // the header block never ends
  harness::RawClient idle(port_);
  idle.send(get("/first"));
  ASSERT_TRUE(idle.readResponse());
  // The partial request has been read before the stop begins.
  std::this_thread::sleep_for(100ms);
  const auto sent = std::chrono::steady_clock::now();
  service_->signal(SIGTERM);
  EXPECT_EQ(service_->waitExit(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
  EXPECT_TRUE(partial.peerClosed());
  EXPECT_EQ(partial.readUntilClose(), "");  // nothing of it was accepted: no answer
  EXPECT_EQ(service_->standardError(), "");
}

// An answer in progress when the stop begins goes out whole and says that the connection closes
// after it: a short one, and a long one that goes out in chunks as it is written.
TEST_F(Operations, RequestsInProgressFinishBeforeTheStop) {
  mock::MockOptions slowly;
  slowly.delay = 300ms;  // before each answer
  mock::MockUpstream slow(slowly);
  struct Case {
    std::string target;
    const mock::MockUpstream* upstream;
    std::string expected;  // in the body
    bool streamed;
  };
  for (const Case& c : {Case{"/conservation/v1/species/fault-delay-300", &mock_,
                             R"("canonicalName":"Passer domesticus")", false},
                        // 4000 occurrences: 120 KB of report.
                        Case{"/conservation/v1/country/fault-flood-4000&limit=3", &slow,
                             R"([{"species":"","speciesKey":0},)", true}}) {
    start({}, c.upstream);
    harness::RawClient busy(port_);
    sendReport(busy, c.target, c.upstream);
    service_->signal(SIGTERM);
    auto answer = busy.readResponse();
    ASSERT_TRUE(answer) << c.target;
    EXPECT_NE(answer->body.find(c.expected), std::string::npos) << c.target;
    EXPECT_EQ(answer->field("Connection"), "close") << c.target;  // the stop ends the keep-alive
    if (c.streamed) {
      EXPECT_EQ(answer->field("Transfer-Encoding"), "chunked");
      EXPECT_GT(answer->body.size(), 64u * 1024) << "long enough to go out while written";
      EXPECT_TRUE(answer->body.ends_with("}]}\n")) << "whole";
    }
    EXPECT_TRUE(busy.peerClosed());
    EXPECT_EQ(service_->waitExit(5s), 0) << c.target;
    EXPECT_EQ(service_->standardError(), "");
  }
}

// Clients that connect and ask in a burst while the stop begins, many still in the listen
// backlog or accepted and not yet read: each whose request was out before the signal is
// answered. Those that come later are answered or refused.
TEST_F(Operations, ConnectionsMadeAsTheStopBeginsAreServed) {
  start({"CONSERVATION_EVENT_LOOPS=1"});  // one loop accepts and serves: a backlog builds up
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  using Clock = std::chrono::steady_clock;
  struct Outcome {
    Clock::time_point sent = Clock::time_point::max();  // when the request was out whole
    bool answered = false;
    std::string failure;
  };
  std::vector<Outcome> outcomes(kThreads * kEach);
  std::atomic<int> sent{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each connects and asks, and reads its answer only once all of this thread's have asked.
      std::vector<std::unique_ptr<harness::RawClient>> clients;
      for (int i = 0; i < kEach; ++i) {
        clients.push_back(std::make_unique<harness::RawClient>(port_, 5s));
        harness::RawClient& client = *clients.back();
        if (client.connected()) client.send(get("/burst-" + std::to_string(t * kEach + i)));
        if (client.connected() && client.failure().empty()) {
          outcomes[t * kEach + i].sent = Clock::now();
          ++sent;
        }
      }
      for (int i = 0; i < kEach; ++i) {
        Outcome& o = outcomes[t * kEach + i];
        harness::RawClient& client = *clients[i];
        auto r = client.connected() ? client.readResponse() : std::nullopt;
        o.answered = r && r->body == "Hello, \"/burst-" + std::to_string(t * kEach + i) + "\"";
        o.failure = client.failure();
      }
    });
  }
  ASSERT_TRUE(harness::eventually([&] { return sent >= kThreads * kEach / 4; }, 20s));
  const Clock::time_point signalled = Clock::now();
  service_->signal(SIGTERM);
  for (std::thread& t : threads) t.join();
  std::map<std::string, int> counts;
  int before = 0;
  for (const Outcome& o : outcomes) {
    ++counts[o.answered ? "answered" : o.failure];
    if (o.sent >= signalled) continue;
    ++before;
    EXPECT_TRUE(o.answered) << "sent before the signal, then: " << o.failure;
  }
  for (const auto& [what, n] : counts) std::cout << n << " " << what << "\n";
  std::cout << before << " of them sent before the signal\n";
  EXPECT_EQ(service_->waitExit(5s), 0);
  EXPECT_EQ(service_->standardError(), "");
}

TEST_F(Operations, TheGracePeriodOrASecondSignalEndsTheWait) {
  struct Case {
    std::string grace;
    bool secondSignal;
    std::string line;  // on standard error
  };
  for (const Case& c : {Case{"1", false, "shutdown: the grace period is over"},
                        Case{"0", false, "shutdown: the grace period is over"},
                        Case{"30", true, "shutdown: stopped by a second signal"}}) {
    start({"CONSERVATION_SHUTDOWN_GRACE_SECONDS=" + c.grace});
    harness::RawClient stuck(port_);
    sendReport(stuck, "/conservation/v1/species/fault-hang");
    const auto sent = std::chrono::steady_clock::now();
    service_->signal(SIGTERM);
    if (c.secondSignal) {
      EXPECT_FALSE(service_->waitExit(200ms)) << "the first signal waits for the request";
      service_->signal(SIGINT);
    }
    EXPECT_EQ(service_->waitExit(5s), 1) << c.line;
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s) << c.line;
    EXPECT_TRUE(
        std::regex_match(service_->standardError(),
                         std::regex("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} " + c.line + "\n")))
        << service_->standardError();
  }
}

// With no grace at all, a stop that cuts nothing short is still a clean one: idle connections
// and an answer already out do not make it fail.
TEST_F(Operations, AStopWithNoGraceExitsZeroWhenNothingIsInProgress) {
  for (int run = 0; run < 5; ++run) {
    start({"CONSERVATION_SHUTDOWN_GRACE_SECONDS=0"});
    harness::RawClient idle(port_);
    idle.send(get("/idle"));
    ASSERT_TRUE(idle.readResponse());
    harness::RawClient closing(port_);  // its answer is out, the service closes its side
    closing.send("GET /closing HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(closing.readResponse());
    service_->signal(SIGTERM);
    EXPECT_EQ(service_->waitExit(3s), 0) << "run " << run << ": " << service_->standardError();
    EXPECT_EQ(service_->standardError(), "");
  }
}

using Clock = std::chrono::steady_clock;

// The samples of a page: "name{labels}" to value.
std::map<std::string, double> samples(const std::string& page) {
  std::map<std::string, double> found;
  // Group 1 is the name with its labels, which becomes the key, and group 3 is the value. Comment
  // lines start with # and do not match, so they are skipped.
  std::regex line("^([a-z_]+(\\{[^}]*\\})?) ([-+0-9.eE]+|\\+Inf)$");
  std::size_t at = 0;
  while (at < page.size()) {
    std::size_t end = page.find('\n', at);
    std::string text = page.substr(at, end - at);
    at = end + 1;
    std::smatch m;
    if (std::regex_match(text, m, line)) found[m[1]] = std::stod(m[3]);
  }
  return found;
}

double secondsSince(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

// Waits for the service to end the connection: with its 408 first when `timedOutAnswer`, else
// without a byte. The seconds from `from` to the close, or -1 when it did not come as it should.
double closeAfter(harness::RawClient& client, Clock::time_point from, bool timedOutAnswer) {
  if (timedOutAnswer) {
    auto r = client.readResponse();
    if (!r || r->statusLine != "HTTP/1.1 408 Request Timeout" ||
        r->field("Connection") != "close") {
      return -1;
    }
  }
  if (!client.peerClosed(10s)) return -1;
  const double seconds = secondsSince(from);
  const std::optional<std::string> rest = client.readUntilClose();
  return rest && rest->empty() ? seconds : -1;
}

// Each limit fires in its phase, and no earlier; a connection that keeps within its limits is
// served. The scenarios run side by side, each on its own connection.
TEST_F(Operations, EachTimeLimitEndsAConnectionThatKeepsTheServiceWaiting) {
  const unsigned short metricsPort = harness::freePort();
  start({"CONSERVATION_HEADER_TIMEOUT_SECONDS=2", "CONSERVATION_KEEPALIVE_TIMEOUT_SECONDS=3",
         "CONSERVATION_BODY_TIMEOUT_SECONDS=1", "CONSERVATION_SEND_TIMEOUT_SECONDS=1",
         "CONSERVATION_METRICS_ADDR=127.0.0.1:" + std::to_string(metricsPort)});
  ASSERT_TRUE(service_->waitListening(metricsPort));
  const std::string partialHeader = "GET /partial HTTP/1.1\r\nHost: x\r\n";
  struct Scenario {
    std::string name;
    std::function<double()> run;  // the seconds until the close, or 0 when served as it should
    double least, most;           // when the close must come
  };
  const Scenario scenarios[] = {
      {"nothing sent",
       [&] {
         harness::RawClient client(port_);
         return closeAfter(client, Clock::now(), false);
       },
       2, 3.5},
      {"nothing sent to the metrics listener",
       [&] {
         harness::RawClient client(metricsPort);
         return closeAfter(client, Clock::now(), false);
       },
       2, 3.5},
      {"half a header block",
       [&] {
         harness::RawClient client(port_);
         client.send(partialHeader);
         return closeAfter(client, Clock::now(), true);
       },
       2, 3.5},
      {"the first request's time runs from the connection's start",
       [&] {
         harness::RawClient client(port_);
         const auto connected = Clock::now();
         std::this_thread::sleep_for(1500ms);
         client.send(partialHeader);
         return closeAfter(client, connected, true);
       },
       2, 3.2},
      {"an idle keep-alive connection",
       [&] {
         harness::RawClient client(port_);
         client.send(get("/one"));
         if (!client.readResponse()) return -1.0;
         return closeAfter(client, Clock::now(), false);
       },
       3, 4.5},
      {"a later request's time runs from its first byte",
       [&] {
         harness::RawClient client(port_);
         client.send(get("/one"));
         if (!client.readResponse()) return -1.0;
         std::this_thread::sleep_for(2s);  // within the keep-alive limit: served
         client.send(get("/two"));
         auto two = client.readResponse();
         if (!two || two->body != "Hello, \"/two\"") return -1.0;
         std::this_thread::sleep_for(1500ms);
         client.send(partialHeader);
         return closeAfter(client, Clock::now(), true);
       },
       2, 3.2},
      {"half a body",
       [&] {
         harness::RawClient client(port_);
         client.send("POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
         return closeAfter(client, Clock::now(), true);
       },
       1, 2.5},
      {"a header block and a body that keep within their limits",
       [&] {
         harness::RawClient client(port_);
         for (std::string piece : {"POST /slow HTTP/1.1\r\n", "Host: x\r\n",
                                   "Content-Length: 4\r\n\r\n", "a", "b", "c", "d"}) {
           client.send(piece);
           std::this_thread::sleep_for(600ms);  // 4.2 s in all
         }
         auto r = client.readResponse();
         return r && r->body == "Hello, \"/slow\"" ? 0.0 : -1.0;
       },
       0, 0},
  };
  std::vector<double> closes(std::size(scenarios));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < std::size(scenarios); ++i) {
    threads.emplace_back([&, i] { closes[i] = scenarios[i].run(); });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < std::size(scenarios); ++i) {
    EXPECT_GE(closes[i], scenarios[i].least) << scenarios[i].name;
    EXPECT_LE(closes[i], scenarios[i].most) << scenarios[i].name;
    std::cout << "closed after " << closes[i] << " s: " << scenarios[i].name << "\n";
  }
  // The 408s are counted as 408: three header blocks and one body that did not come in time.
  harness::RawClient scraper(metricsPort);
  scraper.send(get("/metrics"));
  auto page = scraper.readResponse();
  ASSERT_TRUE(page);
  std::map<std::string, double> s = samples(page->body);
  EXPECT_EQ(s[R"(conservation_http_requests_total{route="none",method="GET",status="408"})"], 3);
  EXPECT_EQ(s[R"(conservation_http_requests_total{route="none",method="POST",status="408"})"], 1);
  EXPECT_EQ(
      s.count(R"(conservation_http_requests_total{route="none",method="GET",status="other"})"), 0u);
  EXPECT_EQ(service_->standardError(), "");
}

// An answer the client does not take: once no write has made progress for the send limit, the
// connection is closed, and the rest of the report is dropped. A slow reader is served whole.
TEST_F(Operations, TheSendLimitEndsAnAnswerTheClientDoesNotTake) {
  start({"CONSERVATION_SEND_TIMEOUT_SECONDS=1"});
  const int smallWindow = 16 * 1024;
  {  // 12 MB of report, far more than the socket buffers hold.
    harness::RawClient stalled(port_, 10s, "127.0.0.1", smallWindow);
    // The pipelined bytes the service cannot take in make its close a reset, which this client
    // sees without reading.
    std::string pipelined = "GET /next HTTP/1.1\r\nX-Pad: ";
    pipelined.append(100 * 1024, 'p');
    const auto sent = Clock::now();
    stalled.send(get("/conservation/v1/country/fault-flood-400000&limit=3") + pipelined);
    ASSERT_TRUE(stalled.peerGoneUnread());
    const double seconds = secondsSince(sent);
    EXPECT_GE(seconds, 1);
    EXPECT_LE(seconds, 5);
    std::cout << "closed after " << seconds << " s: an answer the client does not take\n";
  }
  {  // 120 KB read in small gulps half a second apart: many waits, none as long as the limit.
    harness::RawClient slow(port_, 10s, "127.0.0.1", smallWindow);
    slow.pauseBeforeReads(500ms);
    slow.send(get("/conservation/v1/country/fault-flood-4000&limit=3"));
    auto r = slow.readResponse();
    ASSERT_TRUE(r);
    EXPECT_GT(r->body.size(), 120'000u);
    EXPECT_TRUE(r->body.ends_with(R"("speciesKey":0}]})"
                                  "\n"));
    EXPECT_GE(slow.reads(), 3u);
  }
  // The service is unharmed.
  harness::RawClient after(port_);
  after.send(get("/after"));
  auto r = after.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "Hello, \"/after\"");
}

TEST_F(Operations, MetricsAreOffUnlessAsked) {
  start();
  harness::RawClient client(port_);
  client.send(get("/metrics"));
  auto r = client.readResponse();
  ASSERT_TRUE(r);
  // Without the setting, the path is an ordinary one on the service's port and gets the greeting.
  EXPECT_EQ(r->body, "Hello, \"/metrics\"");
}

TEST_F(Operations, TheMetricsListenerCountsRequestsUpstreamOutcomesAndTheProcess) {
  const unsigned short metricsPort = harness::freePort();
  start({"CONSERVATION_METRICS_ADDR=127.0.0.1:" + std::to_string(metricsPort)});
  ASSERT_TRUE(service_->waitListening(metricsPort));
  for (const char* target : {"/a", "/b", "/conservation/v1/species/5231190",
                             "/conservation/v1/species/fault-reset", "/conservation/v1/diag"}) {
    harness::RawClient client(port_);
    client.send(get(target));
    ASSERT_TRUE(client.readResponse()) << target;
  }
  {  // A client that leaves while its lookup waits.
    harness::RawClient leaving(port_);
    sendReport(leaving, "/conservation/v1/species/fault-hang");
  }

  harness::RawClient scraper(metricsPort);
  std::optional<harness::RawResponse> page;
  std::map<std::string, double> s;
  const std::string left =
      R"(conservation_http_requests_total{route="species",method="GET",status="499"})";
  // Until the request whose client left has been answered, its connection closed and its
  // prints written.
  ASSERT_TRUE(harness::eventually([&] {
    scraper.send(get("/metrics"));
    page = scraper.readResponse();
    if (page) s = samples(page->body);
    return !page || (s[left] == 1 && s["conservation_http_connections"] == 0 &&
                     s["conservation_log_prints_waiting"] == 0);
  }));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->field("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(s[R"(conservation_http_requests_total{route="greeting",method="GET",status="200"})"],
            2);
  EXPECT_EQ(s[R"(conservation_http_requests_total{route="species",method="GET",status="200"})"], 2);
  EXPECT_EQ(s[left], 1);
  EXPECT_EQ(s[R"(conservation_http_requests_total{route="none",method="GET",status="301"})"], 1);
  EXPECT_EQ(s[R"(conservation_http_request_duration_seconds_count{route="species"})"], 3);
  EXPECT_EQ(s[R"(conservation_upstream_requests_total{service="gbif",outcome="2xx"})"], 2);
  EXPECT_EQ(s[R"(conservation_upstream_requests_total{service="gbif",outcome="read"})"], 2);
  EXPECT_EQ(s[R"(conservation_upstream_requests_total{service="gbif",outcome="cancelled"})"], 2);
  EXPECT_GE(s[R"(conservation_upstream_connections_opened_total{service="gbif"})"], 1);
  EXPECT_EQ(s[R"(conservation_upstream_request_duration_seconds_count{service="gbif"})"], 6);
  EXPECT_EQ(s["conservation_http_requests_in_progress"], 0);
  EXPECT_EQ(s["conservation_http_connections"], 0);  // the scraper's own is not counted
  EXPECT_GT(s["conservation_http_connections_max"], 100);
  EXPECT_LT(s["conservation_http_connections_max"], s["process_max_fds"]);
  EXPECT_EQ(s["conservation_http_connections_accepted_total"], 1 + 6);  // with the start-up probe
  EXPECT_EQ(s["conservation_log_prints_waiting"], 0);
  EXPECT_GT(s["process_resident_memory_bytes"], 1e6);
  EXPECT_GT(s["process_open_fds"], 3);
  EXPECT_GT(s["process_max_fds"], s["process_open_fds"]);
  EXPECT_GT(s["process_start_time_seconds"], 1.7e9);
  EXPECT_GT(s["process_cpu_seconds_total"], 0);

  // HEAD gets the page's fields and no body: the next answer on the connection follows them.
  scraper.send("HEAD /metrics HTTP/1.1\r\nHost: t\r\n\r\n");
  auto head = scraper.readResponse(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->field("Content-Type"), page->field("Content-Type"));
  EXPECT_EQ(service_->standardError(), "");
  for (const std::string& request : {get("/"), get("/metrics/"), get("/other"),
                                     std::string("POST /metrics HTTP/1.1\r\nHost: t\r\n\r\n")}) {
    scraper.send(request);
    auto other = scraper.readResponse();
    ASSERT_TRUE(other) << request;
    EXPECT_EQ(other->status, 404) << request;
  }
}

// Whether this machine has an IPv6 loopback address to listen on.
bool hasIpv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

TEST_F(Operations, TheMetricsListenerTakesABracketedIpv6Address) {
  if (!hasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  const unsigned short metricsPort = harness::freePort();
  start({"CONSERVATION_METRICS_ADDR=[::1]:" + std::to_string(metricsPort)});
  ASSERT_TRUE(service_->waitListening(metricsPort)) << service_->standardError();
  harness::RawClient scraper(metricsPort, 10s, "::1");
  scraper.send(get("/metrics"));
  auto page = scraper.readResponse();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_FALSE(harness::RawClient(metricsPort, 10s, "127.0.0.1").connected()) << "only on ::1";
}

// The metrics listener takes a few connections, apart from the clients' cap. At its cap a new
// connection has the one that has waited longest for a request closed, so that a peer holding
// idle connections (and opening another as soon as one closes) cannot keep a scrape waiting.
TEST_F(Operations, AScrapeIsServedAtTheMetricsCapWhileConnectionsWaitIdle) {
  const unsigned short metricsPort = harness::freePort();
  start({"CONSERVATION_METRICS_ADDR=127.0.0.1:" + std::to_string(metricsPort)});
  ASSERT_TRUE(service_->waitListening(metricsPort));
  std::deque<std::unique_ptr<harness::RawClient>> idle;
  auto openIdle = [&] {
    idle.push_back(std::make_unique<harness::RawClient>(metricsPort));
    // Taken before the next one comes, so that the order of their waits is known; all within
    // the listener's own 5 s limits.
    std::this_thread::sleep_for(20ms);
  };
  for (int i = 0; i < 8; ++i) openIdle();
  for (int i = 0; i < 8; ++i) {  // the other half idle after a scrape of their own
    openIdle();
    idle.back()->send(get("/metrics"));
    ASSERT_TRUE(idle.back()->readResponse()) << i;
  }
  for (int round = 0; round < 3; ++round) {
    harness::RawClient scraper(metricsPort, 2s);
    scraper.send(get("/metrics"));
    auto page = scraper.readResponse();
    ASSERT_TRUE(page) << round << ": " << scraper.failure();
    EXPECT_EQ(page->status, 200);
    // The one that waited longest made room, quietly; the others are still open.
    EXPECT_TRUE(idle.front()->peerClosed(2s)) << round;
    EXPECT_EQ(idle.front()->readUntilClose(), "") << round;
    idle.pop_front();
    EXPECT_FALSE(idle.front()->peerClosed(0ms)) << round;
    openIdle();  // the peer comes back at once
  }
  EXPECT_EQ(service_->standardError(), "");
}

// Connections that are all answering (here: each sending a request body) are not closed to make
// room: one more waits in the backlog, with the accept warning, until one of them leaves; client
// connections are not held up meanwhile.
TEST_F(Operations, TheMetricsListenerTakesSixteenConnections) {
  const unsigned short metricsPort = harness::freePort();
  start({"CONSERVATION_METRICS_ADDR=127.0.0.1:" + std::to_string(metricsPort)});
  ASSERT_TRUE(service_->waitListening(metricsPort));
  std::vector<std::unique_ptr<harness::RawClient>> senders;
  for (int i = 0; i < 16; ++i) {
    senders.push_back(std::make_unique<harness::RawClient>(metricsPort));
    senders.back()->send(
        "POST /metrics HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n");
    // Asked for its body: the service reads it now, and has this connection busy with it.
    auto interim = senders.back()->readResponse();
    ASSERT_TRUE(interim) << i;
    ASSERT_EQ(interim->status, 100) << i;
    senders.back()->send("abc");
  }
  harness::RawClient extra(metricsPort, 100ms);
  extra.send(get("/metrics"));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (service_->standardError().empty() && std::chrono::steady_clock::now() < deadline) {
    EXPECT_FALSE(extra.readResponse());
  }
  EXPECT_TRUE(std::regex_search(
      service_->standardError(),
      std::regex("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} http: Accept error: Too many open "
                 "connections \\(at most 16\\); retrying in 5ms\n")))
      << service_->standardError();

  harness::RawClient client(port_);
  client.send(get("/meanwhile"));
  auto greeting = client.readResponse();
  ASSERT_TRUE(greeting);
  EXPECT_EQ(greeting->body, "Hello, \"/meanwhile\"");

  senders.front().reset();
  std::optional<harness::RawResponse> page;
  while (!(page = extra.readResponse()) && std::chrono::steady_clock::now() < deadline) {
  }
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

// The metrics listener waits at most 5 s for a request's header block and between requests,
// whatever the clients' limits (here their defaults, 60 and 75 s).
TEST_F(Operations, TheMetricsListenerWaitsFiveSecondsForARequest) {
  const unsigned short metricsPort = harness::freePort();
  start({"CONSERVATION_METRICS_ADDR=127.0.0.1:" + std::to_string(metricsPort)});
  ASSERT_TRUE(service_->waitListening(metricsPort));
  harness::RawClient quiet(port_);  // sends nothing either
  double closes[3] = {};
  std::thread nothing([&] {
    harness::RawClient client(metricsPort);
    closes[0] = closeAfter(client, Clock::now(), false);
  });
  std::thread half([&] {
    harness::RawClient client(metricsPort);
    const auto connected = Clock::now();
    client.send("GET /metrics HTTP/1.1\r\n");
    closes[1] = closeAfter(client, connected, true);
  });
  std::thread afterAScrape([&] {
    harness::RawClient client(metricsPort);
    client.send(get("/metrics"));
    if (client.readResponse()) closes[2] = closeAfter(client, Clock::now(), false);
  });
  nothing.join();
  half.join();
  afterAScrape.join();
  for (double seconds : closes) {
    EXPECT_GE(seconds, 5);
    EXPECT_LE(seconds, 6.5);
  }
  // The client connection that sent nothing is still open.
  EXPECT_FALSE(quiet.peerClosed(0ms));
}

}  // namespace
