// The access log, as an operator reads it: one JSON line per answered request (and per client
// that left), the service's own records, request ids kept, made and forwarded, a reader that
// stalls, and a file reopened on SIGHUP.
#include <boost/json/src.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "main/settings.hpp"
#include "tests/harness/eventually.hpp"
#include "tests/harness/raw_client.hpp"
#include "tests/harness/service_process.hpp"
#include "tests/support/mock_upstream.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace bj = boost::json;
using Clock = std::chrono::system_clock;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Each line of `text` as a JSON object; a line that is not one fails the test, and so does a
// last line without its line feed unless the text is `stillGrowing` (read while being written).
std::vector<bj::object> parseLines(const std::string& text, bool stillGrowing = false) {
  std::vector<bj::object> lines;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = text.substr(at, end - at);
    boost::system::error_code ec;
    bj::value value = bj::parse(line, ec);
    EXPECT_TRUE(!ec && value.is_object()) << "not a JSON object: " << line;
    if (!ec && value.is_object()) lines.push_back(value.as_object());
  }
  if (!stillGrowing) {
    EXPECT_EQ(at, text.size()) << "a line without its line feed: " << text.substr(at);
  }
  return lines;
}

std::string text(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : "<none>";
}

std::int64_t number(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_int64() ? v->as_int64() : -1;
}

// "2026-12-20T14:58:45.123Z" as a time; nothing when it is not in that form.
std::optional<Clock::time_point> rfc3339Millis(const std::string& stamp) {
  std::smatch m;
  if (!std::regex_match(
          stamp, m, std::regex(R"((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.(\d{3})Z)"))) {
    return std::nullopt;
  }
  std::tm utc{};
  utc.tm_year = std::stoi(m[1]) - 1900;
  utc.tm_mon = std::stoi(m[2]) - 1;
  utc.tm_mday = std::stoi(m[3]);
  utc.tm_hour = std::stoi(m[4]);
  utc.tm_min = std::stoi(m[5]);
  utc.tm_sec = std::stoi(m[6]);
  return Clock::from_time_t(::timegm(&utc)) + std::chrono::milliseconds(std::stoi(m[7]));
}

std::string get(const std::string& target, const std::string& fields = "Host: t\r\n") {
  return "GET " + target + " HTTP/1.1\r\n" + fields + "\r\n";
}

struct Upstream {
  std::string service;
  std::int64_t status;  // -1: none in the line
  std::string failure;  // "<none>": none in the line
};

// What the line of one request must say, and what the client must have been answered.
struct Expected {
  std::string name;
  std::string request;  // the bytes sent
  bool head;
  std::string method, target, protocol;
  int status;
  std::vector<Upstream> upstream;
};

// A request sent as it is, that makes no upstream request.
Expected rawOf(std::string name, std::string request, std::string method, std::string target,
               std::string protocol, int status) {
  const bool head = method == "HEAD";
  return {std::move(name),   std::move(request),  head,   std::move(method),
          std::move(target), std::move(protocol), status, {}};
}

// A GET over HTTP/1.1, as most cases are.
Expected getOf(std::string name, const std::string& target, int status,
               std::vector<Upstream> upstream = {}) {
  return {std::move(name), get(target), false,  "GET",
          target,          "HTTP/1.1",  status, std::move(upstream)};
}

class AccessLog : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_); }
  void TearDown() override {
    service_.reset();
    fs::remove_all(dir_);
  }

  // Starts the service against the mock, with the metrics listener and, unless `env` says
  // otherwise, the access log in logPath().
  void start(std::vector<std::string> env = {}) {
    bool logSet = false;
    bool gbifSet = false;
    for (const std::string& e : env) {
      logSet = logSet || e.starts_with("CONSERVATION_ACCESS_LOG=");
      gbifSet = gbifSet || e.starts_with("CONSERVATION_GBIF_URL=");
    }
    if (!logSet) env.push_back("CONSERVATION_ACCESS_LOG=" + logPath().string());
    if (!gbifSet) env.push_back("CONSERVATION_GBIF_URL=" + mock_.httpBase());
    env.push_back("CONSERVATION_RESTCOUNTRIES_URL=" + mock_.httpsBase());
    env.push_back("CONSERVATION_CA_BUNDLE=" + mock::defaultCertDir() + "/ca.pem");
    port_ = harness::freePort();
    metricsPort_ = harness::freePort();
    env.push_back("CONSERVATION_METRICS_ADDR=127.0.0.1:" + std::to_string(metricsPort_));
    service_ = std::make_unique<harness::ServiceProcess>(
        CONSERVATION_BINARY, harness::SpawnOptions{.env = env, .port = port_});
    service_->requireListening(port_);
    service_->requireListening(metricsPort_);
  }

  fs::path logPath() const { return dir_ / "access.log"; }

  // The line of the request from `clientPort`, once `log()` shows it.
  static std::optional<bj::object> lineFrom(unsigned short clientPort,
                                            const std::function<std::string()>& log) {
    std::optional<bj::object> found;
    harness::eventually([&] {
      for (const bj::object& line : parseLines(log(), true)) {
        if (number(line, "remote_port") == clientPort) found = line;
      }
      return found.has_value();
    });
    return found;
  }
  std::optional<bj::object> lineFrom(unsigned short clientPort) {
    return lineFrom(clientPort, [this] { return readFile(logPath()); });
  }

  // Sends `e.request` on a connection of its own, reads the answer, and checks its line.
  void exchangeAndCheck(const Expected& e);

  // A sample of the metrics page, -1 when it is not there.
  double sample(const std::string& name) {
    harness::RawClient client(metricsPort_);
    client.send(get("/metrics"));
    auto page = client.readResponse();
    if (!page) return -1;
    std::smatch m;
    if (!std::regex_search(page->body, m, std::regex("\n" + name + " ([0-9.e+]+)\n"))) return -1;
    return std::stod(m[1]);
  }

  // A report asked on a connection of its own: its body, and for each of its upstream requests
  // in its access line the cache's mark, the status and the failure ("hit 200 <none>, ").
  struct Report {
    std::string body;
    std::string marks;
  };
  Report upstreamMarks(const std::string& path) {
    harness::RawClient client(port_);
    const unsigned short clientPort = client.localPort();
    client.send(get(path));
    Report report;
    if (auto answer = client.readResponse()) report.body = answer->body;
    std::optional<bj::object> line = lineFrom(clientPort);
    EXPECT_TRUE(line) << path;
    if (!line) return report;
    for (const bj::value& call : line->at("upstream").as_array()) {
      const bj::object& o = call.as_object();
      report.marks += text(o, "cache") + " " + std::to_string(number(o, "status")) + " " +
                      text(o, "failure") + ", ";
    }
    return report;
  }

  // Sends a report whose upstream request hangs, and returns once the mock has it.
  void sendHangingReport(harness::RawClient& client, const std::string& target) {
    const std::uint64_t before = mock_.counters().requests;
    client.send(get(target));
    ASSERT_TRUE(harness::eventually([&] { return mock_.counters().requests > before; }));
  }

  const fs::path dir_ =
      fs::temp_directory_path() / ("access-log-e2e-" + std::to_string(::getpid()));
  mock::MockUpstream mock_;
  std::unique_ptr<harness::ServiceProcess> service_;
  unsigned short port_ = 0;
  unsigned short metricsPort_ = 0;
};

// Checks every member of a request's line against the exchange the test saw.
void checkLine(const bj::object& line, const Expected& e, unsigned short clientPort,
               Clock::time_point before, Clock::time_point after, std::size_t bodyBytes) {
  SCOPED_TRACE(e.name);
  const std::optional<Clock::time_point> time = rfc3339Millis(text(line, "time"));
  ASSERT_TRUE(time) << text(line, "time");
  EXPECT_GE(*time, before - 1ms);
  // The service stamps its line just after the answer's last byte went out, which a loaded
  // machine (the sanitizer suites) may delay past the client's reading of that byte.
  constexpr auto kStampLag = 20ms;
  EXPECT_LE(*time, after + kStampLag);
  EXPECT_EQ(text(line, "remote_addr"), "127.0.0.1");
  EXPECT_EQ(number(line, "remote_port"), clientPort);
  EXPECT_EQ(text(line, "method"), e.method);
  EXPECT_EQ(text(line, "target"), e.target);
  EXPECT_EQ(text(line, "protocol"), e.protocol);
  EXPECT_EQ(number(line, "status"), e.status);
  EXPECT_EQ(number(line, "body_bytes"), static_cast<std::int64_t>(bodyBytes));
  const std::int64_t took = number(line, "duration_us");
  EXPECT_GT(took, 0);
  EXPECT_LE(
      took,
      std::chrono::duration_cast<std::chrono::microseconds>(after - before + kStampLag).count());
  EXPECT_TRUE(std::regex_match(text(line, "request_id"), std::regex("[0-9a-f]{16}")))
      << text(line, "request_id");
  EXPECT_FALSE(line.contains("event"));
  const bj::value* upstream = line.if_contains("upstream");
  ASSERT_TRUE(upstream != nullptr && upstream->is_array());
  ASSERT_EQ(upstream->as_array().size(), e.upstream.size()) << bj::serialize(line);
  for (std::size_t i = 0; i < e.upstream.size(); ++i) {
    const bj::object& call = upstream->as_array()[i].as_object();
    EXPECT_EQ(text(call, "service"), e.upstream[i].service) << i;
    EXPECT_EQ(number(call, "status"), e.upstream[i].status) << i;
    EXPECT_EQ(text(call, "failure"), e.upstream[i].failure) << i;
    EXPECT_GE(number(call, "duration_us"), 0) << i;
    EXPECT_LE(number(call, "duration_us"), took) << i;
  }
}

void AccessLog::exchangeAndCheck(const Expected& e) {
  harness::RawClient client(port_);
  const unsigned short clientPort = client.localPort();
  const Clock::time_point before = Clock::now();
  client.send(e.request);
  auto answer = client.readResponse(e.head);
  const Clock::time_point after = Clock::now();
  ASSERT_TRUE(answer) << e.name;
  EXPECT_EQ(answer->status, e.status) << e.name;
  std::optional<bj::object> line = lineFrom(clientPort);
  ASSERT_TRUE(line) << e.name << ": no line";
  checkLine(*line, e, clientPort, before, after, answer->body.size());
}

TEST_F(AccessLog, EachAnsweredRequestHasALineWithEveryMember) {
  start();
  const std::string ok = "<none>";  // no failure
  const Expected cases[] = {
      rawOf("a greeting over HTTP/1.0, its target as sent", "GET /a%3Cb?x=1&y HTTP/1.0\r\n\r\n",
            "GET", "/a%3Cb?x=1&y", "HTTP/1.0", 200),
      rawOf("a greeting to HEAD: no body bytes", "HEAD /x HTTP/1.1\r\nHost: t\r\n\r\n", "HEAD",
            "/x", "HTTP/1.1", 200),
      getOf("the country report", "/conservation/v1/country/NO&limit=3", 200,
            {{"restcountries", 200, ok}, {"gbif", 200, ok}}),
      getOf("the species report", "/conservation/v1/species/5231190", 200,
            {{"gbif", 200, ok}, {"gbif", 200, ok}}),
      getOf("the diagnostics", "/conservation/v1/diag/", 200,
            {{"gbif", 200, ok}, {"restcountries", 200, ok}}),
      getOf("an upstream error status is an answer", "/conservation/v1/species/fault-500", 200,
            {{"gbif", 500, ok}, {"gbif", 500, ok}}),
      getOf("an upstream that resets fails as a read", "/conservation/v1/species/fault-reset", 200,
            {{"gbif", -1, "read"}, {"gbif", -1, "read"}}),
      rawOf("a refused request: HTTP/1.1 without Host", "GET /nohost HTTP/1.1\r\n\r\n", "GET",
            "/nohost", "HTTP/1.1", 400),
      rawOf("a refused request line, nothing of it known", "GET / XYZ\r\n\r\n", "", "", "", 400),
      getOf("a redirect", "/conservation/v1/diag", 301),
  };
  for (const Expected& e : cases) exchangeAndCheck(e);
  // One line for each request, and the listening record.
  EXPECT_EQ(parseLines(readFile(logPath())).size(), std::size(cases) + 1);
}

// A connection failure and a client that leaves before its report is answered: 499, and the
// lookup still waiting cancelled.
TEST_F(AccessLog, AFailedUpstreamAndAClientThatLeftAreNamed) {
  start({"CONSERVATION_GBIF_URL=http://127.0.0.1:" + std::to_string(harness::freePort()) + "/"});
  exchangeAndCheck(getOf("GBIF refuses the connection", "/conservation/v1/country/NO&limit=3", 200,
                         {{"restcountries", 200, "<none>"}, {"gbif", -1, "connect"}}));

  // Both lookups are sent at once: GBIF's has failed before the client leaves.
  Expected left = getOf("the client left", "/conservation/v1/country/fault-hang&limit=3", 499,
                        {{"restcountries", -1, "cancelled"}, {"gbif", -1, "connect"}});
  unsigned short clientPort = 0;
  const Clock::time_point before = Clock::now();
  {
    harness::RawClient client(port_);
    clientPort = client.localPort();
    sendHangingReport(client, left.target);
  }
  std::optional<bj::object> line = lineFrom(clientPort);
  const Clock::time_point after = Clock::now();
  ASSERT_TRUE(line);
  checkLine(*line, left, clientPort, before, after, 0);
}

TEST_F(AccessLog, RequestIdsAreKeptWhenValidAndMadeOtherwise) {
  start({"CONSERVATION_ACCESS_LOG=stderr"});
  const std::string longest(64, 'a');
  struct Case {
    std::string fields;  // besides Host
    std::string kept;    // "": a new one is made
  };
  const Case cases[] = {
      {"X-Request-Id: abc.DEF_1-2\r\n", "abc.DEF_1-2"},
      {"x-request-id: " + longest + "\r\n", longest},
      {"X-Request-Id: " + longest + "b\r\n", ""},
      {"X-Request-Id: bad id\r\n", ""},
      {"X-Request-Id: a/b\r\n", ""},
      {"X-Request-Id: \r\n", ""},
      {"", ""},
      {"X-Request-Id: first\r\nX-Request-Id: second\r\n", "first"},
  };
  std::vector<std::string> made;
  for (const Case& c : cases) {
    harness::RawClient client(port_);
    const unsigned short clientPort = client.localPort();
    client.send(get("/id", "Host: t\r\n" + c.fields));
    auto answer = client.readResponse();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->field("X-Request-Id")) << "answers are unchanged";
    std::optional<bj::object> line =
        lineFrom(clientPort, [this] { return service_->standardError(); });
    ASSERT_TRUE(line) << c.fields;
    const std::string id = text(*line, "request_id");
    if (!c.kept.empty()) {
      EXPECT_EQ(id, c.kept) << c.fields;
    } else {
      EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << c.fields << id;
      made.push_back(id);
    }
  }
  std::sort(made.begin(), made.end());
  EXPECT_EQ(std::unique(made.begin(), made.end()), made.end()) << "each made id is new";
  EXPECT_EQ(service_->standardOutput(), "");
}

// The mock sees each report's id on every one of its upstream requests, made or kept, when
// forwarding is asked for (with or without the access log), and no id otherwise.
TEST_F(AccessLog, IdsGoUpstreamOnlyWhenAsked) {
  struct Case {
    std::vector<std::string> env;
    bool forwarded;
  };
  const Case cases[] = {
      {{}, false},
      {{"CONSERVATION_FORWARD_REQUEST_ID=0"}, false},
      {{"CONSERVATION_FORWARD_REQUEST_ID=1", "CONSERVATION_ACCESS_LOG="}, true},
      {{"CONSERVATION_FORWARD_REQUEST_ID=1"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.empty() ? "defaults" : c.env.front());
    start(c.env);
    for (const std::string& id : {std::string("trace-7"), std::string()}) {
      const std::size_t before = mock_.requestIds().size();
      harness::RawClient client(port_);
      client.send(get("/conservation/v1/species/5231190",
                      "Host: t\r\n" + (id.empty() ? "" : "X-Request-Id: " + id + "\r\n")));
      ASSERT_TRUE(client.readResponse());
      std::vector<std::string> seen = mock_.requestIds();
      seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(before));
      ASSERT_EQ(seen.size(), 2u);
      if (!c.forwarded) {
        EXPECT_EQ(seen, (std::vector<std::string>{"", ""}));
      } else if (!id.empty()) {
        EXPECT_EQ(seen, (std::vector<std::string>{id, id}));
      } else {
        EXPECT_TRUE(std::regex_match(seen[0], std::regex("[0-9a-f]{16}"))) << seen[0];
        EXPECT_EQ(seen[1], seen[0]) << "one id for the whole report";
      }
    }
    service_.reset();
  }
}

TEST_F(AccessLog, ItsOwnRecordsTellOfTheStartAndTheStop) {
  start();
  std::vector<bj::object> lines;
  ASSERT_TRUE(harness::eventually([&] {
    lines = parseLines(readFile(logPath()), true);
    return !lines.empty();
  }));
  const bj::object& listening = lines.front();
  EXPECT_TRUE(rfc3339Millis(text(listening, "time")));
  EXPECT_EQ(text(listening, "event"), "listening");
  EXPECT_EQ(bj::serialize(listening.at("listeners")),
            R"([{"name":"http","address":":)" + std::to_string(port_) +
                R"("},{"name":"metrics","address":"127.0.0.1:)" + std::to_string(metricsPort_) +
                R"("}])");
  EXPECT_EQ(number(listening, "pid"), service_->pid());
  // The settings in effect: every setting of the table, in its order, the loops and the cap
  // worked out; the proxies are none of them.
  const bj::object& settings = listening.at("settings").as_object();
  std::vector<std::string> names;
  for (const auto& member : settings) names.emplace_back(member.key());
  std::vector<std::string> table;
  for (const conservation::Setting& s : conservation::settingsTable()) table.emplace_back(s.name);
  EXPECT_EQ(names, table);
  EXPECT_EQ(text(settings, "PORT"), std::to_string(port_));
  EXPECT_EQ(text(settings, "CONSERVATION_METRICS_ADDR"),
            "127.0.0.1:" + std::to_string(metricsPort_));
  EXPECT_EQ(text(settings, "CONSERVATION_ACCESS_LOG"), logPath().string());
  EXPECT_EQ(text(settings, "CONSERVATION_KEEPALIVE_TIMEOUT_SECONDS"), "75");
  EXPECT_EQ(text(settings, "CONSERVATION_FORWARD_REQUEST_ID"), "0");
  EXPECT_TRUE(settings.at("CONSERVATION_GBIF_URL").is_string());
  EXPECT_TRUE(
      std::regex_match(text(settings, "CONSERVATION_EVENT_LOOPS"), std::regex("[1-9]\\d*")));
  // The same build, and the same cap, as the metrics say.
  harness::RawClient scrape(metricsPort_);
  scrape.send(get("/metrics"));
  auto page = scrape.readResponse();
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("\nconservation_http_connections_max " +
                            text(settings, "CONSERVATION_MAX_CONNECTIONS") + "\n"),
            std::string::npos)
      << page->body;
  EXPECT_NE(page->body.find("\nconservation_build_info{version=\"" + text(listening, "version") +
                            "\",revision=\"" + text(listening, "revision") + "\"} 1\n"),
            std::string::npos)
      << page->body;
  EXPECT_TRUE(
      std::regex_match(text(listening, "revision"), std::regex("[0-9a-f]{12}(-dirty)?|unknown")));

  service_->signal(SIGTERM);
  ASSERT_EQ(service_->waitExit(5s), 0);
  lines = parseLines(readFile(logPath()));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(text(lines[1], "event"), "stopping");
  EXPECT_EQ(text(lines[1], "signal"), "SIGTERM");
  EXPECT_EQ(number(lines[1], "grace_seconds"), 20);
  EXPECT_EQ(text(lines[2], "event"), "stopped");
  EXPECT_EQ(text(lines[2], "how"), "drained");
  EXPECT_EQ(number(lines[2], "exit_status"), 0);
  EXPECT_EQ(service_->standardOutput(), "");
  EXPECT_EQ(service_->standardError(), "");
}

TEST_F(AccessLog, AFileThatCannotBeOpenedStopsTheStart) {
  const std::string path = (dir_ / "no" / "such.log").string();
  harness::ServiceProcess service(CONSERVATION_BINARY, {.env = {"CONSERVATION_ACCESS_LOG=" + path},
                                                        .port = harness::freePort()});
  EXPECT_EQ(service.waitExit(10s), 1);
  EXPECT_TRUE(std::regex_match(
      service.standardError(),
      std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} CONSERVATION_ACCESS_LOG=")" + path +
                 R"(": cannot open for appending: No such file or directory\n)")))
      << service.standardError();
}

// As logrotate does it: rename the file, then SIGHUP; later lines go to a new file of the old
// name, and none is lost or split.
TEST_F(AccessLog, ARenamedFileIsOpenedAgainOnSighup) {
  start();
  auto greet = [&] {
    harness::RawClient client(port_);
    client.send(get("/greet"));
    return client.readResponse().has_value();
  };
  ASSERT_TRUE(greet());
  ASSERT_TRUE(
      harness::eventually([&] { return parseLines(readFile(logPath()), true).size() == 2; }));
  const fs::path rotated = dir_ / "access.log.1";
  fs::rename(logPath(), rotated);
  ASSERT_TRUE(greet());  // into the renamed file, as the service has not been told yet
  // The line is written after the answer: it must be in before the signal, or it goes to the
  // new file as it should.
  ASSERT_TRUE(harness::eventually([&] { return parseLines(readFile(rotated), true).size() == 3; }));
  service_->signal(SIGHUP);
  int greetings = 2;
  ASSERT_TRUE(harness::eventually([&] {
    ++greetings;
    return greet() && fs::exists(logPath()) && !parseLines(readFile(logPath()), true).empty();
  }));
  ASSERT_TRUE(greet());
  ++greetings;
  ASSERT_TRUE(harness::eventually([&] {
    return parseLines(readFile(rotated), true).size() +
               parseLines(readFile(logPath()), true).size() ==
           static_cast<std::size_t>(greetings) + 1;
  }));
  EXPECT_GE(parseLines(readFile(rotated)).size(), 3u);
  EXPECT_FALSE(parseLines(readFile(logPath())).empty());
  EXPECT_EQ(service_->standardError(), "");
  EXPECT_EQ(service_->waitExit(100ms), std::nullopt) << "SIGHUP does not end the service";
}

// The log's reader stalls (a pipe nobody reads): greetings are still answered, the lines that
// do not fit are dropped and counted, and what was queued arrives whole once the reader is back.
TEST_F(AccessLog, AStalledReaderCostsLinesButNoAnswers) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  start({"CONSERVATION_ACCESS_LOG=" + fifo.string()});
  constexpr int kConnections = 20;
  constexpr int kEach = 500;  // 10,000 in all, pipelined
  for (int c = 0; c < kConnections; ++c) {
    harness::RawClient client(port_);
    std::string burst;
    for (int i = 0; i < kEach; ++i) burst += get("/flood/" + std::to_string(i));
    client.send(burst);
    for (int i = 0; i < kEach; ++i) {
      auto answer = client.readResponse();
      ASSERT_TRUE(answer) << "connection " << c << ", request " << i;
      ASSERT_EQ(answer->body, "Hello, \"/flood/" + std::to_string(i) + "\"");
    }
  }
  const double dropped = sample("conservation_access_log_lines_dropped_total");
  const double queued = sample("conservation_access_log_lines_total");
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(queued + dropped, kConnections * kEach + 1);  // the listening record is never dropped

  // The reader comes back: every line that was queued arrives whole.
  std::string out;
  char buffer[65536];
  ASSERT_TRUE(harness::eventually(
      [&] {
        for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) {
          out.append(buffer, static_cast<std::size_t>(n));
        }
        return std::count(out.begin(), out.end(), '\n') == static_cast<std::ptrdiff_t>(queued);
      },
      30s))
      << std::count(out.begin(), out.end(), '\n') << " lines of " << queued;
  const std::vector<bj::object> lines = parseLines(out);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(queued));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    ASSERT_EQ(number(lines[i], "status"), 200) << bj::serialize(lines[i]);
    ASSERT_TRUE(text(lines[i], "target").starts_with("/flood/")) << bj::serialize(lines[i]);
  }
  ::close(reader);
  EXPECT_EQ(service_->standardError(), "");
}

// The counts of the standard-error lines that tell of lines a file refused, in order, and
// whether each says "more"; a line of standard error that is not one of them fails the test.
std::vector<std::pair<int, bool>> toldLosses(const std::string& log, const std::string& path) {
  static const std::string stamp = "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ";
  const std::regex told(stamp + "access log: cannot write to " + path +
                        ": No space left on device; (\\d+)( more)? lines? dropped");
  std::vector<std::pair<int, bool>> counts;
  std::size_t at = 0;
  for (std::size_t end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = log.substr(at, end - at);
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, told)) << line;
    if (!m.empty()) counts.emplace_back(std::stoi(m[1]), m[2].matched);
  }
  return counts;
}

// A file that refuses every line (/dev/full fails each write with ENOSPC, as a full disk does):
// each line is counted as dropped, standard error is told at once and then not again within
// the minute, and as the service ends it is told of the rest, its last records included.
TEST_F(AccessLog, LinesAFileRefusesAreCountedAndToldOf) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this machine";
  start({"CONSERVATION_ACCESS_LOG=/dev/full"});
  constexpr int kRequests = 20;
  for (int i = 0; i < kRequests; ++i) {
    harness::RawClient client(port_);
    client.send(get("/refused/" + std::to_string(i)));
    ASSERT_TRUE(client.readResponse()) << i;
  }
  // The listening record's line and every request's.
  EXPECT_TRUE(harness::eventually([&] {
    return sample("conservation_access_log_lines_dropped_total") == kRequests + 1;
  })) << sample("conservation_access_log_lines_dropped_total");
  ASSERT_TRUE(harness::eventually([&] { return !service_->standardError().empty(); }));
  std::vector<std::pair<int, bool>> told = toldLosses(service_->standardError(), "/dev/full");
  ASSERT_EQ(told.size(), 1u) << service_->standardError();
  EXPECT_FALSE(told[0].second);

  service_->signal(SIGTERM);
  ASSERT_EQ(service_->waitExit(10s), 0) << service_->standardError();
  told = toldLosses(service_->standardError(), "/dev/full");
  ASSERT_EQ(told.size(), 2u) << service_->standardError();
  EXPECT_TRUE(told[1].second);
  // Every line told of: the requests', and the listening, stopping and stopped records.
  EXPECT_EQ(told[0].first + told[1].first, kRequests + 3) << service_->standardError();
}

// A tmpfs of its own for the test, in a mount namespace of the test's process (the service it
// starts inherits it), unmounted when the test ends; `made` is false when the process may not
// (it needs root).
struct SmallDisk {
  SmallDisk(const fs::path& where, std::size_t bytes) : path(where) {
    if (::unshare(CLONE_NEWNS) != 0) {
      why = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
      return;
    }
    fs::create_directories(path);
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      why = std::string("mount: ") + std::strerror(errno);
      return;
    }
    made = true;
  }
  ~SmallDisk() {
    if (made) ::umount2(path.c_str(), MNT_DETACH);
  }
  fs::path path;
  bool made = false;
  std::string why;
};

// A small file system fills up, then has room again: the lines it refuses are counted and told
// of, the line that the full disk cut short is ended, and once there is room the next line
// starts on a line of its own, every line after it whole.
TEST_F(AccessLog, AFullDiskCostsLinesAndTheNextLineStartsOnItsOwn) {
  constexpr std::size_t kPage = 4096;
  SmallDisk disk(dir_ / "disk", 16 * kPage);
  if (!disk.made) GTEST_SKIP() << "cannot mount a tmpfs of the test's own (" << disk.why << ")";
  // All but one page taken: the log gets room for a dozen lines or so.
  const fs::path filler = disk.path / "filler";
  std::ofstream(filler, std::ios::binary) << std::string(15 * kPage, 'f');
  ASSERT_EQ(fs::file_size(filler), 15 * kPage);
  const fs::path log = disk.path / "access.log";
  start({"CONSERVATION_ACCESS_LOG=" + log.string()});
  const std::string dropped = "conservation_access_log_lines_dropped_total";
  // Sends a greeting; whether its line was then written or refused.
  auto greet = [&](const std::string& target) {
    const std::uintmax_t size = fs::file_size(log);
    const double lost = sample(dropped);
    harness::RawClient client(port_);
    client.send(get(target));
    return client.readResponse() &&
           harness::eventually([&] { return fs::file_size(log) > size || sample(dropped) > lost; },
                               3s);
  };
  int before = 0;
  while (sample(dropped) == 0) {
    ASSERT_LT(before, 100) << "the disk never filled";
    const std::string target = "/before/" + std::to_string(before++);
    ASSERT_TRUE(greet(target)) << target;
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(greet("/full/" + std::to_string(i))) << i;
  EXPECT_EQ(sample(dropped), 4);  // the line cut short, and the three refused whole
  fs::remove(filler);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(greet("/after/" + std::to_string(i))) << i;
  EXPECT_EQ(sample(dropped), 4);

  const std::string written = readFile(log);
  std::vector<std::string> targets;
  std::string cut;
  std::size_t at = 0;
  for (std::size_t end; (end = written.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = written.substr(at, end - at);
    boost::system::error_code ec;
    const bj::value value = bj::parse(line, ec);
    if (ec || !value.is_object()) {
      EXPECT_EQ(cut, "") << "a second line that is not whole: " << line;
      cut = line;
      targets.push_back("<cut>");
      continue;
    }
    targets.push_back(text(value.as_object(), "target"));
  }
  EXPECT_EQ(at, written.size()) << "the file ends within a line";
  EXPECT_TRUE(cut.starts_with("{\"time\":\"")) << cut;
  // The listening record first (it has no target), then the greetings that fit, one cut short,
  // none of those refused, and each of those after the room came back.
  std::vector<std::string> expected = {"<none>"};
  for (int i = 0; i + 1 < before; ++i) expected.push_back("/before/" + std::to_string(i));
  expected.push_back("<cut>");
  for (int i = 0; i < 3; ++i) expected.push_back("/after/" + std::to_string(i));
  EXPECT_EQ(targets, expected) << written;
  const std::vector<std::pair<int, bool>> told =
      toldLosses(service_->standardError(), log.string());
  ASSERT_EQ(told.size(), 1u) << service_->standardError();
  EXPECT_EQ(told[0], std::make_pair(1, false));
  service_.reset();
}

}  // namespace

namespace {

// With the cache on, a lookup answered from a kept answer says so, and sends nothing upstream.
TEST_F(AccessLog, ALookupAnsweredFromTheCacheIsMarked) {
  start({"CONSERVATION_CACHE_TTL_SECONDS=60", "CONSERVATION_FORWARD_REQUEST_ID=1"});
  std::vector<std::string> cached;
  for (int round = 0; round < 2; ++round) {
    cached.push_back(upstreamMarks("/conservation/v1/species/5231190").marks);
  }
  EXPECT_EQ(cached, (std::vector<std::string>{"<none> 200 <none>, <none> 200 <none>, ",
                                              "hit 200 <none>, hit 200 <none>, "}));
  EXPECT_EQ(mock_.requestIds().size(), 2u) << "the second report asked nothing upstream";
}

// With stale-if-error, a report whose requests fail once its answers are past their TTL is
// answered from them: each lookup marked "stale", as the answer kept (200, no failure), and
// counted so.
TEST_F(AccessLog, AnAnswerStandingInForAFailedRequestIsMarkedStale) {
  start({"CONSERVATION_CACHE_TTL_SECONDS=1", "CONSERVATION_CACHE_STALE_IF_ERROR_SECONDS=60"});
  const std::string path = "/conservation/v1/species/fault-then-500";  // 500 after one answer
  const Report first = upstreamMarks(path);
  EXPECT_EQ(first.marks, "<none> 200 <none>, <none> 200 <none>, ");
  std::this_thread::sleep_for(1100ms);
  const Report second = upstreamMarks(path);
  EXPECT_EQ(second.marks, "stale 200 <none>, stale 200 <none>, ");
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(mock_.counters().requests, 4u);
  EXPECT_EQ(sample(R"(conservation_upstream_cache_lookups_total\{result="stale"\})"), 2);
  EXPECT_EQ(sample(R"(conservation_upstream_cache_lookups_total\{result="miss"\})"), 2);
  EXPECT_EQ(sample(R"(conservation_upstream_requests_total\{service="gbif",outcome="5xx"\})"), 2);
}

// With refresh ahead, a report near its answers' end is a hit, and has them refreshed in the
// background: a TTL of 3 s, refreshed in its last second.
TEST_F(AccessLog, AnswersNearTheirEndAreRefreshedInTheBackground) {
  start({"CONSERVATION_CACHE_TTL_SECONDS=3", "CONSERVATION_CACHE_REFRESH_AHEAD_SECONDS=1"});
  const std::string path = "/conservation/v1/species/5231190";
  EXPECT_EQ(upstreamMarks(path).marks, "<none> 200 <none>, <none> 200 <none>, ");
  const auto kept = std::chrono::steady_clock::now();  // at the latest
  std::this_thread::sleep_until(kept + 2200ms);
  EXPECT_EQ(upstreamMarks(path).marks, "hit 200 <none>, hit 200 <none>, ");
  ASSERT_TRUE(harness::eventually([&] { return mock_.counters().requests == 4; }));
  // Past the first answers' end, the refreshed ones answer (before their own refresh is due).
  std::this_thread::sleep_until(kept + 3300ms);
  EXPECT_EQ(upstreamMarks(path).marks, "hit 200 <none>, hit 200 <none>, ");
  EXPECT_EQ(mock_.counters().requests, 4u);
  EXPECT_EQ(sample("conservation_upstream_cache_refreshes_total"), 2);
  EXPECT_EQ(sample(R"(conservation_upstream_cache_lookups_total\{result="hit"\})"), 4);
}

}  // namespace
