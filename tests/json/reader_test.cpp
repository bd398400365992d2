// Reading rules, one table per group; every case is also read in every chunking.
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/json/test_support.hpp"

namespace json {

using namespace webapp;
namespace {

using namespace std::string_literals;
using test::readEveryWay;
using Results = std::vector<Result>;

// One row of a table. Record and outcome are expected separately because a body can fail in part:
// a member of the wrong type gives a mismatch while the members around it are still stored.
template <class Record>
struct Case {
  // Shown in failure messages through SCOPED_TRACE, so give it wording that singles out the row
  // within its table.
  const char* what;
  // Raw bytes, not necessarily valid UTF-8. A plain literal converted to this string ends at its
  // first NUL, so a body holding one needs the s suffix.
  std::string body;
  Record expected;
  ReadOutcome outcome;
};

// Callers have to name Record in angle brackets, because it cannot be deduced from a braced list
// of rows.
template <class Record>
void checkCases(const std::vector<Case<Record>>& cases) {
  for (const Case<Record>& c : cases) {
    // Lives until the end of the iteration, so both checks below report the row they belong to.
    SCOPED_TRACE(c.what);
    const test::Read<Record> read = readEveryWay<Record>(c.body);
    // EXPECT rather than ASSERT, so a wrong record still lets the outcome be compared and the
    // remaining rows run.
    EXPECT_EQ(read.record, c.expected);
    EXPECT_EQ(read.outcome, c.outcome);
  }
}

// Short names that keep a row readable. In these tables the syntax, eof and notObject rows expect
// an untouched record, whereas mismatch rows keep what could be stored.
constexpr auto ok = ReadOutcome::ok;
constexpr auto syntax = ReadOutcome::syntaxError;
constexpr auto eof = ReadOutcome::endOfInput;
constexpr auto notObject = ReadOutcome::notAnObject;
constexpr auto mismatch = ReadOutcome::typeMismatch;

TEST(JsonReader, StoresNothingUnlessTheFirstValueIsAWellFormedObject) {
  // Expected wherever the body is rejected. Several of those bodies carry a valid count of 1
  // before the fault, such as {"count":1,}, so a reader that stored members as it met them would
  // leave 1 here and fail.
  const CollectionFromReq zero{};
  // What the accepted bodies give. Collection is initialised from empty braces because none of
  // them has a results member.
  const CollectionFromReq one{.Count = 1, .Collection = {}};
  // Input that stops early and input that is wrong are told apart: a body ending in tr is
  // endOfInput, but tru followed by a bracket is a syntax error. With -0x the answer is
  // notAnObject, so the kind of the top value counts before the stray x does. In the deep close
  // that does not match, one brace and 129 brackets close 130 brackets; the totals agree, so
  // counting depth alone would accept it and the kind of each open container has to be remembered.
  checkCases<CollectionFromReq>({
      {"empty body", "", zero, eof},
      {"white space only", " \t\r\n", zero, eof},
      {"leading white space", " \r\n\t{\"count\":1}", one, ok},
      {"byte order mark", "\xEF\xBB\xBF{\"count\":1}", zero, syntax},
      {"form feed is no white space", "\f{\"count\":1}", zero, syntax},
      {"bytes after the value are never looked at", "{\"count\":1}garbage\x01\xFF", one, ok},
      {"a second value is never looked at", "{\"count\":1}{\"count\":2}", one, ok},
      {"cut off in a member", "{\"count\":1,\"results\":[{\"species\":\"A\"}", zero, eof},
      {"cut off in a skipped string", "{\"count\":1,\"x\":\"abc", zero, eof},
      {"cut off in a number", "{\"count\":12", zero, eof},
      {"cut off in a literal", "{\"count\":1,\"x\":tr", zero, eof},
      {"trailing comma", "{\"count\":1,}", zero, syntax},
      // Containers nested past 64 levels inside a member that maps onto nothing.
      {"deep nesting in a skipped member",
       "{\"x\":" + std::string(130, '[') + std::string(130, ']') + ",\"count\":1}", one, ok},
      {"a deep close that does not match",
       "{\"x\":" + std::string(130, '[') + "}" + std::string(129, ']') + ",\"count\":1}", zero,
       syntax},
      {"objects deep in a skipped list",
       "{\"x\":[" + std::string(70, '[') + "{\"a\":{\"b\":[1,\"c\",true]}}" + std::string(70, ']') +
           "],\"count\":1}",
       one, ok},
      {"trailing comma in array", "{\"count\":1,\"x\":[1,]}", zero, syntax},
      {"missing colon", "{\"count\" 1}", zero, syntax},
      {"mismatched bracket", "{\"count\":1,\"x\":[1}}", zero, syntax},
      {"comment", "{\"count\":1/*c*/}", zero, syntax},
      {"single quotes", "{'count':1}", zero, syntax},
      {"array at the top", "[{\"count\":1}]", zero, notObject},
      {"string at the top", "\"count\"", zero, notObject},
      {"number at the top", "12", zero, notObject},
      {"number at the top followed by garbage", "-0x", zero, notObject},
      {"null at the top", "null", zero, notObject},
      {"true at the top", "true", zero, notObject},
      {"malformed member that is skipped", "{\"count\":1,\"x\":[1,{\"a\":tru}]}", zero, syntax},
      {"leading zero in a skipped number", "{\"x\":01,\"count\":1}", zero, syntax},
      {"control byte in a skipped string", "{\"x\":\"a\x01\",\"count\":1}", zero, syntax},
      {"unknown escape", "{\"x\":\"\\q\",\"count\":1}", zero, syntax},
      {"short \\u escape", "{\"x\":\"\\u12\",\"count\":1}", zero, syntax},
      {"non-hex \\u escape", "{\"x\":\"\\u12G4\",\"count\":1}", zero, syntax},
      {"bad number forms", "{\"x\":[-0,0.5,1e5,1E+5,-1.5e-7],\"y\":[.5],\"count\":1}", zero,
       syntax},
      {"plus sign", "{\"count\":+1}", zero, syntax},
      {"bare fraction dot", "{\"count\":1.}", zero, syntax},
      {"bare exponent", "{\"count\":1e}", zero, syntax},
      {"NaN", "{\"count\":NaN}", zero, syntax},
      {"names must be strings", "{count:1}", zero, syntax},
  });
}

// An integer is judged by its spelling, not its value: 12.0 and 1e2 are whole numbers, yet both
// are mismatches. A mismatch or a null leaves the field as it was, so 5 followed by 5.5 stays 5.
TEST(JsonReader, IntegerFieldsTakeOnlyIntegersInRange) {
  auto count = [](std::int64_t n) { return CollectionFromReq{.Count = n, .Collection = {}}; };
  // The limits are not symmetric: 9223372036854775808 fits only with a minus sign, so reading the
  // digits as a positive int64 and negating afterwards would lose the smallest value. A mismatch
  // does not end the reading either: after a count of 12.0 the results that follow are still
  // stored, and the outcome still reports the mismatch.
  checkCases<CollectionFromReq>({
      {"plain", "{\"count\":765}", count(765), ok},
      {"negative", "{\"count\":-12}", count(-12), ok},
      {"minus zero", "{\"count\":-0}", count(0), ok},
      {"largest", "{\"count\":9223372036854775807}", count(INT64_MAX), ok},
      {"smallest", "{\"count\":-9223372036854775808}", count(INT64_MIN), ok},
      {"one past the largest", "{\"count\":9223372036854775808}", count(0), mismatch},
      {"one past the smallest", "{\"count\":-9223372036854775809}", count(0), mismatch},
      {"far out of range", "{\"count\":123456789012345678901234567890}", count(0), mismatch},
      {"fraction", "{\"count\":12.0}", count(0), mismatch},
      {"exponent", "{\"count\":1e2}", count(0), mismatch},
      {"string of digits", "{\"count\":\"12\"}", count(0), mismatch},
      {"true", "{\"count\":true}", count(0), mismatch},
      {"object", "{\"count\":{\"a\":1}}", count(0), mismatch},
      {"array", "{\"count\":[1]}", count(0), mismatch},
      {"null leaves it", "{\"count\":5,\"count\":null}", count(5), ok},
      {"mismatch leaves the earlier value", "{\"count\":5,\"count\":5.5}", count(5), mismatch},
      {"later wins", "{\"count\":4,\"count\":5}", count(5), ok},
      {"reading goes on after a mismatch",
       "{\"count\":12.0,\"results\":[{\"species\":\"A\",\"speciesKey\":1}]}",
       CollectionFromReq{.Count = 0, .Collection = Results{{"A", 1}}}, mismatch},
      {"string count, results still read", "{\"count\":\"12\",\"results\":[]}",
       CollectionFromReq{.Count = 0, .Collection = Results{}}, mismatch},
  });
}

// Repeated arrays are read into the entries already there instead of starting afresh, which is why
// several rows give the same member two or three times.
TEST(JsonReader, ListFieldsFollowTheirArrays) {
  // Takes Results by value so that rows can pass nested braces. Mind the depth: list({}) has no
  // entries, while list({{}}) has one default entry.
  const auto list = [](Results entries) {
    return CollectionFromReq{.Count = 0, .Collection = std::move(entries)};
  };
  // Collection left at its default, the expectation for null and for a missing member. An empty
  // array is written as list({}) instead, since it counts as a present list.
  const CollectionFromReq absent{};
  // Shrinking hides entries without clearing them. In the row with three arrays, the first stores
  // A and B, the second has one element and turns the first entry into {"A", 1}, and the third has
  // three empty objects, so B reappears with key 0 and a fresh entry follows. Null does clear: an
  // entry read after it starts from zero. An element that is no object still takes up a position,
  // giving a zero entry in a new slot or leaving the old entry, and it is a mismatch unless it is
  // null.
  checkCases<CollectionFromReq>({
      {"empty array is a present empty list", "{\"results\":[]}", list({}), ok},
      {"null is absent", "{\"results\":null}", absent, ok},
      {"missing is absent", "{\"count\":0}", absent, ok},
      {"entries in order",
       "{\"results\":[{\"species\":\"A\",\"speciesKey\":1},{\"speciesKey\":2,\"species\":\"B\"}]}",
       list({{"A", 1}, {"B", 2}}), ok},
      {"a number among the objects is a zero entry",
       "{\"results\":[{\"species\":\"A\",\"speciesKey\":1},5,{\"species\":\"B\"}]}",
       list({{"A", 1}, {}, {"B", 0}}), mismatch},
      {"null element is a zero entry", "{\"results\":[null,{\"speciesKey\":3}]}",
       list({{}, {"", 3}}), ok},
      {"array element", "{\"results\":[[{\"speciesKey\":3}]]}", list({{}}), mismatch},
      {"a string leaves the list", "{\"results\":[{\"speciesKey\":1}],\"results\":\"x\"}",
       list({{"", 1}}), mismatch},
      {"an object leaves the list", "{\"results\":{\"speciesKey\":1}}", absent, mismatch},
      {"a number leaves the list", "{\"results\":5}", absent, mismatch},
      {"later array reads over the earlier entries",
       "{\"results\":[{\"species\":\"A\",\"speciesKey\":1},{\"species\":\"B\",\"speciesKey\":2}],"
       "\"results\":[{\"speciesKey\":9}]}",
       list({{"A", 9}}), ok},
      {"cut-off entries come back when a later array grows again",
       "{\"results\":[{\"species\":\"A\"},{\"species\":\"B\"}],\"results\":[{\"speciesKey\":1}],"
       "\"results\":[{},{},{}]}",
       list({{"A", 1}, {"B", 0}, {}}), ok},
      {"non-object element leaves the earlier entry",
       "{\"results\":[{\"species\":\"A\"},{\"species\":\"B\"}],\"results\":[7,null]}",
       list({{"A", 0}, {"B", 0}}), mismatch},
      {"empty array after entries", "{\"results\":[{\"species\":\"A\"}],\"results\":[]}", list({}),
       ok},
      {"an empty array keeps the entries for a later array",
       "{\"results\":[{\"species\":\"A\"}],\"results\":[],\"results\":[{\"speciesKey\":1}]}",
       list({{"A", 1}}), ok},
      {"null drops the earlier entries",
       "{\"results\":[{\"species\":\"A\"}],\"results\":null,\"results\":[{}]}", list({{}}), ok},
      {"null after an array", "{\"results\":[{\"species\":\"A\"}],\"results\":null}", absent, ok},
      {"entries skip what they do not know",
       "{\"results\":[{\"key\":1,\"species\":\"A\",\"media\":[{\"x\":[1,{}]}],\"speciesKey\":2}]}",
       list({{"A", 2}}), ok},
  });
}

// name with every letter written as a \u escape.
std::string escapedLetters(std::string_view name) {
  std::string out;
  for (const char c : name) {
    constexpr char kHex[] = "0123456789abcdef";
    out += "\\u00";
    // char may be signed, and shifting a negative value would give a negative index into kHex,
    // hence the cast. The mask on the next line yields 0 to 15 either way.
    out += kHex[static_cast<unsigned char>(c) >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

// Matching works on the decoded name, so a character written raw and the same one written as an
// escape give the same result. Names that match nothing are skipped without changing the outcome.
TEST(JsonReader, MemberNamesMatchExactlyThenFoldedInDeclarationOrder) {
  // Sets a single member on a default record, so the rest of the expected record stays at its
  // defaults.
  auto key = [](std::int64_t k) {
    SpeciesKeyBody r;
    r.Key = k;
    return r;
  };
  auto kingdom = [](std::string k) {
    SpeciesKeyBody r;
    r.Kingdom = std::move(k);
    return r;
  };
  // Besides ASCII case, two characters fold: U+017F (bytes C5 BF) stands for s and U+212A (bytes
  // E2 84 AA) for k. Dotless i and fullwidth k do not. Where two spellings reach the same field,
  // the order in the body decides, not how closely they match. The literals with the Kelvin sign
  // are split before "ey" because a hex escape in C++ takes in following hex digits, and e is one.
  checkCases<SpeciesKeyBody>({
      {"speciesKey folds onto specieskey", "{\"key\":212,\"speciesKey\":5}", key(5), ok},
      {"SPECIESKEY too", "{\"SPECIESKEY\":6}", key(6), ok},
      {"both, the later wins", "{\"speciesKey\":1,\"SPECIESKEY\":2}", key(2), ok},
      {"both, the later wins the other way", "{\"SPECIESKEY\":2,\"speciesKey\":1}", key(1), ok},
      {"long s raw", "{\"\xC5\xBFpeciesKey\":3}", key(3), ok},
      {"long s escaped", R"({"\u017fpecie\u017FKey":4})", key(4), ok},
      {"Kelvin sign raw",
       "{\"species\xE2\x84\xAA"
       "ey\":7}",
       key(7), ok},
      {"Kelvin sign escaped", R"({"species\u212Aey":8})", key(8), ok},
      {"Kelvin sign for the k of kingdom", R"({"\u212aingdom":"A"})", kingdom("A"), ok},
      {"escaped ASCII letters", R"({"king\u0064om":"A"})", kingdom("A"), ok},
      {"upper case", "{\"KINGDOM\":\"A\"}", kingdom("A"), ok},
      {"long s stands for s only", "{\"\xC5\xBFingdom\":\"A\"}", SpeciesKeyBody{}, ok},
      {"no other Unicode folding (dotless i)", "{\"k\xC4\xB1ngdom\":\"A\"}", SpeciesKeyBody{}, ok},
      {"no Unicode folding of fullwidth letters", "{\"\xEF\xBD\x8Bingdom\":\"A\"}",
       SpeciesKeyBody{}, ok},
      {"a longer name does not match", "{\"kingdoms\":\"A\"}", SpeciesKeyBody{}, ok},
      {"a shorter name does not match", "{\"kingdo\":\"A\"}", SpeciesKeyBody{}, ok},
      {"the longest key with every letter escaped",
       "{\"" + escapedLetters("scientificName") + "\":\"A\"}",
       [] {
         // The name has 14 letters of six bytes each, so it takes 84 bytes in the body. A limit on
         // name length must therefore apply to the decoded name, not to its escaped form.
         SpeciesKeyBody r;
         r.ScientificName = "A";
         return r;
       }(),
       ok},
      {"a long name is skipped, even across chunks",
       "{\"" + std::string(300, 'k') + "\":\"A\",\"kingdom\":\"B\"}", kingdom("B"), ok},
      {"an invalid byte never matches", "{\"kingdo\xFF\":\"A\"}", SpeciesKeyBody{}, ok},
      {"text into the integer field", "{\"speciesKey\":\"5\"}", key(0), mismatch},
  });
  // The expected values are positional: flag, name, alpha2Code. In the digits row alphaXcode comes
  // last, so had X matched the 2 it would have replaced NO.
  checkCases<CntrInfo>({
      {"two members named name, the later wins", "{\"name\":\"A\",\"name\":\"B\"}",
       CntrInfo{"", "B", ""}, ok},
      {"digits match only themselves", "{\"ALPHA2CODE\":\"NO\",\"alphaXcode\":\"X\"}",
       CntrInfo{"", "", "NO"}, ok},
      {"all three",
       "{\"flag\":\"https://flagcdn.com/no.svg\",\"name\":\"Norway\",\"alpha2Code\":\"NO\"}",
       CntrInfo{"https://flagcdn.com/no.svg", "Norway", "NO"}, ok},
  });
  // Wraps one entry in a record, because the names inside list entries can only be tested through
  // the list.
  const auto result = [](Result r) {
    return CollectionFromReq{.Count = 0, .Collection = Results{r}};
  };
  // The folding rules also hold one level down. In the second row both spellings reach the same
  // key, so 3 replaces 1.
  checkCases<CollectionFromReq>({
      {"entry names fold too", "{\"RESULTS\":[{\"Species\":\"A\",\"\xC5\xBFpeciesKey\":2}]}",
       result({"A", 2}), ok},
      {"entry names with the Kelvin sign",
       "{\"results\":[{\"speciesKEY\":1,\"species\xE2\x84\xAA"
       "ey\":3}]}",
       result({"", 3}), ok},
  });
}

// Text that is not valid UTF-8 is repaired, not rejected: the outcome stays ok and the bad parts
// become U+FFFD.
TEST(JsonReader, TextFieldsResolveEscapesAndReplaceWhatIsNotUtf8) {
  struct TextCase {
    const char* what;
    // Pasted between quotes as it stands, so a bare quote in it would end the string early. Raw
    // literals keep the backslashes for the reader to resolve.
    std::string json;  // the string as written in JSON, quotes excluded
    std::string text;  // what Name holds afterwards
  };
  // UTF-8 for U+FFFD. Raw input gets one for each byte that belongs to no valid sequence: ED A0 80
  // gives three, and E2 82 before a letter gives two and keeps the letter. An unpaired surrogate
  // escape gives one for the whole escape.
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<TextCase> cases = {
      {"plain", "Norway", "Norway"},
      {"empty", "", ""},
      {"simple escapes", R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {"escaped NUL", R"(a\u0000b)", "a\0b"s},
      {"two-byte escape", R"(\u00e9)", "\xC3\xA9"},
      {"upper-case hex", R"(\u20AC)", "\xE2\x82\xAC"},
      {"surrogate pair", R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},
      {"high surrogate then a letter escape", R"(\uD800\u0041)", fffd + "A"},
      {"lone low surrogate", R"(\uDC00)", fffd},
      {"high, then a pair", R"(\uD800\uD800\uDC00)", fffd + "\xF0\x90\x80\x80"},
      {"high surrogate at the end", R"(x\uD800)", "x" + fffd},
      {"high surrogate then a letter", R"(\uD800x)", fffd + "x"},
      {"high surrogate then a simple escape", R"(\uD800\n)", fffd + "\n"},
      {"low then high", R"(\uDE00\uD83D)", fffd + fffd},
      {"raw UTF-8 kept",
       "R\xC3\xB8"
       "d \xE2\x82\xAC \xF0\x9F\x98\x80",
       "R\xC3\xB8"
       "d \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"raw DEL kept", "\x7F", "\x7F"},
      {"encoded surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"overlong slash", "\xC0\xAF", fffd + fffd},
      {"cut-off sequence before a letter",
       "\xE2\x82"
       "a",
       fffd + fffd + "a"},
      {"cut-off sequence at the end", "a\xF0\x9F\x98", "a" + fffd + fffd + fffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"lone continuation byte", "\x80", fffd},
      {"byte FF", "\xFF", fffd},
      {"Latin-1 byte", "caf\xE9", "caf" + fffd},
  };
  // A loop of its own, since these rows compare just Name and share the outcome ok.
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto read = readEveryWay<CntrInfo>("{\"name\":\"" + c.json + "\"}");
    EXPECT_EQ(read.record.Name, c.text);
    EXPECT_EQ(read.outcome, ok);
  }
  // A wrong type keeps the earlier text and reports a mismatch; null keeps it too but counts as
  // ok. Strings inside an object or array are not taken for the field.
  checkCases<CntrInfo>({
      {"a number leaves the text", "{\"name\":\"A\",\"name\":5}", CntrInfo{"", "A", ""}, mismatch},
      {"null leaves the text", "{\"name\":\"A\",\"name\":null}", CntrInfo{"", "A", ""}, ok},
      {"false leaves the text", "{\"flag\":false}", CntrInfo{}, mismatch},
      {"object leaves the text", "{\"flag\":{\"a\":\"b\"}}", CntrInfo{}, mismatch},
      {"array leaves the text", "{\"flag\":[\"a\"]}", CntrInfo{}, mismatch},
  });
}

// Unlike count, where "12" in quotes is a mismatch, this field accepts both a JSON number and a
// string.
TEST(JsonReader, BracketYearAlsoTakesAStringOfDigits) {
  auto year = [](std::int64_t y) { return SpeciesYear{.Year = y}; };
  checkCases<SpeciesYear>({
      {"digits", R"({"bracketYear":"1758"})", year(1758), ok},
      {"negative", R"({"bracketYear":"-12"})", year(-12), ok},
      {"leading zeros", R"({"bracketYear":"007"})", year(7), ok},
      {"escaped digit", R"({"bracketYear":"\u0031758"})", year(1758), ok},
      {"largest", R"({"bracketYear":"9223372036854775807"})", year(INT64_MAX), ok},
      {"smallest", R"({"bracketYear":"-9223372036854775808"})", year(INT64_MIN), ok},
      {"out of range", R"({"bracketYear":"9223372036854775808"})", year(0), mismatch},
      {"letter", R"({"bracketYear":"17a"})", year(0), mismatch},
      {"empty", R"({"bracketYear":""})", year(0), mismatch},
      {"minus only", R"({"bracketYear":"-"})", year(0), mismatch},
      {"plus sign", R"({"bracketYear":"+5"})", year(0), mismatch},
      {"leading space", R"({"bracketYear":" 5"})", year(0), mismatch},
      {"fraction", R"({"bracketYear":"1.5"})", year(0), mismatch},
      {"fullwidth digit", "{\"bracketYear\":\"\xEF\xBC\x91\"}", year(0), mismatch},
      {"a number as well", R"({"bracketYear":1758})", year(1758), ok},
      {"a bad string leaves the earlier year", R"({"bracketYear":1758,"bracketYear":"x"})",
       year(1758), mismatch},
      {"null", R"({"bracketYear":null})", year(0), ok},
      {"real GBIF member order",
       R"({"key":8290258,"bracketAuthorship":"Linnaeus","bracketYear":"1758","parsed":true})",
       year(1758), ok},
  });
}

}  // namespace
}  // namespace json
