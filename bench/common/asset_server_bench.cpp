// What one request to the private origin costs: look-up, Brotli decoding,
// content type and (for the document) the served policy, beside a plain
// copy of the same decompressed bytes, which no server can beat.
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "asset_server.h"
#include "asset_table.h"

namespace {

const char* const paths[] = {"/index.html", "/app.js", "/style.css", "/icon.png"};

void BM_Serve(benchmark::State& state) {
  const std::string url = std::string("tamber://localhost") + paths[state.range(0)];
  std::size_t bytes = 0;
  for (auto _ : state) {
    tamber::AssetResponse response = tamber::serve_asset(tamber::embedded_assets(), url);
    bytes = response.body.size();
    benchmark::DoNotOptimize(response);
  }
  state.SetLabel(paths[state.range(0)]);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_PlainCopy(benchmark::State& state) {
  const tamber::AssetEntry* entry = tamber::embedded_assets().find(paths[state.range(0)]);
  if (entry == nullptr) {
    state.SkipWithError("asset missing from the table");
    return;
  }
  const std::vector<std::uint8_t> source = *tamber::decompress_entry(*entry);
  for (auto _ : state) {
    std::vector<std::uint8_t> copy(source.size());
    std::memcpy(copy.data(), source.data(), source.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetLabel(paths[state.range(0)]);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}

BENCHMARK(BM_Serve)->DenseRange(0, 3);
BENCHMARK(BM_PlainCopy)->DenseRange(0, 3);

}  // namespace

BENCHMARK_MAIN();
