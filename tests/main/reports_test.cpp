// End-to-end tests of the three reports: the service binary pointed at the mock upstream (GBIF
// on its plain port, REST Countries on its TLS port, trusting the test CA) through the
// settings, spoken to in raw HTTP, with its standard output checked line by line.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/harness/eventually.hpp"
#include "tests/harness/raw_client.hpp"
#include "tests/harness/service_process.hpp"
#include "tests/support/mock_upstream.hpp"

namespace {

using harness::eventually;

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

// Where the service's upstream addresses lead.
struct Upstreams {
  bool gbifListening = true;
  bool restListening = true;
  // REST Countries from a mock of its own that waits this long before each answer.
  std::chrono::milliseconds restDelay{0};
};

class Reports : public ::testing::Test {
 protected:
  void SetUp() override { start(true); }

  // Starts the mock and the service on ports of their own; without `gbifListening`, GBIF's
  // address names a port nothing listens on.
  void start(bool gbifListening, harness::SpawnOptions extra = {}) {
    start(Upstreams{.gbifListening = gbifListening}, std::move(extra));
  }

  void start(Upstreams upstreams, harness::SpawnOptions extra = {}) {
    mock_ = std::make_unique<mock::MockUpstream>();
    const std::string nowhere = "127.0.0.1:" + std::to_string(harness::freePort()) + "/";
    gbif_ = upstreams.gbifListening ? mock_->httpBase() : "http://" + nowhere;
    rest_ = mock_->httpsBase();
    if (upstreams.restDelay.count() > 0) {
      slowRest_ =
          std::make_unique<mock::MockUpstream>(mock::MockOptions{.delay = upstreams.restDelay});
      rest_ = slowRest_->httpsBase();
    }
    if (!upstreams.restListening) rest_ = "https://" + nowhere;
    port_ = harness::freePort();
    extra.env.push_back("CONSERVATION_GBIF_URL=" + gbif_);
    extra.env.push_back("CONSERVATION_RESTCOUNTRIES_URL=" + rest_);
    extra.env.push_back("CONSERVATION_CA_BUNDLE=" + mock::defaultCertDir() + "/ca.pem");
    extra.port = port_;
    service_ = std::make_unique<harness::ServiceProcess>(CONSERVATION_BINARY, extra);
    service_->requireListening(port_);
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
  void restart(harness::SpawnOptions extra, Upstreams upstreams = {}) {
    service_.reset();
    mock_.reset();
    slowRest_.reset();
    start(upstreams, std::move(extra));
  }

  // The loops finish setting up (their descriptors included) after the port already listens:
  // true once the count of the service's descriptors holds still.
  bool descriptorsSettled() {
    ask("/warm");
    std::size_t settled = service_->openDescriptors();
    return eventually([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::size_t now = service_->openDescriptors();
      bool same = now == settled;
      settled = now;
      return same;
    });
  }

  bool requested(const std::string& target) const {
    for (const std::string& t : mock_->targets()) {
      if (t == target) return true;
    }
    return false;
  }

  std::unique_ptr<mock::MockUpstream> mock_;
  std::unique_ptr<mock::MockUpstream> slowRest_;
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

// Whether `log` is plain text: no control character but the line feed, and no C1 in UTF-8.
bool plainText(const std::string& log) {
  for (std::size_t i = 0; i < log.size(); ++i) {
    const auto c = static_cast<unsigned char>(log[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7f) return false;
    if (c == 0xc2 && i + 1 < log.size() && (static_cast<unsigned char>(log[i + 1]) & 0xe0) == 0x80)
      return false;
  }
  return true;
}

TEST_F(Reports, ControlCharactersFromOutsideArePrintedEscaped) {
  struct Case {
    std::string path;
    std::size_t lines;                 // every print stays the lines it is meant to be
    std::vector<std::string> printed;  // lines the log holds, or their beginnings (ending "...")
  };
  const Case cases[] = {
      // A forged line in the code, a screen-clearing sequence, DEL and the 8-bit CSI elsewhere.
      {"/conservation/v1/country/NO%0ACountryCode%20is:%20SE&limit=3",
       10,
       {"CountryCode is: NO\\u000aCountryCode is: SE",
        "Dette er vår url " + rest_ + "rest/v2/alpha/NO%0ACountryCode%20is%3A%20SE"}},
      {"/conservation/v1/country/%1B%5B2J&limit=3%7F%C2%9B",
       10,
       {"CountryCode is: \\u001b[2J", "Limit is: 3\\u007f\\u009b",
        "This is limit number in getSpecByCountry function 3\\u007f\\u009b"}},
      // Upstream texts: the reason phrases, and a country's name in "after json decoder".
      {"/conservation/v1/country/fault-controls&limit=3",
       10,
       {"This is our response HTTP/1.1 200 OK\\u001b[2J\\u007f",
        "after json decoder {https://flagcdn.com/no.svg Nor\\u000away\\u001b[2J\\u0085 NO}",
        " and this is our resp HTTP/1.1 200 OK\\u001b[2J\\u007f"}},
      // A Location the client cannot follow, quoted in the failure cause.
      {"/conservation/v1/country/fault-badlocation&limit=3",
       11,
       {"Error:we have a problem Get " + rest_ +
        "rest/v2/alpha/fault-badlocation: failed to parse Location header "
        "\"/x\\u000dy\\u001b[2J\\u007f\": ..."}},
  };
  for (const Case& c : cases) {
    std::string log;
    EXPECT_EQ(ask(c.path, &log).status, 200) << c.path;
    EXPECT_TRUE(plainText(log)) << c.path << "\n" << log;
    EXPECT_EQ(static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')), c.lines)
        << c.path << "\n"
        << log;
    std::vector<std::string_view> lines;
    for (std::size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1)
      lines.emplace_back(log.data() + at, end - at);
    for (std::string_view want : c.printed) {
      const bool prefix = want.ends_with("...");
      if (prefix) want.remove_suffix(3);
      const bool found = std::any_of(lines.begin(), lines.end(), [&](std::string_view line) {
        return prefix ? line.starts_with(want) : line == want;
      });
      EXPECT_TRUE(found) << c.path << ": " << want << "\n" << log;
    }
  }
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

// CPU time the process has used, user and system, in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields 14 and 15, counted after the command name's closing parenthesis (field 2).
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skipped;
  for (int field = 3; field < 14; ++field) fields >> skipped;
  long user = 0, system = 0;
  fields >> user >> system;
  return user + system;
}

TEST_F(Reports, AGzipAnswerEndsWithItsStreamWhateverFollows) {
  const long before = cpuTicks(service_->pid());
  std::string log;
  harness::RawResponse r = ask("/conservation/v1/species/fault-gzip-tail", &log);
  EXPECT_EQ(log, "");
  // Both upstream connections are dropped, so nothing is left reading the endless bytes.
  EXPECT_TRUE(eventually([&] { return mock_->counters().open == 0; }));
  EXPECT_LT(cpuTicks(service_->pid()) - before, ::sysconf(_SC_CLK_TCK));  // well under 1 s
  EXPECT_EQ(r.body, ask("/conservation/v1/species/5231190").body);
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
      // Both lookups are sent at once, and both are cancelled while they wait; their lines are
      // those of one after the other.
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
  ASSERT_TRUE(descriptorsSettled());
  for (const Case& c : cases) {
    for (bool reset : {false, true}) {
      const std::size_t before = service_->openDescriptors();
      const std::size_t printed = service_->standardOutput().size();
      const std::uint64_t requestsBefore = mock_->counters().requests;
      {
        harness::RawClient client(port_);
        client.send("GET " + c.path + " HTTP/1.1\r\nHost: t\r\n\r\n");
        ASSERT_TRUE(eventually([&] { return mock_->counters().requests == requestsBefore + 2; }))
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
      EXPECT_EQ(mock_->counters().requests, requestsBefore + 2) << c.path;
    }
  }
}

// The country report's two lookups run at once: the search is asked while the country's answer
// is still on its way, and its lines still follow the country's. A failure of either leaves the
// other's document.
TEST_F(Reports, BothLookupsOfAReportRunAtOnceAndPrintInTheirOrder) {
  constexpr auto kRestDelay = std::chrono::milliseconds(1500);
  struct Case {
    const char* name;
    Upstreams upstreams;
    std::string body;
  };
  const Case cases[] = {
      {"the search answers first", {.restDelay = kRestDelay}, kNorway + kThreeInNorway},
      {"the search fails first",
       {.gbifListening = false, .restDelay = kRestDelay},
       kNorway + kNoCollection},
      {"the country fails", {.restListening = false}, kNoCountry + kThreeInNorway},
  };
  const std::string path = "/conservation/v1/country/NO&limit=3";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart({}, c.upstreams);
    const std::size_t printed = service_->standardOutput().size();
    harness::RawClient client(port_, std::chrono::seconds(10));
    client.send("GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n");
    if (c.upstreams.gbifListening) {
      // Long before the country's answer could have come.
      EXPECT_TRUE(eventually([&] { return requested("/v1/occurrence/search?country=NO&limit=3"); },
                             kRestDelay - std::chrono::milliseconds(500)));
    }
    auto r = client.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, c.body);
    const std::string log = service_->settledOutput().substr(printed);
    const std::string country = literal(rest_ + "rest/v2/alpha/NO");
    const std::string search = literal(gbif_ + "v1/occurrence/search?country=NO&limit=3");
    const std::string countryLines =
        c.upstreams.restListening
            ? "This is our response HTTP/1\\.1 200 OK\nafter json decoder "
              "\\{https://flagcdn\\.com/no\\.svg Norway NO\\}\n"
            : "This is our response <nil>\nError:we have a problem Get " + country + ": [^\n]+\n";
    const std::string searchLines =
        c.upstreams.gbifListening
            ? " and this is our resp HTTP/1\\.1 200 OK\n"
            : " and this is our resp <nil>\nError:we have a problem Get " + search + ": [^\n]+\n";
    const std::regex expected(
        " PartsOne: 5\n PartsOne\\[4\\]: 10\nCountryCode is: NO\nLimit is: 3\n"
        "Dette er vår url " +
        country + "\n" + countryLines +
        "This is limit number in getSpecByCountry function 3\n"
        "This is our url for species " +
        search + "\n" + searchLines);
    EXPECT_TRUE(std::regex_match(log, expected)) << log;
  }
}

// With the cache on, a report asked again is answered from what the first one was given: the
// same documents and the same lines, and no upstream request.
// The service's metrics page, from its metrics listener on `port`.
std::string scrape(unsigned short port) {
  std::string page;
  harness::eventually([&] {
    harness::RawClient client(port);
    if (!client.connected()) return false;
    client.send("GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n");
    auto answer = client.readResponse();
    if (answer) page = answer->body;
    return answer.has_value();
  });
  return page;
}

TEST_F(Reports, AReportFromTheCachePrintsWhatTheFirstPrinted) {
  const unsigned short metrics = harness::freePort();
  restart({.env = {"CONSERVATION_CACHE_TTL_SECONDS=60",
                   "CONSERVATION_METRICS_ADDR=127.0.0.1:" + std::to_string(metrics)}});
  for (const char* path :
       {"/conservation/v1/country/NO&limit=3", "/conservation/v1/species/5231190",
        "/conservation/v1/country/fault-controls&limit=3"}) {
    std::string firstLog, secondLog;
    const std::uint64_t before = mock_->counters().requests;
    harness::RawResponse first = ask(path, &firstLog);
    EXPECT_EQ(mock_->counters().requests, before + 2) << path;
    harness::RawResponse second = ask(path, &secondLog);
    EXPECT_EQ(mock_->counters().requests, before + 2) << path;
    EXPECT_EQ(second.body, first.body) << path;
    EXPECT_EQ(secondLog, firstLog) << path;
  }
  const std::string page = scrape(metrics);
  for (const char* line : {"conservation_upstream_cache_lookups_total{result=\"hit\"} 6\n",
                           "conservation_upstream_cache_lookups_total{result=\"miss\"} 6\n",
                           "conservation_upstream_cache_entries 6\n"}) {
    EXPECT_NE(page.find(line), std::string::npos) << line << page;
  }
}

TEST_F(Reports, AHungUpstreamTakesAboutOneTimeLimit) {
  const unsigned short metrics = harness::freePort();
  restart({.env = {"CONSERVATION_UPSTREAM_TIMEOUT_SECONDS=1",
                   "CONSERVATION_METRICS_ADDR=127.0.0.1:" + std::to_string(metrics)}});
  const auto started = std::chrono::steady_clock::now();
  std::string log;
  harness::RawResponse r = ask("/conservation/v1/country/fault-hang&limit=3", &log);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.body, kNoCountry + kNoCollection);
  // Both lookups ran out of time together, not one after the other.
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_LT(took, std::chrono::milliseconds(1900));
  const std::string cause = ": no complete answer within 1s\n";
  EXPECT_NE(log.find("This is our response <nil>\nError:we have a problem Get " + rest_ +
                     "rest/v2/alpha/fault-hang" + cause),
            std::string::npos)
      << log;
  EXPECT_TRUE(log.ends_with(" and this is our resp <nil>\nError:we have a problem Get " + gbif_ +
                            "v1/occurrence/search?country=fault-hang&limit=3" + cause))
      << log;
  const std::string page = scrape(metrics);
  for (const char* service : {"gbif", "restcountries"}) {
    const std::string line = std::string("conservation_upstream_requests_total{service=\"") +
                             service + "\",outcome=\"timeout\"} 1\n";
    EXPECT_NE(page.find(line), std::string::npos) << line << page;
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
    // Both lookups of each report held by the mock.
    ASSERT_TRUE(eventually([&] { return mock_->counters().requests >= 20u * (round + 1); }))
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
  // The wait grows while the flood holds on (a line a second shows it).
  EXPECT_TRUE(eventually([&] {
    return std::regex_search(service_->standardError(),
                             std::regex("; retrying in (1s|[1-9][0-9]+ms)\n"));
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
  const harness::ThreadCpus threads = harness::threadCpus(service_->pid());
  EXPECT_EQ(threads.singleCpu, 2) << "two loops";
  EXPECT_GE(threads.threads - threads.singleCpu, 2)
      << "the writers of standard output and standard error";
}

TEST_F(Reports, RequestsPipelinedBehindAReportAreNotAClose) {
  const std::string report =
      "GET /conservation/v1/species/fault-delay-100 HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string next = "GET /next HTTP/1.1\r\nHost: t\r\n\r\n";
  // In the same write as the report, or while the report waits for its upstream answer.
  for (bool together : {true, false}) {
    harness::RawClient client(port_);
    const std::uint64_t requestsBefore = mock_->counters().requests;
    client.send(together ? report + next : report);
    if (!together) {
      ASSERT_TRUE(eventually([&] { return mock_->counters().requests > requestsBefore; }));
      client.send(next);
    }
    auto answer = client.readResponse();
    auto greeting = client.readResponse();
    ASSERT_TRUE(answer && greeting) << (together ? "in one write" : "while the report runs");
    EXPECT_NE(answer->body.find(R"("canonicalName":"Passer domesticus")"), std::string::npos)
        << answer->body;
    EXPECT_EQ(greeting->body, "Hello, \"/next\"");
  }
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

// How many connections to `port` process `pid` holds open, listening sockets aside.
std::size_t clientConnections(pid_t pid, unsigned short port) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> sockets;  // inodes
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(proc + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string target = std::filesystem::read_symlink(it->path(), ec).string();
    if (target.starts_with("socket:[")) sockets.insert(target.substr(8, target.size() - 9));
  }
  char local[8];
  std::snprintf(local, sizeof local, ":%04X", port);
  std::size_t open = 0;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(proc + table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, localAddress, remote, state, queues, timer, retransmits, uid, timeout,
          inode;
      fields >> slot >> localAddress >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (localAddress.ends_with(local) && state != "0A" && sockets.contains(inode)) ++open;
    }
  }
  return open;
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The service's peak resident memory so far, in kB.
std::size_t peakResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  }
  return 0;
}
#endif

TEST_F(Reports, ReportsWhoseClientsLeaveWhileTheLogIsStalledLetGoOfWhatTheyHold) {
  restart({.stdoutToPipe = true, .cpus = 2});
  ASSERT_TRUE(descriptorsSettled());
  const std::size_t descriptors = service_->openDescriptors();
  // Each report's lines name its code, a 60 KB one, five times: a few reports are more than
  // the log may hold back.
  constexpr int kRounds = 4;
  constexpr int kClients = 100;
  const std::vector<std::string> codes = longCodes(kRounds * kClients, 60'000);
  for (int round = 0; round < kRounds; ++round) {
    {
      std::vector<std::unique_ptr<harness::RawClient>> leaving;
      for (int i = 0; i < kClients; ++i) {
        leaving.push_back(std::make_unique<harness::RawClient>(port_));
        leaving.back()->send("GET /conservation/v1/country/" + codes[round * kClients + i] +
                             "&limit=1 HTTP/1.1\r\nHost: t\r\n\r\n");
      }
    }  // and they leave
    // The connections of the clients that left are closed; the reports that had begun may
    // leave a few upstream connections to the client's pool, no more.
    ASSERT_TRUE(eventually([&] { return clientConnections(service_->pid(), port_) == 0; },
                           std::chrono::seconds(20)))
        << "round " << round << ": " << clientConnections(service_->pid(), port_)
        << " connections of clients that left are open";
    EXPECT_TRUE(eventually([&] { return service_->openDescriptors() <= descriptors + 16; }))
        << "round " << round << ": " << service_->openDescriptors() << " descriptors, "
        << descriptors << " before";
    harness::RawClient greeter(port_, std::chrono::seconds(2));
    greeter.send("GET /meanwhile HTTP/1.1\r\nHost: t\r\n\r\n");
    auto greeting = greeter.readResponse();
    ASSERT_TRUE(greeting) << "the greeting waited for the log";
    EXPECT_EQ(greeting->body, "Hello, \"/meanwhile\"");
  }

  // The log is read again: a report asked now comes out after every print made before it.
  harness::RawClient last(port_, std::chrono::seconds(30));
  last.send("GET /conservation/v1/country/NO&limit=1 HTTP/1.1\r\nHost: t\r\n\r\n");
  const std::string lastLine = "\n and this is our resp HTTP/1.1 200 OK\n";
  std::string out;
  ASSERT_TRUE(eventually(
      [&] {
        out += service_->readPipe();
        return out.ends_with(lastLine);
      },
      std::chrono::seconds(30)));
  ASSERT_TRUE(last.readResponse());
  out.resize(out.rfind(" PartsOne: 5\n"));  // the last report's own lines

  // Each report printed all of its lines, whole and in order, or none: those that had not
  // begun when their client left ended there.
  const std::string search = gbif_ + "v1/occurrence/search?country=";
  const std::vector<std::string> named = {
      "CountryCode is: ", "Dette er vår url " + rest_ + "rest/v2/alpha/",
      "Error:we have a problem Get " + rest_ + "rest/v2/alpha/",
      "This is our url for species " + search, "Error:we have a problem Get " + search};
  const std::vector<std::string> unnamed = {" PartsOne: 5",
                                            " PartsOne[4]: 60008",
                                            "Limit is: 1",
                                            "This is our response <nil>",
                                            "This is limit number in getSpecByCountry function 1",
                                            " and this is our resp <nil>"};
  std::map<std::string, std::size_t> progress;  // code: how many named lines so far
  std::size_t lines = 0;
  for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string_view line(out.data() + at, end - at);
    ++lines;
    const std::size_t q = line.find('Q');
    if (q == std::string_view::npos) {
      EXPECT_NE(std::find(unnamed.begin(), unnamed.end(), line), unnamed.end()) << line;
      continue;
    }
    const std::size_t codeEnd = line.find_first_not_of("Q0123456789", q);
    const std::string code(
        line.substr(q, codeEnd == std::string_view::npos ? line.npos : codeEnd - q));
    std::size_t& seen = progress[code];
    ASSERT_LT(seen, named.size()) << code.substr(code.size() - 8);
    EXPECT_EQ(line.substr(0, q), named[seen]) << line.substr(0, 120);
    EXPECT_NE(std::find(codes.begin(), codes.end(), code), codes.end()) << line.substr(0, 120);
    ++seen;
  }
  ASSERT_FALSE(progress.empty());
  for (const auto& [code, seen] : progress)
    EXPECT_EQ(seen, named.size()) << code.substr(code.size() - 8);
  EXPECT_EQ(lines, progress.size() * (named.size() + unnamed.size()));
  // What waited in the log: the high-water mark, and what the few reports under way when it
  // was crossed still printed. Every report printing would have been 120 MB.
  EXPECT_LT(out.size(), 16u * 1024 * 1024);
  EXPECT_LT(progress.size(), codes.size() / 4);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // (theirs is far more)
  EXPECT_LT(peakResidentKb(service_->pid()), 128u * 1024) << "kB at the most";
#endif
}

}  // namespace
