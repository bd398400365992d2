// Reading a body whole and in chunks must give the same record and outcome, for every record
// type; a body that does not complete as an object must leave the record zero.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/reader.hpp"
#include "webapp/record_json.hpp"

namespace {

template <class Record>
void check(std::string_view body, std::uint32_t seed) {
  Record whole;
  const json::ReadOutcome outcome = json::readJson(whole, body);
  if (outcome == json::ReadOutcome::syntaxError || outcome == json::ReadOutcome::endOfInput ||
      outcome == json::ReadOutcome::notAnObject) {
    if (!(whole == Record{})) std::abort();
  }

  // Chunk sizes from a small generator seeded by the input: mostly tiny pieces, now and then a
  // large one, and empty feeds too.
  Record chunked;
  json::JsonReader<Record> reader(chunked);
  std::uint32_t state = seed | 1;
  for (std::size_t at = 0; at < body.size();) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    const std::size_t size = (state & 7) == 0 ? state % 4096 : state % 5;
    reader.feed(body.substr(at, size));
    at += size;
  }
  reader.feed({});
  if (reader.finish() != outcome || !(chunked == whole)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::uint32_t seed = 2166136261u;
  for (std::size_t i = 0; i < size && i < 64; ++i) seed = (seed ^ data[i]) * 16777619u;
  check<webapp::CollectionFromReq>(body, seed);
  check<webapp::SpeciesKeyBody>(body, seed + 1);
  check<webapp::CntrInfo>(body, seed + 2);
  check<webapp::SpeciesYear>(body, seed + 3);
  return 0;
}
