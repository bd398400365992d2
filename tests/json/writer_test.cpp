/*
 * Pins down the JSON writer's output byte for byte, then checks that the reader accepts it. Whole
 * records go through writeJson and are compared with exact text, so member names, their order and
 * the closing line feed are all fixed here. Escaping is tested apart from the records through
 * appendJsonString, which makes a failure there point at the text rules and not at a record's
 * layout. The last test feeds written text to readJson and compares records instead of bytes.
 */
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "tests/json/test_support.hpp"
#include "webapp/record_json.hpp"

namespace json {

using namespace webapp;
namespace {

using namespace std::string_literals;

// writeJson appends, so starting from an empty string leaves this record's text alone to compare.
template <class Record>
std::string written(const Record& r) {
  std::string out;
  writeJson(out, r);
  return out;
}

TEST(JsonWriter, WritesEveryFieldInOrderThenALineFeed) {
  EXPECT_EQ(written(CollectionFromReq{}), "{\"count\":0,\"results\":null}\n");
  // An engaged but empty collection gives [], while the absent one above gives null; the two must
  // stay distinct.
  EXPECT_EQ(written(CollectionFromReq{.Count = 3, .Collection = std::vector<Result>{}}),
            "{\"count\":3,\"results\":[]}\n");
  EXPECT_EQ(
      written(CollectionFromReq{
          .Count = -765, .Collection = std::vector<Result>{{"Passer domesticus", 5231190}, {}}}),
      "{\"count\":-765,\"results\":[{\"species\":\"Passer domesticus\",\"speciesKey\":5231190},"
      "{\"species\":\"\",\"speciesKey\":0}]}\n");
  EXPECT_EQ(
      written(CntrInfo{"https://flagcdn.com/no.svg", "Norway", "NO"}),
      "{\"flag\":\"https://flagcdn.com/no.svg\",\"name\":\"Norway\",\"alpha2Code\":\"NO\"}\n");
  EXPECT_EQ(
      written(SpeciesKeyBody{212, "Animalia", "Chordata", "", "", "", "Aves", "Aves"}),
      "{\"specieskey\":212,\"kingdom\":\"Animalia\",\"phylum\":\"Chordata\",\"order\":\"\","
      "\"family\":\"\",\"genus\":\"\",\"scientificName\":\"Aves\",\"canonicalName\":\"Aves\"}\n");
  // The magnitude of INT64_MIN is one more than INT64_MAX, so negating it before printing the
  // digits would overflow.
  EXPECT_EQ(written(SpeciesYear{INT64_MIN}), "{\"bracketYear\":-9223372036854775808}\n");
  // Uptime is written as a count of nanoseconds: 1 s becomes 1000000000.
  EXPECT_EQ(
      written(Diagnostics{200, 200, "Version 1", std::chrono::seconds(1)}),
      "{\"Gbif\":200,\"Restcountries\":200,\"Version\":\"Version 1\",\"Uptime\":1000000000}\n");
  EXPECT_EQ(written(Diagnostics{-1, 0, "", std::chrono::nanoseconds(-5)}),
            "{\"Gbif\":-1,\"Restcountries\":0,\"Version\":\"\",\"Uptime\":-5}\n");
}

TEST(JsonWriter, AppendsToWhatIsAlreadyThere) {
  std::string out;
  writeJson(out, SpeciesYear{1758});
  // Had this call cleared its output first, the 1758 line would be gone.
  writeJson(out, SpeciesYear{0});
  EXPECT_EQ(out, "{\"bracketYear\":1758}\n{\"bracketYear\":0}\n");
}

TEST(JsonWriter, EscapesTexts) {
  struct TextCase {
    const char* what;
    std::string text;
    std::string json;  // quotes excluded
  };
  const std::vector<TextCase> cases = {
      {"quote and backslash", "a\"b\\c", R"(a\"b\\c)"},
      {"line feed, carriage return, tab", "\n\r\t", R"(\n\r\t)"},
      {"other control bytes", "\x01\x08\x0C\x1F"s + '\0', R"(\u0001\u0008\u000c\u001f\u0000)"},
      {"HTML characters", "<a href>&", R"(\u003ca href\u003e\u0026)"},
      {"slash and DEL as they are", "/\x7F", "/\x7F"},
      {"line and paragraph separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"(a\u2028b\u2029)"},
      {"neighbours of the separators", "\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},
      {"valid UTF-8",
       "R\xC3\xB8"
       "d \xF0\x9F\x98\x80",
       "R\xC3\xB8"
       "d \xF0\x9F\x98\x80"},
      {"encoded surrogate", "\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},
      {"overlong", "\xC0\xAF", R"(\ufffd\ufffd)"},
      {"cut-off sequence before a letter",
       "\xE2\x82"
       "a",
       R"(\ufffd\ufffda)"},
      {"cut-off sequence at the end", "\xF0\x9F", R"(\ufffd\ufffd)"},
      {"byte FF and a lone continuation", "\xFF\x80", R"(\ufffd\ufffd)"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    appendJsonString(out, c.text);
    EXPECT_EQ(out, "\"" + c.json + "\"");
  }
}

TEST(JsonWriter, WhatIsWrittenReadsBackAsTheSameRecord) {
  const CollectionFromReq collection{
      .Count = INT64_MAX,
      .Collection =
          std::vector<Result>{{"Amanita muscaria \"<&>\"\n\x01", -1}, {"\xE2\x80\xA8", 0}}};
  const SpeciesKeyBody species{212,
                               "Animalia",
                               "Chordata",
                               "\\",
                               "/",
                               "\t",
                               "R\xC3\xB8"
                               "d",
                               "\x7F"};
  CollectionFromReq collectionBack;
  SpeciesKeyBody speciesBack;
  EXPECT_EQ(readJson(collectionBack, written(collection)), ReadOutcome::ok);
  EXPECT_EQ(readJson(speciesBack, written(species)), ReadOutcome::ok);
  EXPECT_EQ(collectionBack, collection);
  EXPECT_EQ(speciesBack, species);
}

}  // namespace
}  // namespace json
