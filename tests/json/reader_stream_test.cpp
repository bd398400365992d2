// The reader as the upstream access uses it: realistic bodies in chunks, and input nested far
// deeper than any stack would allow.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "tests/json/test_support.hpp"

namespace json {

using namespace webapp;
namespace {

// Opens in binary mode so the bytes arrive unconverted. A file that cannot be opened is not
// reported here: it yields an empty string.
std::string fixture(const char* name) {
  std::ifstream in(std::string(CONSERVATION_JSON_FIXTURES) + "/" + name, std::ios::binary);
  std::ostringstream body;
  body << in.rdbuf();
  return body.str();
}

TEST(JsonReaderStream, OccurrenceAnswerReadsAlikeInEveryChunking) {
  const std::string body = fixture("occurrence_answer.json");
  // Makes a missing fixture, which reads as an empty string, fail here instead of as a confusing
  // record mismatch.
  ASSERT_GT(body.size(), 9000u);
  const auto read = test::readEveryWay<CollectionFromReq>(body);
  const CollectionFromReq expected{
      .Count = 765,
      .Collection = std::vector<Result>{{"\xC5\x92nanthe aquatica", 3034835},
                                        {"Quercus robur", 2878688},
                                        {"Boletus edulis", 5249522}}};
  EXPECT_EQ(read.record, expected);
  EXPECT_EQ(read.outcome, ReadOutcome::ok);
}

TEST(JsonReaderStream, SpeciesAndCountryAnswersReadAlikeInEveryChunking) {
  // Members the record has no place for, such as vernacularName and numDescendants, leave no trace
  // in the expected value.
  const std::string species =
      R"({"key":212,"nubKey":212,"taxonID":"gbif:212","kingdom":"Animalia","phylum":"Chordata",)"
      R"("kingdomKey":1,"classKey":212,"parent":"Chordata","scientificName":"Aves",)"
      R"("canonicalName":"Aves","vernacularName":"bird","authorship":"","nomenclaturalStatus":[],)"
      R"("numDescendants":52984,"issues":[],"class":"Aves","speciesKey":212})";
  const auto s = test::readEveryWay<SpeciesKeyBody>(species);
  EXPECT_EQ(s.record, (SpeciesKeyBody{212, "Animalia", "Chordata", "", "", "", "Aves", "Aves"}));
  EXPECT_EQ(s.outcome, ReadOutcome::ok);

  // The nested text in flags and translations must not reach the record, and each \/ in flag has
  // to come out as a plain slash.
  const std::string country =
      R"({"name":"Norway","topLevelDomain":[".no"],"alpha2Code":"NO","latlng":[62.0,10.0],)"
      R"("area":323802.0,"flags":{"svg":"https://flagcdn.com/no.svg"},"translations":{"de":"Norwegen"},)"
      R"("flag":"https:\/\/flagcdn.com\/no.svg","independent":true})";
  const auto c = test::readEveryWay<CntrInfo>(country);
  EXPECT_EQ(c.record, (CntrInfo{"https://flagcdn.com/no.svg", "Norway", "NO"}));
  EXPECT_EQ(c.outcome, ReadOutcome::ok);
}

TEST(JsonReaderStream, TenMillionOpeningBracketsEndEarlyWithoutStoring) {
  const std::string body(10'000'000, '[');
  CollectionFromReq record;
  // The input runs out before the outer array closes, so the answer is endOfInput and not
  // notAnObject.
  EXPECT_EQ(readJson(record, body), ReadOutcome::endOfInput);
  EXPECT_EQ(record, CollectionFromReq{});
}

TEST(JsonReaderStream, DeeplyNestedSkippedMembersDoNotStopTheRecord) {
  constexpr std::size_t kDepth = 1'000'000;
  // count stands before the deep member and results after it, so a correct record shows that the
  // reader came back out of all the levels.
  std::string arrays =
      "{\"count\":5,\"deep\":" + std::string(kDepth, '[') + std::string(kDepth, ']');
  arrays += ",\"results\":[{\"speciesKey\":1}]}";
  std::string objects = "{\"count\":5,\"deep\":";
  // Each pass opens one object whose only member holds the next. The null added below is the
  // innermost value, and kDepth braces close them again.
  for (std::size_t i = 0; i < kDepth; ++i) objects += "{\"a\":";
  objects += "null" + std::string(kDepth, '}') + ",\"results\":[{\"speciesKey\":1}]}";
  const CollectionFromReq expected{.Count = 5, .Collection = std::vector<Result>{{"", 1}}};
  for (const std::string* body : {&arrays, &objects}) {
    CollectionFromReq whole;
    EXPECT_EQ(readJson(whole, *body), ReadOutcome::ok);
    EXPECT_EQ(whole, expected);
    // A million opening brackets fill more than 60 pieces of 16384 bytes, so the nesting has to
    // carry over from piece to piece.
    EXPECT_EQ(test::readInPieces<CollectionFromReq>(*body, 16384),
              (test::Read<CollectionFromReq>{expected, ReadOutcome::ok}));
  }
}

}  // namespace
}  // namespace json
