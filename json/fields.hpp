#pragma once
// Per-record key tables that drive the JSON reader: which member name goes to which field and
// how that field takes a value. The reader's core is not a template; it reaches fields only
// through these tables. The records that are read define their tables beside themselves, with
// the builders below, and a tableFor(const Record&) that the reader finds by argument-dependent
// lookup.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/string.hpp"

namespace json {

enum class FieldKind : std::uint8_t { integer, text, list };

struct ListOps;

struct Field {
  std::string_view key;
  // Longest name that folds onto key: the long s takes one byte more than s, the Kelvin sign
  // two more than k.
  std::size_t longestFolded;
  FieldKind kind;
  // Integer fields only: also take a string whose whole content is a decimal integer.
  bool takesDigitString;
  void (*setText)(void* record, std::string_view raw);   // text fields: raw, escapes and all
  void (*setInteger)(void* record, std::int64_t value);  // integer fields
  void* (*at)(void* record);                             // list fields: the list
  const ListOps* list;                                   // list fields only
};

// Where a list's entry is written: the record an entry table's fields are given.
struct EntryRef {
  void* list;
  std::size_t index;
};

struct RecordTable {
  std::span<const Field> fields;
  // Bit i is set for each first byte a name matching fields[i] can have: most names of an
  // upstream object are rejected by this one look-up.
  std::array<std::uint32_t, 256> firstBytes;
  // No name longer than this, as written in JSON, can match: each letter of a key takes at
  // most one \uXXXX escape. Longer names need not be kept while they straddle chunks.
  std::size_t longestMatchingName;
};

// Type-erased access to a list field: an optional list of entries (absent, or present and
// perhaps empty).
struct ListOps {
  const RecordTable* entries;
  void (*makeAbsent)(void* list);
  void (*makePresent)(void* list);  // keeps the entries of a list that is already present
  // Grows by zero entries when needed; the entry is reached through `scratch`, which the
  // result points to.
  void* (*entryAt)(void* list, std::size_t index, EntryRef& scratch);
  void (*truncate)(void* list, std::size_t size);
};

const Field* findFieldAmong(const RecordTable& table, std::uint32_t candidates,
                            std::string_view name);

// The field whose key equals name; else the first whose key equals it ignoring ASCII case,
// with U+017F standing for s/S and U+212A for k/K; else nullptr.
inline const Field* findField(const RecordTable& table, std::string_view name) {
  if (name.empty()) return nullptr;  // no key is empty
  const std::uint32_t candidates = table.firstBytes[static_cast<unsigned char>(name.front())];
  return candidates == 0 ? nullptr : findFieldAmong(table, candidates, name);
}

// The number of bytes the longest name folding onto `key` takes (see Field::longestFolded).
constexpr std::size_t longestFolded(std::string_view key) {
  std::size_t n = key.size();
  for (const char c : key) {
    if (c == 's' || c == 'S') n += 1;
    if (c == 'k' || c == 'K') n += 2;
  }
  return n;
}

// The table of `fields`, at most 32 of them.
template <std::size_t N>
constexpr RecordTable makeTable(const Field (&fields)[N]) {
  static_assert(N <= 32, "firstBytes holds a bit per field");
  RecordTable table{fields, {}, 0};
  for (std::size_t i = 0; i < N; ++i) {
    if (6 * fields[i].key.size() > table.longestMatchingName) {
      table.longestMatchingName = 6 * fields[i].key.size();
    }
    const std::uint32_t bit = std::uint32_t{1} << i;
    const auto first = static_cast<unsigned char>(fields[i].key.front());
    table.firstBytes[first] |= bit;
    const unsigned char lower = first | 0x20;
    if (lower >= 'a' && lower <= 'z') {
      table.firstBytes[lower] |= bit;
      table.firstBytes[lower & ~0x20] |= bit;
    }
    if (lower == 's') table.firstBytes[0xC5] |= bit;  // U+017F
    if (lower == 'k') table.firstBytes[0xE2] |= bit;  // U+212A
  }
  return table;
}

namespace detail {

template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
  using Type = T;
};

template <auto Member>
void* memberAt(void* record) {
  using Class = typename MemberOf<decltype(Member)>::Class;
  return &(static_cast<Class*>(record)->*Member);
}

template <auto Member>
void setTextMember(void* record, std::string_view raw) {
  using Class = typename MemberOf<decltype(Member)>::Class;
  std::string& text = static_cast<Class*>(record)->*Member;
  text.clear();
  appendDecoded(text, raw);
}

template <auto Member>
void setIntegerMember(void* record, std::int64_t value) {
  using Class = typename MemberOf<decltype(Member)>::Class;
  static_cast<Class*>(record)->*Member = value;
}

constexpr bool holdsList(std::span<const Field> fields) {
  for (const Field& f : fields) {
    if (f.kind == FieldKind::list) return true;
  }
  return false;
}

}  // namespace detail

// The field of a std::int64_t or std::string member.
template <auto Member>
constexpr Field makeField(std::string_view key, bool takesDigitString = false) {
  using T = typename detail::MemberOf<decltype(Member)>::Type;
  static_assert(std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::string>);
  if constexpr (std::is_same_v<T, std::string>) {
    return Field{key,
                 longestFolded(key),
                 FieldKind::text,
                 takesDigitString,
                 &detail::setTextMember<Member>,
                 nullptr,
                 nullptr,
                 nullptr};
  } else {
    return Field{key,
                 longestFolded(key),
                 FieldKind::integer,
                 takesDigitString,
                 nullptr,
                 &detail::setIntegerMember<Member>,
                 nullptr,
                 nullptr};
  }
}

// The access to a list whose entries are read through `Entries`; Ops gives its functions
// (see ListOps).
template <class Ops, const RecordTable& Entries>
constexpr ListOps makeListOps() {
  // The reader keeps a list's length apart from its entries, keyed by the list's address;
  // that address is stable only for lists held directly by the record being read.
  static_assert(!detail::holdsList(Entries.fields), "list entries must not hold lists");
  return ListOps{&Entries, &Ops::makeAbsent, &Ops::makePresent, &Ops::entryAt, &Ops::truncate};
}

// The field of a list member.
template <auto Member>
constexpr Field makeListField(std::string_view key, const ListOps& ops) {
  return Field{
      key, longestFolded(key), FieldKind::list, false, nullptr, nullptr, &detail::memberAt<Member>,
      &ops};
}

}  // namespace json
