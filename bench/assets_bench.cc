/*
 * Times the SHA-256 hex digest of the embedded Vega-Lite schema and reports bytes per second and
 * peak resident memory. It first checks the digest against the pinned sum and skips with an error
 * if they differ, so only a matching schema is measured.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "assets/assets.h"
#include "base/sha256.h"
#include "bench_util.h"

namespace {

// The pinned sum of the schema (assets/assets.sha256).
constexpr std::string_view kSchemaSha256 =
    "4f11cd379b7cac0ddee17eefea84c028bd41619ace28778acf843c009e43abd2";

void BM_Assets_Sha256Schema(benchmark::State& state) {
  std::string_view schema = orvinta::assets::VegaLiteSchema();
  if (orvinta::base::Sha256Hex(schema) != kSchemaSha256) {
    state.SkipWithError("the embedded schema does not match its pinned sum");
    return;
  }
  // The reset comes after the check hash, so the reported peak covers only the timed loop.
  orvinta::bench::ResetPeakResident();
  for (auto _ : state) {
    std::string digest = orvinta::base::Sha256Hex(schema);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(schema.size()));
  orvinta::bench::ReportPeakResident(state);
}
BENCHMARK(BM_Assets_Sha256Schema);

}  // namespace
