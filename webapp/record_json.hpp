#pragma once
// The records' JSON forms: the field tables json::JsonReader reads the upstream answers through,
// and the documents the service writes for its clients.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/fields.hpp"
#include "json/string.hpp"
#include "webapp/records.hpp"

namespace webapp {

namespace fields {

using json::EntryRef;
using json::Field;
using json::FieldKind;
using json::ListOps;
using json::makeField;
using json::makeListField;
using json::makeTable;
using json::RecordTable;

// The entries of a ResultList, written in place.
inline ResultList& entryList(void* entry) {
  return *static_cast<ResultList*>(static_cast<EntryRef*>(entry)->list);
}
inline void setEntrySpecies(void* entry, std::string_view raw) {
  ResultList& list = entryList(entry);
  std::string& buffer = list.speciesBuffer();
  const std::size_t begin = buffer.size();
  json::appendDecoded(buffer, raw);
  list.endSpecies(static_cast<EntryRef*>(entry)->index, begin);
}
inline void setEntrySpeciesKey(void* entry, std::int64_t value) {
  entryList(entry).setSpeciesKey(static_cast<EntryRef*>(entry)->index, value);
}

struct ResultListOps {
  using List = std::optional<ResultList>;
  static List& list(void* l) { return *static_cast<List*>(l); }
  static void makeAbsent(void* l) { list(l).reset(); }
  static void makePresent(void* l) {
    if (!list(l)) list(l).emplace();
  }
  static void* entryAt(void* l, std::size_t index, EntryRef& scratch) {
    ResultList& entries = *list(l);
    if (index >= entries.size()) entries.resize(index + 1);
    scratch = EntryRef{&entries, index};
    return &scratch;
  }
  static void truncate(void* l, std::size_t size) {
    if (list(l) && list(l)->size() > size) list(l)->resize(size);
  }
};

inline constexpr Field kCntrInfoFields[] = {
    makeField<&CntrInfo::Flag>("flag"),
    makeField<&CntrInfo::Name>("name"),
    makeField<&CntrInfo::CountryCode>("alpha2Code"),
};
inline constexpr RecordTable kCntrInfoTable = makeTable(kCntrInfoFields);

inline constexpr Field kResultFields[] = {
    makeField<&Result::Species>("species"),
    makeField<&Result::SpeciesKey>("speciesKey"),
};
inline constexpr RecordTable kResultTable = makeTable(kResultFields);

// The same fields, for an entry of a ResultList.
inline constexpr Field kResultEntryFields[] = {
    Field{"species", json::longestFolded("species"), FieldKind::text, false, &setEntrySpecies,
          nullptr, nullptr, nullptr},
    Field{"speciesKey", json::longestFolded("speciesKey"), FieldKind::integer, false, nullptr,
          &setEntrySpeciesKey, nullptr, nullptr},
};
inline constexpr RecordTable kResultEntryTable = makeTable(kResultEntryFields);
inline constexpr ListOps kResultList = json::makeListOps<ResultListOps, kResultEntryTable>();

inline constexpr Field kCollectionFields[] = {
    makeField<&CollectionFromReq::Count>("count"),
    makeListField<&CollectionFromReq::Collection>("results", kResultList),
};
inline constexpr RecordTable kCollectionTable = makeTable(kCollectionFields);

inline constexpr Field kSpeciesKeyBodyFields[] = {
    makeField<&SpeciesKeyBody::Key>("specieskey"),
    makeField<&SpeciesKeyBody::Kingdom>("kingdom"),
    makeField<&SpeciesKeyBody::Phylum>("phylum"),
    makeField<&SpeciesKeyBody::Order>("order"),
    makeField<&SpeciesKeyBody::Family>("family"),
    makeField<&SpeciesKeyBody::Genus>("genus"),
    makeField<&SpeciesKeyBody::ScientificName>("scientificName"),
    makeField<&SpeciesKeyBody::CanonicalName>("canonicalName"),
};
inline constexpr RecordTable kSpeciesKeyBodyTable = makeTable(kSpeciesKeyBodyFields);

// GBIF sends bracketYear as a string of digits ("1758"), so this one field also takes those.
inline constexpr Field kSpeciesYearFields[] = {
    makeField<&SpeciesYear::Year>("bracketYear", /*takesDigitString=*/true),
};
inline constexpr RecordTable kSpeciesYearTable = makeTable(kSpeciesYearFields);

}  // namespace fields

// The table of each readable record; Diagnostics is only written and has none.
inline const json::RecordTable& tableFor(const CntrInfo&) {
  return fields::kCntrInfoTable;
}
inline const json::RecordTable& tableFor(const Result&) {
  return fields::kResultTable;
}
inline const json::RecordTable& tableFor(const CollectionFromReq&) {
  return fields::kCollectionTable;
}
inline const json::RecordTable& tableFor(const SpeciesKeyBody&) {
  return fields::kSpeciesKeyBodyTable;
}
inline const json::RecordTable& tableFor(const SpeciesYear&) {
  return fields::kSpeciesYearTable;
}

// The records as the service writes them: one compact object per document, members in
// declaration order, every field present, then a line feed.
void writeJson(std::string& out, const CntrInfo& record);
void writeJson(std::string& out, const CollectionFromReq& record);
void writeJson(std::string& out, const SpeciesKeyBody& record);
void writeJson(std::string& out, const SpeciesYear& record);
void writeJson(std::string& out, const Diagnostics& record);

// Writes a collection's document in parts, for answers too long to hold whole: each call
// appends entries until `out` holds at least `until` bytes, and returns true once the document
// is complete. Start with a fresh cursor.
struct DocumentCursor {
  std::size_t next = 0;
  bool started = false;
  bool done = false;
};
bool writeJsonPart(std::string& out, const CollectionFromReq& record, DocumentCursor& cursor,
                   std::size_t until);

}  // namespace webapp
