#pragma once
// The records the service moves between the upstream services and its clients. Plain values:
// a default-constructed record is the zero state (empty texts, 0, absent list). Fields are
// declared in the order their JSON forms list them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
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

// A GBIF occurrence search answer.
struct CollectionFromReq {
  std::int64_t Count = 0;                         // "count"
  std::optional<std::vector<Result>> Collection;  // "results"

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
