/*
 * Generates a synthetic search answer as JSON text from a country and a limit. The country is
 * hashed to a seed, and each record takes its species, key, date and coordinates from arithmetic
 * on that seed and its index, with no clock or random source, which keeps the text repeatable.
 * Members writes the name and value pairs and the commas between them, while its caller writes the
 * surrounding braces.
 */
#include "tests/support/occurrence_search.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <utility>

namespace mock {
namespace {

// The rows of kTaxa are filled by position, so a member added or moved here must be added or moved
// in each row too.
struct Taxon {
  long speciesKey;
  const char* species;
  const char* authorship;
  const char* kingdom;
  const char* phylum;
  const char* className;
  const char* order;
  const char* family;
  const char* genus;
  const char* epithet;
};

constexpr std::array<Taxon, 8> kTaxa{{
    {5231190, "Passer domesticus", "(Linnaeus, 1758)", "Animalia", "Chordata", "Aves",
     "Passeriformes", "Passeridae", "Passer", "domesticus"},
    {1427067, "Calopteryx splendens", "(Harris, 1780)", "Animalia", "Arthropoda", "Insecta",
     "Odonata", "Calopterygidae", "Calopteryx", "splendens"},
    {2482513, "Cygnus olor", "(J.F.Gmelin, 1789)", "Animalia", "Chordata", "Aves", "Anseriformes",
     "Anatidae", "Cygnus", "olor"},
    {5284884, "Quercus robur", "L.", "Plantae", "Tracheophyta", "Magnoliopsida", "Fagales",
     "Fagaceae", "Quercus", "robur"},
    {2435099, "Vulpes vulpes", "(Linnaeus, 1758)", "Animalia", "Chordata", "Mammalia", "Carnivora",
     "Canidae", "Vulpes", "vulpes"},
    {1898286, "Vanessa atalanta", "(Linnaeus, 1758)", "Animalia", "Arthropoda", "Insecta",
     "Lepidoptera", "Nymphalidae", "Vanessa", "atalanta"},
    {2891147, "Betula pubescens", "Ehrh.", "Plantae", "Tracheophyta", "Magnoliopsida", "Fagales",
     "Betulaceae", "Betula", "pubescens"},
    {2498252, "Anas platyrhynchos", "Linnaeus, 1758", "Animalia", "Chordata", "Aves",
     "Anseriformes", "Anatidae", "Anas", "platyrhynchos"},
}};

// JSON text of a value the request supplied: quotes, backslashes and control bytes escaped.
std::string jsonText(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // Bytes 0 to 31 get here. Without the unsigned cast, UTF-8 bytes would be negative where
      // char is signed and be escaped as well. The escape is six characters and a terminator,
      // which fit in 8.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + '"';
}

// FNV-1a in 32 bits: each byte is xored in before the multiplication, whose unsigned overflow
// wraps modulo 2^32. "NO" gives 1105628090; case matters, so "no" gives another seed.
std::uint32_t hash(std::string_view text) {
  std::uint32_t h = 2166136261u;
  for (char c : text) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

// Appends members to a JSON object under construction.
class Members {
 public:
  explicit Members(std::string& out) : out_(out) {}
  // Neither argument is escaped or checked: `name` must need no escaping and `json` must already
  // be a complete JSON value. Returning *this allows the chain in appendRecord(), whose order is
  // the order of the members in the text.
  Members& raw(std::string_view name, std::string_view json) {
    out_ += first_ ? "\"" : ",\"";
    first_ = false;
    out_.append(name).append("\":").append(json);
    return *this;
  }
  Members& text(std::string_view name, std::string_view value) {
    return raw(name, jsonText(value));
  }
  Members& number(std::string_view name, long value) { return raw(name, std::to_string(value)); }

 private:
  std::string& out_;
  // Belongs to the instance, so one JSON object needs one Members: a second on the same text would
  // leave out the comma between their members.
  bool first_ = true;
};

// Pads 7 to "07"; a value of two or more digits is unchanged.
std::string twoDigits(long value) {
  std::string digits = std::to_string(value);
  if (digits.size() < 2) digits.insert(digits.begin(), '0');
  return digits;
}

// Appends one complete object without a separating comma, which is left to the caller.
void appendRecord(std::string& out, std::string_view country, std::uint32_t seed, long index) {
  // The table has 8 rows and 7 shares no factor with 8, so eight records in a row cover all the
  // species, stepping back one row each time. For "NO" the seed is 2 modulo 8: index 0 takes row
  // 2, index 1 row (2 + 7) % 8 = 1.
  const Taxon& taxon = kTaxa[(seed + static_cast<std::uint32_t>(index) * 7u) % kTaxa.size()];
  // Each remainder has a block of 1000 keys and `index` stays below 300, so keys are unique within
  // an answer. For "NO" they start at 4000000000 + 28090 * 1000 = 4028090000. The values need a
  // 64-bit long.
  const long key = 4000000000L + static_cast<long>(seed % 100000u) * 1000 + index;
  const std::string keyText = std::to_string(key);
  // Days stop at 28 so that the date exists in every month. Index 13 gives month 2 and day 14,
  // 2024-02-14; the pair repeats after 84 records.
  const std::string date = "2024-" + twoDigits(index % 12 + 1) + "-" + twoDigits(index % 28 + 1);
  const std::string scientificName = std::string(taxon.species) + " " + taxon.authorship;
  const std::string image = "https://images.example.org/" + keyText + "/original.jpeg";
  const std::string page = "https://observations.example.org/" + keyText;
  // Counts each month as 30 days, an approximation that runs from 1 to 358; index 13 gives 30 + 13
  // + 1 = 44.
  const long dayOfYear = (index % 12) * 30 + index % 28 + 1;
  // In ten-thousandths of a degree, from 580000 to 669999 here and from 50000 to 249999 for the
  // longitude.
  const long latitude = 58 * 10000 + static_cast<long>((seed + index * 37) % 90000);
  const long longitude = 5 * 10000 + static_cast<long>((seed + index * 91) % 200000);
  auto degrees = [](long tenThousandths) {
    return std::to_string(tenThousandths / 10000) + "." + std::to_string(tenThousandths % 10000);
  };

  std::string classification = "[";
  const std::pair<const char*, const char*> ranks[] = {
      {"KINGDOM", taxon.kingdom}, {"PHYLUM", taxon.phylum}, {"CLASS", taxon.className},
      {"ORDER", taxon.order},     {"FAMILY", taxon.family}, {"GENUS", taxon.genus},
      {"SPECIES", taxon.species}};
  for (const auto& [rank, name] : ranks) {
    // A length of 1 is the opening bracket alone, so no comma is due yet.
    if (classification.size() > 1) classification += ',';
    classification += "{\"name\":" + jsonText(name) + ",\"rank\":\"" + rank + "\"}";
  }
  classification += ']';

  out += '{';
  // The temporary Members lives until the end of this one long expression. Ready-made JSON such as
  // fractions, booleans and arrays goes through raw(), the request's country through text(), which
  // escapes it.
  Members(out)
      .number("key", key)
      .text("datasetKey", "50c9509d-22c7-4a22-a47d-8c48425ef4a7")
      .text("publishingOrgKey", "28eb1a3f-1c15-4a95-931a-4af90ecb574d")
      .text("installationKey", "997448a8-f762-11e1-a439-00145eb45e9a")
      .text("hostingOrganizationKey", "28eb1a3f-1c15-4a95-931a-4af90ecb574d")
      .text("publishingCountry", "US")
      .text("protocol", "DWC_ARCHIVE")
      .text("lastCrawled", "2024-11-10T09:23:30.156+00:00")
      .text("lastParsed", "2024-11-10T23:34:32.610+00:00")
      .number("crawlId", 500 + index % 7)
      .raw("extensions",
           "{\"http://rs.gbif.org/terms/1.0/Multimedia\":[{"
           "\"http://purl.org/dc/terms/type\":\"StillImage\","
           "\"http://purl.org/dc/terms/format\":\"image/jpeg\","
           "\"http://purl.org/dc/terms/identifier\":" +
               jsonText(image) +
               ","
               "\"http://purl.org/dc/terms/license\":"
               "\"https://creativecommons.org/licenses/by-nc/4.0/\"}]}")
      .text("basisOfRecord", "HUMAN_OBSERVATION")
      .text("occurrenceStatus", "PRESENT")
      .raw("classifications",
           "{\"7ddf754f-d193-4cc9-b351-99906754a03b\":{\"usage\":{\"name\":" +
               jsonText(scientificName) + ",\"rank\":\"SPECIES\",\"formattedName\":" +
               jsonText("<i>" + std::string(taxon.species) + "</i> " + taxon.authorship) +
               "},\"classification\":" + classification +
               ",\"iucnRedListCategoryCode\":\"LC\",\"issues\":[]}}")
      .number("taxonKey", taxon.speciesKey)
      .number("kingdomKey", 1)
      .number("phylumKey", 44)
      .number("classKey", 212)
      .number("orderKey", 729)
      .number("familyKey", 5264)
      .number("genusKey", 2492321)
      .number("speciesKey", taxon.speciesKey)
      .number("acceptedTaxonKey", taxon.speciesKey)
      .text("scientificName", scientificName)
      .text("scientificNameAuthorship", taxon.authorship)
      .text("acceptedScientificName", scientificName)
      .text("kingdom", taxon.kingdom)
      .text("phylum", taxon.phylum)
      .text("order", taxon.order)
      .text("family", taxon.family)
      .text("genus", taxon.genus)
      .text("species", taxon.species)
      .text("genericName", taxon.genus)
      .text("specificEpithet", taxon.epithet)
      .text("taxonRank", "SPECIES")
      .text("taxonomicStatus", "ACCEPTED")
      .text("iucnRedListCategory", "LC")
      .text("dateIdentified", date + "T10:12:00")
      .raw("decimalLatitude", degrees(latitude))
      .raw("decimalLongitude", degrees(longitude))
      .raw("coordinateUncertaintyInMeters", std::to_string(10 + index % 90) + ".0")
      .text("continent", "EUROPE")
      .text("stateProvince", "Vestland")
      .raw("gadm",
           "{\"level0\":{\"gid\":\"NOR\",\"name\":\"Norway\"},"
           "\"level1\":{\"gid\":\"NOR.16_1\",\"name\":\"Vestland\"},"
           "\"level2\":{\"gid\":\"NOR.16.4_1\",\"name\":\"Bergen\"}}")
      .number("year", 2024)
      .number("month", index % 12 + 1)
      .number("day", index % 28 + 1)
      .text("eventDate", date + "T09:47:34")
      .number("startDayOfYear", dayOfYear)
      .number("endDayOfYear", dayOfYear)
      .raw("issues", "[\"COORDINATE_ROUNDED\",\"CONTINENT_DERIVED_FROM_COORDINATES\"]")
      .text("modified", date + "T15:25:21.000+00:00")
      .text("lastInterpreted", "2024-11-10T23:34:32.610+00:00")
      .text("references", page)
      .text("license", "http://creativecommons.org/licenses/by-nc/4.0/legalcode")
      .raw("isSequenced", "false")
      .raw("identifiers", "[{\"identifier\":\"" + keyText + "\"}]")
      .raw("media",
           "[{\"type\":\"StillImage\",\"format\":\"image/jpeg\",\"identifier\":" + jsonText(image) +
               ",\"creator\":\"Bj\\u00f8rn \\u00c5sen\",\"license\":"
               "\"http://creativecommons.org/licenses/by-nc/4.0/\"}]")
      .raw("facts", "[]")
      .raw("relations", "[]")
      .raw("isInCluster", "false")
      .text("datasetName", "Observations of the public")
      .text("recordedBy", "Bjørn Åsen")
      .text("identifiedBy", "Ingrid Ødegård")
      .text("geodeticDatum", "WGS84")
      .text("class", taxon.className)
      .text("countryCode", country)
      .raw("recordedByIDs", "[]")
      .raw("identifiedByIDs", "[]")
      .text("gbifRegion", "EUROPE")
      .text("publishedByGbifRegion", "NORTH_AMERICA")
      .text("rightsHolder", "Bjørn Åsen")
      .text("verbatimEventDate", date + " 09:47:34")
      .text("collectionCode", "Observations")
      .text("gbifID", keyText)
      .text("verbatimLocality", "Bergen, Vestland")
      .text("occurrenceID", page)
      .text("taxonID", std::to_string(taxon.speciesKey))
      .text("catalogNumber", keyText)
      .text("institutionCode", "OBS")
      .text("eventTime", "09:47:34+01:00")
      .text("occurrenceRemarks",
            "Seen near the shore in the early morning, feeding among the reeds together with "
            "several others of its kind; photographed from the footpath.");
  out += '}';
}

}  // namespace

std::string occurrenceSearch(std::string_view country, long limit) {
  // A negative limit becomes 0, which gives an empty results array, and the clamped value is what
  // the answer reports as its limit.
  long count = std::clamp(limit, 0L, 300L);
  std::uint32_t seed = hash(country);
  // The reported count is unrelated to the number of results that follow: it is 100000 to 999999
  // by seed, 100000 + 428090 = 528090 for "NO".
  std::string out = "{\"offset\":0,\"limit\":" + std::to_string(count) +
                    ",\"endOfRecords\":false,\"count\":" + std::to_string(100000 + seed % 900000) +
                    ",\"results\":[";
  // Room for 3400 bytes a record, 1020100 for 300 records, to spare repeated reallocation; a low
  // guess would cost time, not correctness.
  out.reserve(static_cast<std::size_t>(count) * 3400 + 100);
  for (long i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    appendRecord(out, country, seed, i);
  }
  out += "],\"facets\":[]}";
  return out;
}

}  // namespace mock
