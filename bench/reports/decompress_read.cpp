// The floor under a country report of 300 records: inflating GBIF's gzip answer and reading it
// into a CollectionFromReq, fed in the pieces an HTTP client hands over. A report costs this
// plus everything around it (two upstream requests, the answer, the logs).
#include <array>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include "json/reader.hpp"
#include "tests/support/gzip.hpp"
#include "tests/support/occurrence_search.hpp"

namespace {

void decompressAndRead(benchmark::State& state) {
  const long limit = state.range(0);
  const std::string body = mock::occurrenceSearch("NO", limit);
  const std::string compressed = mock::gzip(body);
  std::array<char, 16 * 1024> piece;
  for (auto _ : state) {
    webapp::CollectionFromReq record;
    json::JsonReader<webapp::CollectionFromReq> reader(record);
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    z.avail_in = static_cast<uInt>(compressed.size());
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      z.next_out = reinterpret_cast<Bytef*>(piece.data());
      z.avail_out = static_cast<uInt>(piece.size());
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) throw std::runtime_error("inflate");
      reader.feed({piece.data(), piece.size() - z.avail_out});
    }
    inflateEnd(&z);
    reader.finish();
    benchmark::DoNotOptimize(record);
  }
  state.counters["compressed_bytes"] = static_cast<double>(compressed.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

BENCHMARK(decompressAndRead)->Arg(3)->Arg(300)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
