/*
 * Appends records to a string as JSON text. Member keys arrive with their punctuation already in
 * place and go out unescaped, while text values pass through the JSON string writer. A
 * collection's document can be built over several calls, with a cursor carrying the position
 * between them.
 */
#include "webapp/record_json.hpp"

#include <charconv>

#include "json/writer.hpp"

namespace webapp {
namespace {

void appendInt(std::string& out, std::int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void appendMember(std::string& out, std::string_view keyAndColon, std::string_view text) {
  out += keyAndColon;
  json::appendJsonString(out, text);
}

void appendMember(std::string& out, std::string_view keyAndColon, std::int64_t value) {
  out += keyAndColon;
  appendInt(out, value);
}

void appendResult(std::string& out, std::string_view species, std::int64_t speciesKey) {
  appendMember(out, "{\"species\":", species);
  appendMember(out, ",\"speciesKey\":", speciesKey);
  out += '}';
}

}  // namespace

void writeJson(std::string& out, const CntrInfo& r) {
  appendMember(out, "{\"flag\":", r.Flag);
  appendMember(out, ",\"name\":", r.Name);
  appendMember(out, ",\"alpha2Code\":", r.CountryCode);
  out += "}\n";
}

void writeJson(std::string& out, const CollectionFromReq& r) {
  DocumentCursor cursor;
  // No string reaches npos bytes, so the first call already completes the document.
  while (!writeJsonPart(out, r, cursor, std::string::npos)) {
  }
}

bool writeJsonPart(std::string& out, const CollectionFromReq& r, DocumentCursor& cursor,
                   std::size_t until) {
  if (cursor.done) return true;
  if (!cursor.started) {
    cursor.started = true;
    appendMember(out, "{\"count\":", r.Count);
    out += ",\"results\":";
    // An absent list becomes null, whereas a present but empty one becomes [].
    out += r.Collection ? "[" : "null";
  }
  if (r.Collection) {
    const ResultList& entries = *r.Collection;
    for (; cursor.next < entries.size(); ++cursor.next) {
      // Checked before each entry, so `out` may pass `until` by one entry plus the closing text.
      // Bytes already in `out` count too: unless the caller empties it or raises `until`, the next
      // call adds no entry.
      if (out.size() >= until) return false;
      // Tests the position in the whole list, not in this call, so a resumed part begins with its
      // comma.
      if (cursor.next != 0) out += ',';
      appendResult(out, entries.species(cursor.next), entries.speciesKey(cursor.next));
    }
    out += ']';
  }
  out += "}\n";
  cursor.done = true;
  return true;
}

void writeJson(std::string& out, const SpeciesKeyBody& r) {
  appendMember(out, "{\"specieskey\":", r.Key);
  appendMember(out, ",\"kingdom\":", r.Kingdom);
  appendMember(out, ",\"phylum\":", r.Phylum);
  appendMember(out, ",\"order\":", r.Order);
  appendMember(out, ",\"family\":", r.Family);
  appendMember(out, ",\"genus\":", r.Genus);
  appendMember(out, ",\"scientificName\":", r.ScientificName);
  appendMember(out, ",\"canonicalName\":", r.CanonicalName);
  out += "}\n";
}

void writeJson(std::string& out, const SpeciesYear& r) {
  appendMember(out, "{\"bracketYear\":", r.Year);
  out += "}\n";
}

void writeJson(std::string& out, const Diagnostics& r) {
  appendMember(out, "{\"Gbif\":", r.Gbif);
  appendMember(out, ",\"Restcountries\":", r.Restcountries);
  appendMember(out, ",\"Version\":", r.Version);
  // Written as a whole number of nanoseconds: two seconds gives 2000000000.
  appendMember(out, ",\"Uptime\":", static_cast<std::int64_t>(r.Uptime.count()));
  out += "}\n";
}

}  // namespace webapp
