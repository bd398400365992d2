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
#include "upstream/gzip_decoder.hpp"
#include "webapp/record_json.hpp"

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

// The same with the service's own decoder (ISA-L, one state reset and reused), fed in 2 KiB
// pieces of compressed input (what libcurl handed over; the client now reads up to 64 KiB at a
// time once a long body is under way).
void decodeAndRead(benchmark::State& state) {
  const long limit = state.range(0);
  const std::string body = mock::occurrenceSearch("NO", limit);
  const std::string compressed = mock::gzip(body);
  upstream::GzipDecoder decoder;
  for (auto _ : state) {
    webapp::CollectionFromReq record;
    json::JsonReader<webapp::CollectionFromReq> reader(record);
    decoder.reset();
    const upstream::BodySink sink = [&reader](std::string_view piece) {
      reader.feed(piece);
      return true;
    };
    for (std::size_t at = 0; at < compressed.size(); at += 2048) {
      if (!decoder.feed(std::string_view(compressed).substr(at, 2048), sink)) {
        throw std::runtime_error("decode");
      }
    }
    reader.finish();
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

BENCHMARK(decodeAndRead)->Arg(3)->Arg(300)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
