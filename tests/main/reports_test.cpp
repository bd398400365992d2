// End-to-end tests of the three reports: the service binary pointed at the mock upstream (GBIF
// on its plain port, REST Countries on its TLS port, trusting the test CA) through the
// settings, spoken to in raw HTTP, with its standard output checked line by line.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/raw_client.hpp"
#include "tests/harness/service_process.hpp"
#include "tests/support/mock_upstream.hpp"

namespace {

const std::string kNorway =
    R"({"flag":"https://flagcdn.com/no.svg","name":"Norway","alpha2Code":"NO"})"
    "\n";
const std::string kNoCountry = R"({"flag":"","name":"","alpha2Code":""})"
                               "\n";
const std::string kNoCollection = R"({"count":0,"results":null})"
                                  "\n";
const std::string kThreeInNorway =
    R"({"count":528090,"results":[{"species":"Cygnus olor","speciesKey":2482513},)"
    R"({"species":"Calopteryx splendens","speciesKey":1427067},)"
    R"({"species":"Passer domesticus","speciesKey":5231190}]})"
    "\n";

// `text` with the characters that mean something in a regular expression escaped.
std::string literal(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

class Reports : public ::testing::Test {
 protected:
  void SetUp() override { start(true); }

  // Starts the mock and the service on ports of their own; without `gbifListening`, GBIF's
  // address names a port nothing listens on.
  void start(bool gbifListening, harness::SpawnOptions extra = {}) {
    mock_ = std::make_unique<mock::MockUpstream>();
    gbif_ = gbifListening ? mock_->httpBase()
                          : "http://127.0.0.1:" + std::to_string(harness::freePort()) + "/";
    rest_ = mock_->httpsBase();
    port_ = harness::freePort();
    extra.env.push_back("CONSERVATION_GBIF_URL=" + gbif_);
    extra.env.push_back("CONSERVATION_RESTCOUNTRIES_URL=" + rest_);
    extra.env.push_back("CONSERVATION_CA_BUNDLE=" + mock::defaultCertDir() + "/ca.pem");
    extra.port = port_;
    service_ = std::make_unique<harness::ServiceProcess>(CONSERVATION_BINARY, extra);
    ASSERT_TRUE(service_->waitListening(port_)) << service_->standardError();
  }

  // What the country report prints for a path whose fifth piece is `piece`, with the code and
  // limit it holds, when both upstream services answer with these status lines.
  std::string countryLog(const std::string& piece, const std::string& code,
                         const std::string& limit, const std::string& countryStatus,
                         const std::string& countryRecord, const std::string& searchStatus) const {
    return " PartsOne: 5\n PartsOne[4]: " + std::to_string(piece.size()) +
           "\nCountryCode is: " + code + "\nLimit is: " + limit + "\nDette er vår url " + rest_ +
           "rest/v2/alpha/" + code + "\nThis is our response " + countryStatus +
           "\nafter json decoder " + countryRecord +
           "\nThis is limit number in getSpecByCountry function " + limit +
           "\nThis is our url for species " + gbif_ + "v1/occurrence/search?country=" + code +
           "&limit=" + limit + "\n and this is our resp " + searchStatus + "\n";
  }

  // Sends one GET (or another method) and returns the answer; `log` receives what the service
  // printed while answering.
  harness::RawResponse ask(const std::string& target, std::string* log = nullptr,
                           const std::string& method = "GET") {
    std::size_t printed = service_->standardOutput().size();
    harness::RawClient client(port_);
    client.send(method + " " + target + " HTTP/1.1\r\nHost: t\r\n\r\n");
    auto response = client.readResponse(method == "HEAD");
    EXPECT_TRUE(response) << target;
    if (log) *log = service_->settledOutput().substr(printed);
    return response.value_or(harness::RawResponse{});
  }

  // Starts the service again, with these further settings.
  void restart(harness::SpawnOptions extra) {
    service_.reset();
    mock_.reset();
    start(true, std::move(extra));
  }

  // Waits until `done` holds, for at most `limit`.
  template <class Done>
  static bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  bool requested(const std::string& target) const {
    for (const std::string& t : mock_->targets()) {
      if (t == target) return true;
    }
    return false;
  }

  std::unique_ptr<mock::MockUpstream> mock_;
  std::unique_ptr<harness::ServiceProcess> service_;
  std::string gbif_, rest_;  // the base addresses the service was given
  unsigned short port_ = 0;
};

TEST_F(Reports, CountryReportAnswersTheCountryThenItsOccurrences) {
  for (std::string path :
       {"/conservation/v1/country/NO&limit=3", "/conservation/v1/country/NO%26limit%3D3"}) {
    std::string log;
    harness::RawResponse r = ask(path, &log);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.field("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, kNorway + kThreeInNorway) << path;
    EXPECT_EQ(log, countryLog("NO&limit=3", "NO", "3", "HTTP/1.1 200 OK",
                              "{https://flagcdn.com/no.svg Norway NO}", "HTTP/1.1 200 OK"));
  }
  EXPECT_TRUE(requested("/rest/v2/alpha/NO"));
  EXPECT_TRUE(requested("/v1/occurrence/search?country=NO&limit=3"));
}

TEST_F(Reports, CountryValuesAreEncodedIntoTheUpstreamAddresses) {
  struct Case {
    std::string path, countryTarget, searchTarget;
  };
  const Case cases[] = {
      {"/conservation/v1/country/..&limit=3", "/rest/v2/alpha/%2E%2E",
       "/v1/occurrence/search?country=..&limit=3"},
      {"/conservation/v1/country/NO&limit=3&x", "/rest/v2/alpha/NO",
       "/v1/occurrence/search?country=NO&limit=3%26x"},
      {"/conservation/v1/country/NO=3", "/rest/v2/alpha/NO%3D3",
       "/v1/occurrence/search?country=NO%3D3&limit=3"},
      {"/conservation/v1/country/a%3Fb%23c%20d&limit=1", "/rest/v2/alpha/a%3Fb%23c%20d",
       "/v1/occurrence/search?country=a%3Fb%23c%20d&limit=1"},
  };
  for (const Case& c : cases) {
    harness::RawResponse r = ask(c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_TRUE(requested(c.countryTarget)) << c.path;
    EXPECT_TRUE(requested(c.searchTarget)) << c.path;
  }
}

TEST_F(Reports, AnUnknownCountryIsReadAsItComes) {
  std::string log;
  harness::RawResponse r = ask("/conservation/v1/country/..&limit=3", &log);
  // REST Countries' 404 answer holds none of the country's members.
  EXPECT_EQ(r.body.substr(0, kNoCountry.size()), kNoCountry);
  EXPECT_NE(log.find("\nThis is our response HTTP/1.1 404 Not Found\n"
                     "after json decoder {  }\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Error:"), std::string::npos) << log;
}

TEST_F(Reports, ASixPiecePathGetsTheHintAndEmptyValues) {
  std::string log;
  harness::RawResponse r = ask("/conservation/v1/country/NO&limit=3/", &log);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(requested("/rest/v2/alpha/"));
  EXPECT_TRUE(requested("/v1/occurrence/search?country=&limit="));
  // The hint has no line feed: the next print continues its line.
  EXPECT_TRUE(
      log.starts_with(" PartsOne: 6\n PartsOne[4]: 10\n"
                      "Remember to use /conservation/v1/country/<value>&limit=<value> "
                      "Dette er vår url " +
                      rest_ + "rest/v2/alpha/\n"))
      << log;
  EXPECT_NE(log.find("This is limit number in getSpecByCountry function \n"), std::string::npos);
}

TEST_F(Reports, UpstreamFailuresLeaveEmptyDocumentsAndAFailureLine) {
  std::string log;
  harness::RawResponse r = ask("/conservation/v1/country/fault-reset&limit=3", &log);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kNoCountry + kNoCollection);
  const std::string country = literal(rest_ + "rest/v2/alpha/fault-reset");
  const std::string search = literal(gbif_ + "v1/occurrence/search?country=fault-reset&limit=3");
  const std::regex expected(
      " PartsOne: 5\n PartsOne\\[4\\]: 19\nCountryCode is: fault-reset\nLimit is: 3\n"
      "Dette er vår url " +
      country +
      "\n"
      "This is our response <nil>\n"
      "Error:we have a problem Get " +
      country +
      ": [^\n]+\n"
      "This is limit number in getSpecByCountry function 3\n"
      "This is our url for species " +
      search +
      "\n and this is our resp <nil>\n"
      "Error:we have a problem Get " +
      search + ": [^\n]+\n");
  EXPECT_TRUE(std::regex_match(log, expected)) << log;
}

TEST_F(Reports, ErrorPagesAreReadWithoutAFailureLine) {
  std::string log;
  harness::RawResponse r = ask("/conservation/v1/country/fault-500&limit=3", &log);
  EXPECT_EQ(r.body, kNoCountry + kNoCollection);
  EXPECT_EQ(log,
            countryLog("fault-500&limit=3", "fault-500", "3", "HTTP/1.1 500 Internal Server Error",
                       "{  }", "HTTP/1.1 500 Internal Server Error"));
}

TEST_F(Reports, RedirectsAreFollowedNineTimesButNotTen) {
  std::string log;
  harness::RawResponse r = ask("/conservation/v1/country/fault-redirect-9&limit=3", &log);
  // The chains end at the ordinary answers: Norway, and a search with the default limit.
  EXPECT_EQ(r.body.substr(0, kNorway.size()), kNorway);
  EXPECT_EQ(log.find("Error:"), std::string::npos) << log;

  // The tenth answer is a redirect too; the target it names is refused as it was written.
  r = ask("/conservation/v1/country/fault-redirect-10&limit=3", &log);
  EXPECT_EQ(r.body, kNoCountry + kNoCollection);
  EXPECT_NE(log.find("This is our response HTTP/1.1 302 Found\n"
                     "Error:we have a problem Get /rest/v2/alpha/NO: "
                     "stopped after 10 redirects\n"),
            std::string::npos)
      << log;
}

TEST_F(Reports, LongReportsAreChunked) {
  harness::RawResponse r = ask("/conservation/v1/country/SE&limit=300");
  EXPECT_EQ(r.field("Transfer-Encoding"), "chunked");
  EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 2);
  EXPECT_NE(r.body.find(R"("alpha2Code":"SE")"), std::string::npos);
  EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '{'), 1 + 1 + 300);
}

TEST_F(Reports, HeadRunsTheReportAndSendsNoBody) {
  // A GET follows the HEAD on the same connection: its answer must come right after the HEAD's
  // header block, so a body sent to HEAD shows up as garbage where the status line should be.
  const std::string target = "/conservation/v1/country/NO&limit=3";
  std::size_t printed = service_->standardOutput().size();
  harness::RawClient client(port_);
  client.send("HEAD " + target + " HTTP/1.1\r\nHost: t\r\n\r\nGET " + target +
              " HTTP/1.1\r\nHost: t\r\n\r\n");
  auto head = client.readResponse(true);
  auto get = client.readResponse();
  ASSERT_TRUE(head && get);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->field("Content-Length"), std::to_string(kNorway.size() + kThreeInNorway.size()));
  EXPECT_EQ(get->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(get->body, kNorway + kThreeInNorway);
  const std::string log = service_->settledOutput().substr(printed);
  EXPECT_EQ(log, countryLog("NO&limit=3", "NO", "3", "HTTP/1.1 200 OK",
                            "{https://flagcdn.com/no.svg Norway NO}", "HTTP/1.1 200 OK") +
                     countryLog("NO&limit=3", "NO", "3", "HTTP/1.1 200 OK",
                                "{https://flagcdn.com/no.svg Norway NO}", "HTTP/1.1 200 OK"));
}

TEST_F(Reports, SpeciesReportAnswersTaxonomyThenBracketYear) {
  std::string log;
  harness::RawResponse r = ask("/conservation/v1/species/5231190", &log);
  EXPECT_EQ(r.body, R"({"specieskey":5231190,"kingdom":"Animalia","phylum":"Chordata",)"
                    R"("order":"Passeriformes","family":"Passeridae","genus":"Passer",)"
                    R"j("scientificName":"Passer domesticus (Linnaeus, 1758)",)j"
                    R"("canonicalName":"Passer domesticus"})"
                    "\n"
                    // GBIF gives the year as a string of digits; it is read as the number.
                    R"({"bracketYear":1758})"
                    "\n");
  EXPECT_EQ(log, "");
}

TEST_F(Reports, SpeciesKeyIsTheFifthPiece) {
  struct Case {
    std::string path, speciesTarget;
  };
  const Case cases[] = {
      {"/conservation/v1/species/212/extra", "/v1/species/212"},
      {"/conservation/v1/species/212%2Fextra", "/v1/species/212"},
      {"/conservation/v1/species/", "/v1/species/"},
      {"/conservation/v1/species/a%20b", "/v1/species/a%20b"},
  };
  for (const Case& c : cases) {
    harness::RawResponse r = ask(c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_TRUE(requested(c.speciesTarget)) << c.path;
    EXPECT_TRUE(requested(c.speciesTarget + "/name")) << c.path;
  }
  // A name without bracketYear, and an unknown key, give zeros.
  EXPECT_EQ(ask("/conservation/v1/species/212").body,
            R"({"specieskey":0,"kingdom":"Animalia","phylum":"Chordata","order":"","family":"",)"
            R"("genus":"","scientificName":"Aves","canonicalName":"Aves"})"
            "\n"
            R"({"bracketYear":0})"
            "\n");
}

TEST_F(Reports, SpeciesFailuresAreLoggedPerLookup) {
  std::string log;
  harness::RawResponse r = ask("/conservation/v1/species/fault-reset", &log);
  EXPECT_EQ(r.body, R"({"specieskey":0,"kingdom":"","phylum":"","order":"","family":"","genus":"",)"
                    R"("scientificName":"","canonicalName":""})"
                    "\n"
                    R"({"bracketYear":0})"
                    "\n");
  const std::string species = literal(gbif_ + "v1/species/fault-reset");
  const std::regex expected("Error:we have a problem Get " + species +
                            ": [^\n]+\n"
                            "Error:we have a problem Get " +
                            species + "/name: [^\n]+\n");
  EXPECT_TRUE(std::regex_match(log, expected)) << log;
}

long long uptimeOf(const std::string& body) {
  std::smatch m;
  if (!std::regex_search(body, m, std::regex(R"("Uptime":(\d+)\})"))) return -1;
  return std::stoll(m[1]);
}

TEST_F(Reports, DiagnosticsReportBothStatusCodesAndAGrowingUptime) {
  std::string log;
  harness::RawResponse first = ask("/conservation/v1/diag/", &log);
  EXPECT_TRUE(std::regex_match(
      first.body,
      std::regex(R"(\{"Gbif":200,"Restcountries":200,"Version":"Version 1","Uptime":\d+\}\n)")))
      << first.body;
  EXPECT_EQ(log, "Dette er vår respDiagHTTP/1.1 200 OK\n");
  harness::RawResponse second = ask("/conservation/v1/diag/anything", nullptr, "POST");
  EXPECT_GT(uptimeOf(first.body), 0);
  EXPECT_GT(uptimeOf(second.body), uptimeOf(first.body));
  EXPECT_TRUE(requested("/"));
}

TEST_F(Reports, DiagnosticsStopAtAnUnreachableGbif) {
  service_.reset();
  mock_.reset();
  start(false);
  std::string log;
  harness::RawResponse r = ask("/conservation/v1/diag/", &log);
  EXPECT_EQ(r.body, R"({"Gbif":0,"Restcountries":0,"Version":"","Uptime":0})"
                    "\n");
  EXPECT_TRUE(std::regex_match(log, std::regex("Dette er vår respDiag<nil>\n"
                                               "Error:we have a problem Get " +
                                               literal(gbif_) + ": [^\n]+\n")))
      << log;
  EXPECT_EQ(mock_->counters().tlsConnections, 0u);
}

}  // namespace

namespace {

TEST_F(Reports, AClientThatLeavesHasItsLookupsCancelled) {
  struct Case {
    std::string path;
    std::string log;  // a regular expression for all the report prints
  };
  const std::string hangCountry = literal(rest_ + "rest/v2/alpha/fault-hang");
  const std::string hangSearch = literal(gbif_ + "v1/occurrence/search?country=fault-hang&limit=3");
  const std::string hangSpecies = literal(gbif_ + "v1/species/fault-hang");
  const std::string cause = ": client closed the connection\n";
  const Case cases[] = {
      // The first lookup is cancelled while it waits; the second is never sent.
      {"/conservation/v1/species/fault-hang", "Error:we have a problem Get " + hangSpecies + cause +
                                                  "Error:we have a problem Get " + hangSpecies +
                                                  "/name" + cause},
      {"/conservation/v1/country/fault-hang&limit=3",
       " PartsOne: 5\n PartsOne\\[4\\]: 18\nCountryCode is: fault-hang\nLimit is: 3\n"
       "Dette er vår url " +
           hangCountry +
           "\nThis is our response <nil>\n"
           "Error:we have a problem Get " +
           hangCountry + cause +
           "This is limit number in getSpecByCountry function 3\n"
           "This is our url for species " +
           hangSearch +
           "\n and this is our resp <nil>\n"
           "Error:we have a problem Get " +
           hangSearch + cause},
  };
  // The loops finish setting up (their descriptors included) after the port already listens.
  ask("/warm");
  std::size_t settled = service_->openDescriptors();
  ASSERT_TRUE(eventually([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::size_t now = service_->openDescriptors();
    bool same = now == settled;
    settled = now;
    return same;
  }));
  for (const Case& c : cases) {
    for (bool reset : {false, true}) {
      const std::size_t before = service_->openDescriptors();
      const std::size_t printed = service_->standardOutput().size();
      const std::uint64_t requestsBefore = mock_->counters().requests;
      {
        harness::RawClient client(port_);
        client.send("GET " + c.path + " HTTP/1.1\r\nHost: t\r\n\r\n");
        ASSERT_TRUE(eventually([&] { return mock_->counters().requests > requestsBefore; }))
            << c.path;
        if (reset) client.resetOnClose();
      }
      EXPECT_TRUE(eventually([&] { return mock_->counters().open == 0; }))
          << c.path << ": the upstream connection stays open";
      EXPECT_TRUE(eventually([&] { return service_->openDescriptors() <= before; }))
          << c.path << ": " << service_->openDescriptors() << " descriptors, " << before
          << " before";
      const std::string log = service_->settledOutput().substr(printed);
      EXPECT_TRUE(std::regex_match(log, std::regex(c.log))) << c.path << "\n" << log;
      EXPECT_EQ(mock_->counters().requests, requestsBefore + 1) << c.path;
    }
  }
}

TEST_F(Reports, AbandonedLookupsDoNotUseUpTheDescriptors) {
  // Two loops and few descriptors to spare: leaked sockets would soon leave none for anyone.
  restart({.maxOpenFiles = 64, .cpus = 2});
  for (int round = 0; round < 4; ++round) {
    std::vector<std::unique_ptr<harness::RawClient>> leaving;
    for (int i = 0; i < 10; ++i) {
      leaving.push_back(std::make_unique<harness::RawClient>(port_));
      leaving.back()->send("GET /conservation/v1/species/fault-hang HTTP/1.1\r\nHost: t\r\n\r\n");
    }
    ASSERT_TRUE(eventually([&] { return mock_->counters().requests >= 10u * (round + 1); }))
        << round;
    leaving.clear();
    ASSERT_TRUE(eventually([&] { return mock_->counters().open == 0; })) << round;
  }
  EXPECT_EQ(ask("/greeting").body, "Hello, \"/greeting\"");
  EXPECT_EQ(service_->standardError(), "");
}

// Idle connections stop being accepted while descriptors are left for the lookups of the
// connections already served; they wait in the backlog until one of those closes.
TEST_F(Reports, AFloodOfConnectionsLeavesDescriptorsForLookups) {
  restart({.maxOpenFiles = 160, .cpus = 2});
  harness::RawClient early(port_);
  early.send("GET /early HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(early.readResponse());

  const std::regex atTheCap(
      "^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} http: Accept error: Too many open connections "
      "\\(at most \\d+\\); retrying in 5ms\n");
  const auto refused = [&] {
    return service_->standardError().find("http: Accept error: ") != std::string::npos;
  };
  // Each of the flood greets; the first whose greeting is not answered waits in the backlog.
  std::vector<std::unique_ptr<harness::RawClient>> flood;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool waiting = false;
  while (!waiting && flood.size() < 400 && std::chrono::steady_clock::now() < deadline) {
    flood.push_back(std::make_unique<harness::RawClient>(port_, std::chrono::milliseconds(100)));
    flood.back()->send("GET /flood HTTP/1.1\r\nHost: t\r\n\r\n");
    while (!flood.back()->readResponse() && !(waiting = refused())) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << service_->standardError();
    }
  }
  ASSERT_TRUE(waiting) << flood.size() << " connections, all served";
  EXPECT_TRUE(std::regex_search(service_->standardError(), atTheCap)) << service_->standardError();

  // The report asked on the connection from before the flood has the descriptors it needs.
  early.send("GET /conservation/v1/country/NO&limit=3 HTTP/1.1\r\nHost: t\r\n\r\n");
  auto report = early.readResponse();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->body, kNorway + kThreeInNorway);
  EXPECT_TRUE(eventually([&] {
    return service_->standardError().find("; retrying in 10ms\n") != std::string::npos;
  })) << service_->standardError();

  // One of the flood leaves: the one waiting is accepted and answered.
  flood.front().reset();
  std::optional<harness::RawResponse> late;
  while (!(late = flood.back()->readResponse()) && std::chrono::steady_clock::now() < deadline) {
  }
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body, "Hello, \"/flood\"");
}

// Each event loop keeps to a CPU of its own; every other thread, the log writers included,
// may run on any of the process's.
TEST_F(Reports, OnlyTheEventLoopsKeepToOneCpu) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "needs two CPUs";
  restart({.cpus = 2});
  std::string log;
  ask("/conservation/v1/country/NO&limit=3", &log);  // prints, from a loop
  ASSERT_FALSE(log.empty());
  int single = 0;
  int others = 0;
  const std::string tasks = "/proc/" + std::to_string(service_->pid()) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("Cpus_allowed_list:")) continue;
      const bool one = line.find_first_of(",-") == std::string::npos;
      ++(one ? single : others);
    }
  }
  EXPECT_EQ(single, 2) << "two loops";
  EXPECT_GE(others, 2) << "the writers of standard output and standard error";
}

TEST_F(Reports, RequestsPipelinedBehindAReportAreNotAClose) {
  harness::RawClient client(port_);
  client.send(
      "GET /conservation/v1/species/fault-delay-200 HTTP/1.1\r\nHost: t\r\n\r\n"
      "GET /next HTTP/1.1\r\nHost: t\r\n\r\n");
  auto report = client.readResponse();
  auto greeting = client.readResponse();
  ASSERT_TRUE(report && greeting);
  EXPECT_NE(report->body.find(R"("canonicalName":"Passer domesticus")"), std::string::npos)
      << report->body;
  EXPECT_EQ(greeting->body, "Hello, \"/next\"");
}

// The entries of an occurrence answer of n empty results, as the report writes them.
std::string emptyEntries(long n) {
  std::string out;
  for (long i = 0; i < n; ++i)
    out += i == 0 ? R"({"species":"","speciesKey":0})" : R"(,{"species":"","speciesKey":0})";
  return out;
}

TEST_F(Reports, AVeryLongReportIsSentWhileItIsWritten) {
  const long n = 100'000;  // a 3 MB report from an answer of a few kilobytes
  harness::RawResponse r =
      ask("/conservation/v1/country/fault-flood-" + std::to_string(n) + "&limit=3");
  EXPECT_EQ(r.field("Transfer-Encoding"), "chunked");
  const std::string expected =
      R"({"count":)" + std::to_string(n) + R"(,"results":[)" + emptyEntries(n) + "]}\n";
  ASSERT_GT(r.body.size(), expected.size());
  EXPECT_EQ(r.body.substr(r.body.size() - expected.size()), expected);
  // In several chunks, not one.
  EXPECT_GT(std::count(r.raw.begin(), r.raw.end(), '\n'), 2 + 2 * 3);
}

TEST_F(Reports, AnUpstreamAnswerIsReadUpToTheBodyLimit) {
  restart({.env = {"CONSERVATION_UPSTREAM_BODY_LIMIT=3000"}});
  struct Case {
    long entries;  // 3 bytes each
    std::string document;
  };
  const Case cases[] = {
      {900, R"({"count":900,"results":[)" + emptyEntries(900) + "]}\n"},
      {1100, R"({"count":0,"results":null})"
             "\n"},  // cut short: read as a malformed answer
  };
  for (const Case& c : cases) {
    std::string log;
    harness::RawResponse r =
        ask("/conservation/v1/country/fault-flood-" + std::to_string(c.entries) + "&limit=3", &log);
    EXPECT_EQ(r.body.substr(r.body.find('\n') + 1), c.document) << c.entries;
    EXPECT_EQ(log.find("Error:"), std::string::npos) << log;
  }
}

// Country reports for codes of `length` characters, each with its own last letters, printed
// in lines far longer than a pipe writes at once.
std::vector<std::string> longCodes(int count, std::size_t length) {
  std::vector<std::string> codes;
  for (int i = 0; i < count; ++i) {
    std::string tag = std::to_string(i);
    codes.push_back(std::string(length - tag.size(), 'Q') + tag);
  }
  return codes;
}

TEST_F(Reports, LongPrintsFromConcurrentReportsStayWhole) {
  restart({.stdoutToPipe = true});
  const std::vector<std::string> codes = longCodes(32, 12'000);
  std::string out;
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading) {
      out += service_->readPipe();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::unique_ptr<harness::RawClient>> clients;
  for (const std::string& code : codes) {
    clients.push_back(std::make_unique<harness::RawClient>(port_));
    clients.back()->send("GET /conservation/v1/country/" + code +
                         "&limit=1 HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  int answered = 0;
  for (auto& client : clients) answered += client->readResponse() ? 1 : 0;
  service_->settledOutput();  // the prints are in the pipe, not the file: just a pause
  reading = false;
  reader.join();
  out += service_->readPipe();
  EXPECT_EQ(answered, 32);
  // Every line that names a code names one of them whole, where it belongs.
  std::size_t named = 0;
  for (std::size_t at = 0; at < out.size();) {
    std::size_t end = out.find('\n', at);
    std::string_view line(out.data() + at, end - at);
    at = end + 1;
    if (line.find('Q') == std::string_view::npos) continue;
    ++named;
    // The code runs from its first letter to the next byte that cannot be part of it.
    std::size_t first = line.find('Q');
    std::size_t last = line.find_first_not_of("Q0123456789", first);
    std::string_view code =
        line.substr(first, last == std::string_view::npos ? line.npos : last - first);
    std::string_view before = line.substr(0, first);
    bool known = std::find(codes.begin(), codes.end(), code) != codes.end();
    bool placed =
        before == "CountryCode is: " || before == "Dette er vår url " + rest_ + "rest/v2/alpha/" ||
        before == "This is our url for species " + gbif_ + "v1/occurrence/search?country=" ||
        before == "Error:we have a problem Get " + rest_ + "rest/v2/alpha/" ||
        before == "Error:we have a problem Get " + gbif_ + "v1/occurrence/search?country=";
    EXPECT_TRUE(known && placed) << line.substr(0, 80) << "...";
  }
  // Per report: the code line, the address line, the search line, and two failure lines (the
  // mock refuses a target this long).
  EXPECT_EQ(named, 5u * 32);
}

TEST_F(Reports, AStalledLogReaderHoldsBackReportsButNotTheGreeting) {
  restart({.stdoutToPipe = true});
  // Each report prints about 50 KB; forty of them are more than the log may hold back.
  const std::vector<std::string> codes = longCodes(40, 12'000);
  std::vector<std::unique_ptr<harness::RawClient>> clients;
  for (const std::string& code : codes) {
    clients.push_back(std::make_unique<harness::RawClient>(port_));
    clients.back()->send("GET /conservation/v1/country/" + code +
                         "&limit=1 HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  {
    harness::RawClient greeter(port_, std::chrono::seconds(2));
    greeter.send("GET /meanwhile HTTP/1.1\r\nHost: t\r\n\r\n");
    auto greeting = greeter.readResponse();
    ASSERT_TRUE(greeting) << "the greeting waited for the log";
    EXPECT_EQ(greeting->body, "Hello, \"/meanwhile\"");
  }
  // Reading the log again lets every report finish, with every print in it.
  std::string out;
  int answered = 0;
  ASSERT_TRUE(eventually(
      [&] {
        out += service_->readPipe();
        return std::count(out.begin(), out.end(), '\n') >= 40 * 10;
      },
      std::chrono::seconds(20)));
  for (auto& client : clients) {
    if (client->readResponse()) ++answered;
  }
  EXPECT_EQ(answered, 40);
}

}  // namespace
