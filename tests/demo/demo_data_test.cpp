// The demo's data set as the service reads it through the mock upstream's routes, and the
// mock's occurrence search answered from a file: cut to the limit, gzip-encoded on request,
// and the generator's answer as before for a country without a file.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <zlib.h>

#include "json/reader.hpp"
#include "tests/support/occurrence_search.hpp"
#include "tests/support/routes.hpp"
#include "webapp/record_json.hpp"

namespace {

// Decompresses a whole gzip body in steps of up to 64 KiB. Input that isn't gzip, or that stops
// early, gives the marker "(not gzip)", so a comparison with an expected JSON body fails visibly.
std::string gunzip(const std::string& data) {
  // The braces zero the struct: inflateInit2 reads the allocator members, and null there selects
  // zlib's own.
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return {};  // 16: a gzip header and trailer
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[65536];
  int result = Z_OK;
  // Z_OK means there may be more to do. Truncated input can't loop forever: once nothing more can
  // be read or written, inflate returns Z_BUF_ERROR.
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    result = inflate(&stream, Z_NO_FLUSH);
    // avail_out is what inflate left unused, so the difference is the number of bytes it wrote in
    // this step.
    out.append(chunk, sizeof chunk - stream.avail_out);
  }
  inflateEnd(&stream);
  return result == Z_STREAM_END ? out : "(not gzip)";
}

std::string searchTarget(const std::string& query) {
  return "/v1/occurrence/search?" + query;
}

// An occurrence answer of 25 results with species keys 1 to 25; their members hold brackets
// and escaped quotes inside strings, and arrays and objects nested.
constexpr int kFileResults = 25;
// The count is far above the 25 results and the limit is fixed at 20, so a cut that rewrote either
// to fit the request would show up in the body comparison.
const std::string kHead =
    R"({"offset":0,"limit":20,"endOfRecords":false,"count":123456,"results":[)";
// A member after the array: the cut has to find the bracket that closes the results and go on from
// there.
const std::string kTail = R"(],"facets":[]})";

// The title decodes to: a ]} "[{" b. A scan that counted brackets without following strings and
// their escapes would end the result too early. The keys, from 4000000001 on, don't fit a signed
// 32-bit integer.
std::string fileResult(int key) {
  return R"({"key":)" + std::to_string(4000000000L + key) + R"(,"species":"Species )" +
         std::to_string(key) + R"(","speciesKey":)" + std::to_string(key) +
         R"(,"media":[{"title":"a ]} \"[{\" b","tags":[["x"],{"y":"}"}]}],"issues":[]})";
}

// Gives each test a new directory holding one occurrence file, for the country code ZZ, and routes
// that read from it.
class OccurrenceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, not a pointer to a literal, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/conservation-occurrences-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::string body = kHead;
    for (int key = 1; key <= kFileResults; ++key) {
      if (key > 1) body += ", ";  // a space too: not every answer is compact
      body += fileResult(key);
    }
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the routes are made. The newline at its end is not part of the answer the tests
    // expect.
    std::ofstream(dir_ / "occurrences_ZZ.json") << body + kTail << "\n";
    routes_.emplace(dir_.string());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  // Optional because the directory's name is known only in SetUp.
  std::optional<mock::Routes> routes_;
};

TEST_F(OccurrenceFile, ServesTheFileCutToTheLimit) {
  struct Case {
    const char* query;
    int results;
  };
  // A limit that isn't a number counts as absent and gives 20, a negative one gives 0, and one
  // above the file's 25 results gives all 25. 24 and 25 check both sides of that edge.
  const Case cases[] = {
      {"country=ZZ&limit=3", 3},    {"country=zz&limit=3", 3},  // the code in either case
      {"country=ZZ", 20},                                       // GBIF's default limit
      {"limit=7&country=ZZ", 7},    {"country=ZZ&limit=many", 20}, {"country=ZZ&limit=0", 0},
      {"country=ZZ&limit=300", 25}, {"country=ZZ&limit=-2", 0},    {"country=ZZ&limit=25", 25},
      {"country=ZZ&limit=24", 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    mock::Answer answer = routes_->answer(searchTarget(c.query), false);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_FALSE(answer.gzip);
    std::string expected = kHead;
    for (int key = 1; key <= c.results; ++key) {
      if (key > 1) expected += ", ";
      expected += fileResult(key);
    }
    // Compared byte for byte, so the separators between the results kept must survive and none may
    // be left after the last.
    EXPECT_EQ(answer.body, expected + kTail);

    webapp::CollectionFromReq read;
    ASSERT_EQ(json::readJson(read, answer.body), json::ReadOutcome::ok);
    EXPECT_EQ(read.Count, 123456);
    // With limit=0 the array is empty but must still be read as present.
    ASSERT_TRUE(read.Collection);
    EXPECT_EQ(read.Collection->size(), static_cast<std::size_t>(c.results));
  }
}

TEST_F(OccurrenceFile, GzipsWhenTheRequestAcceptsIt) {
  const std::string target = searchTarget("country=ZZ&limit=5");
  const std::string plain = routes_->answer(target, false).body;
  mock::Answer answer = routes_->answer(target, true);
  EXPECT_TRUE(answer.gzip);
  EXPECT_NE(std::find(answer.fields.begin(), answer.fields.end(),
                      std::pair<std::string, std::string>("Content-Encoding", "gzip")),
            answer.fields.end());
  // Compared after decompression, as the compressed bytes depend on the zlib in use.
  EXPECT_EQ(gunzip(answer.body), plain);
}

// The fixture's directory has no file for NO, so the answer must equal the generator's own, plain
// or compressed.
TEST_F(OccurrenceFile, OtherCountriesStillComeFromTheGenerator) {
  for (bool gzip : {false, true}) {
    mock::Answer answer = routes_->answer(searchTarget("country=NO&limit=4"), gzip);
    EXPECT_EQ(gzip ? gunzip(answer.body) : answer.body, mock::occurrenceSearch("NO", 4));
  }
}

// The year in the brackets of a scientific name, "Passer domesticus (Linnaeus, 1758)", or 0.
std::int64_t bracketYear(const std::string& scientificName) {
  std::smatch match;
  // The year must stand right before the closing bracket: "(Linnaeus, 1758)" gives 1758, and the
  // same words without brackets give 0. The \b rejects the last four digits of a longer number.
  static const std::regex kBracket(R"(\([^)]*\b(\d{4})\))");
  return std::regex_search(scientificName, match, kBracket) ? std::stoll(match[1]) : 0;
}

// Every country of demo/data, and every species its occurrences name, read as the service
// reads them: the occurrence answer gzip-encoded, as GBIF sends it to the service.
TEST(DemoData, EveryCountryAndTheSpeciesItsOccurrencesNameAreFilledIn) {
  mock::Routes routes(CONSERVATION_DEMO_DATA);
  std::set<std::string> countries;
  // Keyed by species, so one found in several countries is checked once; emplace keeps the first
  // name seen.
  std::map<std::int64_t, std::string> species;
  for (const auto& entry : std::filesystem::directory_iterator(CONSERVATION_DEMO_DATA)) {
    const std::string name = entry.path().stem().string();
    if (!name.starts_with("country_")) continue;
    // 8 is the length of "country_": "country_NO" gives "NO".
    const std::string code = name.substr(8);
    std::string lower = code;
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    SCOPED_TRACE(code);
    countries.insert(code);

    webapp::CntrInfo country;
    EXPECT_EQ(json::readJson(country, routes.answer("/rest/v2/alpha/" + lower, false).body),
              json::ReadOutcome::ok);
    EXPECT_EQ(country.Flag, "https://flagcdn.com/" + lower + ".svg");
    EXPECT_FALSE(country.Name.empty());
    EXPECT_EQ(country.CountryCode, code);

    mock::Answer search = routes.answer(searchTarget("country=" + code + "&limit=300"), true);
    webapp::CollectionFromReq occurrences;
    ASSERT_EQ(json::readJson(occurrences, gunzip(search.body)), json::ReadOutcome::ok);
    EXPECT_GT(occurrences.Count, 0);
    ASSERT_TRUE(occurrences.Collection);
    EXPECT_FALSE(occurrences.Collection->empty());
    for (const webapp::Result& result : *occurrences.Collection) {
      EXPECT_FALSE(result.Species.empty());
      EXPECT_GT(result.SpeciesKey, 0);
      species.emplace(result.SpeciesKey, result.Species);
    }
  }
  // Without this check an empty data directory would pass, as neither loop would run.
  for (const char* nordic : {"NO", "SE", "DK", "FI", "IS"}) {
    EXPECT_TRUE(countries.contains(nordic)) << nordic;
  }

  for (const auto& [key, canonicalName] : species) {
    SCOPED_TRACE(canonicalName);
    const std::string path = "/v1/species/" + std::to_string(key);
    webapp::SpeciesKeyBody record;
    EXPECT_EQ(json::readJson(record, routes.answer(path, false).body), json::ReadOutcome::ok);
    EXPECT_EQ(record.Key, key);
    EXPECT_EQ(record.CanonicalName, canonicalName);
    for (const std::string* text : {&record.Kingdom, &record.Phylum, &record.Order, &record.Family,
                                    &record.Genus, &record.ScientificName}) {
      EXPECT_FALSE(text->empty());
    }
    webapp::SpeciesYear year;
    EXPECT_EQ(json::readJson(year, routes.answer(path + "/name", false).body),
              json::ReadOutcome::ok);
    // Year is expected to be 0 where the scientific name has no bracketed year.
    EXPECT_EQ(year.Year, bracketYear(record.ScientificName));
  }
}

}  // namespace
