#include <benchmark/benchmark.h>

#include <span>
#include <string_view>

#include "bench_util.h"
#include "generated_table.h"
#include "parser/table.h"
#include "profile/profile.h"

namespace {

using orvinta::parser::Table;

constexpr size_t kRows = orvinta::bench::kGeneratedRows;

const Table& table() { return orvinta::bench::SharedGeneratedTable(); }

void BM_Profile_Build(benchmark::State& state) {
  const Table& t = table();
  {
    orvinta::profile::Profile p = orvinta::profile::Build(t);
    if (p.Rows != static_cast<int64_t>(kRows) || p.Columns.size() != 20 ||
        p.Columns[19].Card != static_cast<int64_t>(kRows) || p.Columns[9].Card != 8 ||
        p.Columns[1].Card != 100 || !p.Columns[0].Median || p.Columns[6].Dates.size() != 2 ||
        p.FullDuplicates != 0 || p.MissingPatterns.empty()) {
      state.SkipWithError("unexpected profile of the generated table");
      return;
    }
  }
  orvinta::bench::ResetPeakResident();
  const int64_t before = orvinta::bench::PeakResidentBytes();
  for (auto _ : state) {
    orvinta::profile::Profile p = orvinta::profile::Build(t);
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRows));
  orvinta::bench::ReportPeakResident(state);
  // The working memory of Build on top of the table itself.
  state.counters["build_rss"] =
      benchmark::Counter(static_cast<double>(orvinta::bench::PeakResidentBytes() - before),
                         benchmark::Counter::kDefaults, benchmark::Counter::OneK::kIs1024);
}
BENCHMARK(BM_Profile_Build)->Unit(benchmark::kMillisecond);

void BM_Profile_DataLanguage(benchmark::State& state) {
  const Table& t = table();
  if (orvinta::profile::DataLanguage(std::span<const Table>(&t, 1)) != "en") {
    state.SkipWithError("unexpected language of the generated table");
    return;
  }
  for (auto _ : state) {
    std::string_view lang = orvinta::profile::DataLanguage(std::span<const Table>(&t, 1));
    benchmark::DoNotOptimize(lang);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRows));
}
BENCHMARK(BM_Profile_DataLanguage)->Unit(benchmark::kMillisecond);

}  // namespace
