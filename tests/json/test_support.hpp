#pragma once
// Helpers shared by the JSON tests: readable failure output for records, and reading one body
// whole and in every chunking the streaming reader must treat alike.

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "webapp/record_json.hpp"

namespace json {

inline void PrintTo(ReadOutcome o, std::ostream* os) {
  constexpr const char* kNames[] = {"ok", "syntaxError", "endOfInput", "notAnObject",
                                    "typeMismatch"};
  *os << kNames[static_cast<int>(o)];
}

}  // namespace json

// Beside the records, where GoogleTest finds them.
namespace webapp {

inline void PrintTo(const Result& r, std::ostream* os) {
  *os << "{" << testing::PrintToString(r.Species) << ", " << r.SpeciesKey << "}";
}
inline void PrintTo(const CollectionFromReq& r, std::ostream* os) {
  *os << "{Count " << r.Count << ", Collection ";
  if (!r.Collection) {
    *os << "absent";
  } else {
    *os << "[";
    for (const Result& e : *r.Collection) PrintTo(e, os);
    *os << "]";
  }
  *os << "}";
}
inline void PrintTo(const CntrInfo& r, std::ostream* os) {
  *os << "{" << testing::PrintToString(r.Flag) << ", " << testing::PrintToString(r.Name) << ", "
      << testing::PrintToString(r.CountryCode) << "}";
}
inline void PrintTo(const SpeciesKeyBody& r, std::ostream* os) {
  *os << "{Key " << r.Key;
  for (const std::string* s : {&r.Kingdom, &r.Phylum, &r.Order, &r.Family, &r.Genus,
                               &r.ScientificName, &r.CanonicalName}) {
    *os << ", " << testing::PrintToString(*s);
  }
  *os << "}";
}
inline void PrintTo(const SpeciesYear& r, std::ostream* os) {
  *os << "{Year " << r.Year << "}";
}

}  // namespace webapp

namespace json::test {

using namespace webapp;

template <class Record>
struct Read {
  Record record;
  ReadOutcome outcome;
  bool operator==(const Read&) const = default;
};

template <class Record>
void PrintTo(const Read<Record>& r, std::ostream* os) {
  PrintTo(r.record, os);
  *os << " ";
  PrintTo(r.outcome, os);
}

template <class Record>
Read<Record> readInPieces(std::string_view body, std::size_t size) {
  Read<Record> r{};
  JsonReader<Record> reader(r.record);
  for (std::size_t at = 0; at < body.size(); at += size) reader.feed(body.substr(at, size));
  r.outcome = reader.finish();
  return r;
}

template <class Record>
Read<Record> readSplitAt(std::string_view body, std::size_t at) {
  Read<Record> r{};
  JsonReader<Record> reader(r.record);
  reader.feed(body.substr(0, at));
  reader.feed(body.substr(at));
  r.outcome = reader.finish();
  return r;
}

// Reads into a RecordReader's own record, in pieces of `size` bytes.
template <class Record>
Read<Record> readInPlace(std::string_view body, std::size_t size) {
  RecordReader<Record> reader;
  for (std::size_t at = 0; at < body.size(); at += size) reader.feed(body.substr(at, size));
  Read<Record> r{};
  r.outcome = reader.finish();
  r.record = std::move(reader.record());
  return r;
}

// Reads body whole and checks that a split at every position and pieces of 1, 2 and 3 bytes
// give the same record and outcome, and so does a RecordReader, whole and a byte at a time;
// returns the whole read.
template <class Record>
Read<Record> readEveryWay(std::string_view body) {
  Read<Record> whole{};
  whole.outcome = readJson(whole.record, body);
  for (std::size_t at = 0; at <= body.size(); ++at) {
    const Read<Record> split = readSplitAt<Record>(body, at);
    if (split != whole) {
      ADD_FAILURE() << "split at " << at << " gives " << testing::PrintToString(split)
                    << " instead of " << testing::PrintToString(whole);
      break;
    }
  }
  for (std::size_t size : {1, 2, 3}) {
    EXPECT_EQ(readInPieces<Record>(body, size), whole) << "pieces of " << size;
  }
  for (std::size_t size : {std::max<std::size_t>(body.size(), 1), std::size_t{1}}) {
    EXPECT_EQ(readInPlace<Record>(body, size), whole) << "in place, pieces of " << size;
  }
  return whole;
}

}  // namespace json::test
