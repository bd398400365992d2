// Throughput of the JSON reader on a GBIF occurrence answer (whole, and in 16 KiB pieces, as
// the gzip decoder hands a body over), and of the writer on what was read.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "webapp/record_json.hpp"

namespace {

const std::string& body() {
  static const std::string text = [] {
    const char* path = std::getenv("CONSERVATION_JSON_BENCH_BODY");
    std::ifstream in(path != nullptr ? path : CONSERVATION_JSON_BENCH_BODY, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }();
  return text;
}

bool haveBody(benchmark::State& state) {
  if (!body().empty()) return true;
  state.SkipWithError("no occurrence answer: run generate_occurrences.mjs");
  return false;
}

void readWhole(benchmark::State& state) {
  if (!haveBody(state)) return;
  for (auto _ : state) {
    webapp::CollectionFromReq record;
    benchmark::DoNotOptimize(json::readJson(record, body()));
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
}
BENCHMARK(readWhole);

void readChunks16KiB(benchmark::State& state) {
  if (!haveBody(state)) return;
  constexpr std::size_t kChunk = 16 * 1024;
  const std::string_view all = body();
  for (auto _ : state) {
    webapp::CollectionFromReq record;
    json::JsonReader reader(record);
    for (std::size_t at = 0; at < all.size(); at += kChunk) reader.feed(all.substr(at, kChunk));
    benchmark::DoNotOptimize(reader.finish());
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
}
BENCHMARK(readChunks16KiB);

void writeCollection(benchmark::State& state) {
  if (!haveBody(state)) return;
  webapp::CollectionFromReq record;
  json::readJson(record, body());
  std::string out;
  for (auto _ : state) {
    out.clear();
    webapp::writeJson(out, record);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(writeCollection);

// Long texts: the body itself (a quote every few bytes), and the body without its quotes and
// backslashes, as plain as the species names and URLs the service relays (some UTF-8).
void writeText(benchmark::State& state, bool plain) {
  if (!haveBody(state)) return;
  std::string text = body();
  if (plain)
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '"' || c == '\\'; }, ' ');
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::appendJsonString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(writeText, plainText, true);
BENCHMARK_CAPTURE(writeText, jsonAsText, false);

}  // namespace

BENCHMARK_MAIN();
