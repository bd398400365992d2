// The JSONTestSuite parsing corpus: y_ files must be accepted, n_ files rejected, i_ files
// answered one way or the other. Each file is read wrapped as the value of an unknown member
// (so the rules for skipped values are what is tested) and read on its own.
//
// The corpus is not part of the repository: it is looked for in ../shared beside the checkout.
// Without it the tests are skipped, and their names say why, since CTest shows a skipped test's
// name but not its message.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "tests/json/test_support.hpp"

namespace json {

using namespace webapp;
namespace {

namespace fs = std::filesystem;

const fs::path kCorpus = fs::path(CONSERVATION_SHARED_DIR) / "jsontestsuite" / "test_parsing";

// n_ files that are only malformed at the top: once wrapped in
// {...,"extra":<file>} the object is well-formed up to its closing brace, and what follows it
// is never looked at.
const std::set<std::string> kWellFormedOnceWrapped = {
    // {}} : the second brace closes the wrapping object, the third is trailing.
    "n_structure_object_followed_by_closing_object.json",
};

// n_ files that begin with a complete value followed by garbage: read on their own, the
// value is read and the rest never looked at.
const std::set<std::string> kValueThenGarbage = {
    "n_array_comma_after_close.json",                        // [""] then ,
    "n_array_extra_close.json",                              // ["x"] then ]
    "n_multidigit_number_then_00.json",                      // 123 then a NUL byte
    "n_object_trailing_comment.json",                        // {"a":"b"} then /**/
    "n_object_trailing_comment_open.json",                   // {"a":"b"} then /**//
    "n_object_trailing_comment_slash_open.json",             // {"a":"b"} then //
    "n_object_trailing_comment_slash_open_incomplete.json",  // {"a":"b"} then /
    "n_object_with_trailing_garbage.json",                   // {"a":"b"} then #
    "n_string_with_trailing_garbage.json",                   // "" then x
    "n_structure_array_trailing_garbage.json",               // [1] then x
    "n_structure_array_with_extra_array_close.json",         // [1] then ]
    "n_structure_close_unopened_array.json",                 // 1 then ]
    "n_structure_double_array.json",                         // [] then a second []
    "n_structure_number_with_trailing_garbage.json",         // 2 then @
    "n_structure_object_followed_by_closing_object.json",    // {} then }
    "n_structure_object_with_trailing_garbage.json",         // {"a": true} then "x"
    "n_structure_trailing_#.json",                           // {"a":"b"} then #{}
};

struct CorpusFile {
  std::string name;
  std::string bytes;
};

std::vector<CorpusFile> corpus() {
  std::vector<CorpusFile> files;
  for (const fs::directory_entry& e : fs::directory_iterator(kCorpus)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files.push_back({e.path().filename().string(), bytes.str()});
  }
  std::sort(files.begin(), files.end(),
            [](const CorpusFile& a, const CorpusFile& b) { return a.name < b.name; });
  return files;
}

bool completed(ReadOutcome o) {
  return o == ReadOutcome::ok || o == ReadOutcome::notAnObject || o == ReadOutcome::typeMismatch;
}

// The one parameter is whether the corpus is there, read when the tests are listed (CTest lists
// them as it runs them), so that the name of a skipped test tells what is missing.
class JsonTestSuite : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!GetParam()) GTEST_SKIP() << "no JSONTestSuite corpus at " << kCorpus;
  }
};

INSTANTIATE_TEST_SUITE_P(, JsonTestSuite, testing::Values(fs::is_directory(kCorpus)),
                         [](const testing::TestParamInfo<bool>& corpus) -> std::string {
                           return corpus.param ? "corpus" : "skipped_without_shared_jsontestsuite";
                         });

TEST_P(JsonTestSuite, WrappedAsAMemberValue) {
  const CollectionFromReq read7{.Count = 7, .Collection = std::vector<Result>{{"x", 1}}};
  for (const CorpusFile& f : corpus()) {
    SCOPED_TRACE(f.name);
    const std::string body =
        R"({"count":7,"results":[{"species":"x","speciesKey":1}],"extra":)" + f.bytes + "}";
    CollectionFromReq record;
    const ReadOutcome outcome = readJson(record, body);
    const char kind = f.name[0];
    if (kind == 'y' || kWellFormedOnceWrapped.count(f.name) != 0) {
      EXPECT_EQ(record, read7);
      EXPECT_EQ(outcome, ReadOutcome::ok);
    } else if (kind == 'n') {
      EXPECT_EQ(record, CollectionFromReq{});
      EXPECT_FALSE(completed(outcome)) << testing::PrintToString(outcome);
    } else {
      // i_: either answer, but a whole one.
      EXPECT_EQ(completed(outcome) ? read7 : CollectionFromReq{}, record);
    }
  }
}

TEST_P(JsonTestSuite, OnTheirOwn) {
  for (const CorpusFile& f : corpus()) {
    SCOPED_TRACE(f.name);
    CollectionFromReq record;
    const ReadOutcome outcome = readJson(record, f.bytes);
    const char kind = f.name[0];
    if (kind == 'y') {
      EXPECT_TRUE(completed(outcome)) << testing::PrintToString(outcome);
    } else if (kind == 'n') {
      EXPECT_EQ(completed(outcome), kValueThenGarbage.count(f.name) != 0)
          << testing::PrintToString(outcome);
    }
    // No corpus file holds a count or results member: the record stays zero either way.
    EXPECT_EQ(record, CollectionFromReq{});
  }
}

}  // namespace
}  // namespace json
