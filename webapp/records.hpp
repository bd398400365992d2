#pragma once
// The records the service moves between the upstream services and its clients. Plain values:
// a default-constructed record is the zero state (empty texts, 0, absent list). Fields are
// declared in the order their JSON forms list them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webapp {

// A country, as REST Countries describes it.
struct CntrInfo {
  std::string Flag;         // "flag"
  std::string Name;         // "name"
  std::string CountryCode;  // "alpha2Code"

  bool operator==(const CntrInfo&) const = default;
};

// One occurrence entry of a GBIF occurrence search.
struct Result {
  std::string Species;          // "species"
  std::int64_t SpeciesKey = 0;  // "speciesKey"

  bool operator==(const Result&) const = default;
};

// The entries of an occurrence search, held compactly: an answer of millions of tiny
// elements costs 16 bytes for each, each species text is stored once, in one buffer, and the
// entries sit in blocks that double in size and never move, so growing the list copies
// nothing and touches only the memory its entries use. Entries are read and written as Result
// values.
class ResultList {
 public:
  ResultList() = default;
  ResultList(std::initializer_list<Result> entries);
  ResultList(const std::vector<Result>& entries);  // NOLINT: a list of results is one
  ResultList(const ResultList& other);
  ResultList& operator=(const ResultList& other);
  ResultList(ResultList&&) noexcept = default;
  ResultList& operator=(ResultList&&) noexcept = default;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Result operator[](std::size_t i) const { return {std::string(species(i)), speciesKey(i)}; }
  std::string_view species(std::size_t i) const {
    const Slot& s = slot(i);
    return std::string_view(text_).substr(s.offset, s.length);
  }
  std::int64_t speciesKey(std::size_t i) const { return slot(i).key; }

  void push_back(const Result& entry);
  // Grows with zero entries, or drops the last ones.
  void resize(std::size_t size);
  // Replaces entry i's species with `text` (a text written over keeps its old bytes in the
  // buffer, unused).
  void setSpecies(std::size_t i, std::string_view text);
  // The species buffer, for appending entry i's new species in place: call endSpecies(i, begin)
  // right after appending it, with the buffer's size before.
  std::string& speciesBuffer() { return text_; }
  void endSpecies(std::size_t i, std::size_t begin);
  void setSpeciesKey(std::size_t i, std::int64_t key) { slot(i).key = key; }

  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Result;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Result;
    const_iterator(const ResultList* list, std::size_t at) : list_(list), at_(at) {}
    Result operator*() const { return (*list_)[at_]; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }

   private:
    const ResultList* list_;
    std::size_t at_;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  bool operator==(const ResultList& other) const;

 private:
  struct Slot {  // left uninitialised until the list grows over it
    std::uint32_t offset;
    std::uint32_t length;
    std::int64_t key;
  };
  static constexpr std::size_t kFirstBlock = 16;  // block b holds kFirstBlock << b slots

  static std::size_t blockOf(std::size_t i);
  static std::size_t blockStart(std::size_t block) {
    return kFirstBlock * ((std::size_t{1} << block) - 1);
  }
  Slot& slot(std::size_t i) {
    std::size_t b = blockOf(i);
    return blocks_[b][i - blockStart(b)];
  }
  const Slot& slot(std::size_t i) const {
    std::size_t b = blockOf(i);
    return blocks_[b][i - blockStart(b)];
  }

  std::vector<std::unique_ptr<Slot[]>> blocks_;
  std::size_t size_ = 0;
  std::string text_;
};

// A GBIF occurrence search answer.
struct CollectionFromReq {
  std::int64_t Count = 0;                // "count"
  std::optional<ResultList> Collection;  // "results"

  bool operator==(const CollectionFromReq&) const = default;
};

// A GBIF species record.
struct SpeciesKeyBody {
  std::int64_t Key = 0;        // "specieskey"
  std::string Kingdom;         // "kingdom"
  std::string Phylum;          // "phylum"
  std::string Order;           // "order"
  std::string Family;          // "family"
  std::string Genus;           // "genus"
  std::string ScientificName;  // "scientificName"
  std::string CanonicalName;   // "canonicalName"

  bool operator==(const SpeciesKeyBody&) const = default;
};

// The bracket year of a GBIF parsed name.
struct SpeciesYear {
  std::int64_t Year = 0;  // "bracketYear"

  bool operator==(const SpeciesYear&) const = default;
};

// The service's own diagnostics; only ever written.
struct Diagnostics {
  std::int64_t Gbif = 0;               // "Gbif"
  std::int64_t Restcountries = 0;      // "Restcountries"
  std::string Version;                 // "Version"
  std::chrono::nanoseconds Uptime{0};  // "Uptime"

  bool operator==(const Diagnostics&) const = default;
};

}  // namespace webapp
