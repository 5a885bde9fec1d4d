#include <benchmark/benchmark.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/parallel.h"
#include "bench_util.h"
#include "generated_table.h"
#include "parser/parse.h"
#include "parser/table.h"
#include "profile/profile.h"

namespace {

using orvinta::parser::Table;

constexpr size_t kProfileRows = orvinta::bench::kGeneratedRows;

const Table& table() { return orvinta::bench::SharedGeneratedTable(); }

// The first argument of every benchmark here is the thread count, 0 for all
// cores: the one-thread figure is the bar of its own, the other shows the
// spread over the cores.
size_t threadsArg(const benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  return n == 0 ? orvinta::base::AvailableCores() : n;
}

void threadArgs(benchmark::internal::Benchmark* b) {
  b->ArgName("threads")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
}

// Bytes processed are the bytes of the cells' texts and numbers: a scale
// shared by the tables here, not the size of any file.
int64_t tableBytes(const Table& t) {
  size_t bytes = 0;
  for (size_t c = 0; c < t.ColumnCount(); ++c) bytes += t.Data(c).StorageBytes();
  return static_cast<int64_t>(bytes);
}

// Times Build of t, reported in rows and cell bytes per second.
void timeBuilds(benchmark::State& state, const Table& t) {
  for (auto _ : state) {
    orvinta::profile::Profile p = orvinta::profile::Build(t);
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(t.RowCount()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * tableBytes(t));
}

void BM_Profile_Build(benchmark::State& state) {
  const Table& t = table();
  const orvinta::base::ScopedThreadCount threads(threadsArg(state));
  {
    orvinta::profile::Profile p = orvinta::profile::Build(t);
    if (p.Rows != static_cast<int64_t>(kProfileRows) || p.Columns.size() != 20 ||
        p.Columns[19].Card != static_cast<int64_t>(kProfileRows) || p.Columns[9].Card != 8 ||
        p.Columns[1].Card != 100 || !p.Columns[0].Median || p.Columns[6].Dates.size() != 2 ||
        p.FullDuplicates != 0 || p.MissingPatterns.empty()) {
      state.SkipWithError("unexpected profile of the generated table");
      return;
    }
  }
  orvinta::bench::ResetPeakResident();
  const int64_t before = orvinta::bench::PeakResidentBytes();
  timeBuilds(state, t);
  orvinta::bench::ReportPeakResident(state);
  // The working memory of Build on top of the table itself.
  state.counters["build_rss"] =
      benchmark::Counter(static_cast<double>(orvinta::bench::PeakResidentBytes() - before),
                         benchmark::Counter::kDefaults, benchmark::Counter::OneK::kIs1024);
}
BENCHMARK(BM_Profile_Build)->Apply(threadArgs);

// The table the command line profiles for the generated CSV: other columns
// than the generated table's (an identifier of numbers, dates of some
// thousand values, a code of some ten thousand texts, many number columns).
void BM_Profile_BuildCSV(benchmark::State& state) {
  static const Table t = [] {
    auto parsed = orvinta::parser::Parse(orvinta::bench::SharedGeneratedCSV(), "csv");
    return parsed ? *parsed : Table();
  }();
  const orvinta::base::ScopedThreadCount threads(threadsArg(state));
  if (orvinta::profile::Build(t).Rows != static_cast<int64_t>(kProfileRows)) {
    state.SkipWithError("unexpected profile of the generated CSV");
    return;
  }
  timeBuilds(state, t);
}
BENCHMARK(BM_Profile_BuildCSV)->Apply(threadArgs);

// The generated table without its identifier column: no column is unique,
// so every row is hashed and repeated rows are looked for.
void BM_Profile_BuildRepeats(benchmark::State& state) {
  const Table& full = table();
  std::vector<orvinta::parser::Column> cols(full.Columns().begin(), full.Columns().end() - 1);
  std::vector<orvinta::parser::ColumnPtr> data;
  for (size_t c = 0; c + 1 < full.ColumnCount(); ++c) data.push_back(full.DataPtr(c));
  const Table t = *Table::Make(std::move(cols), std::move(data));
  const orvinta::base::ScopedThreadCount threads(threadsArg(state));
  {
    orvinta::profile::Profile p = orvinta::profile::Build(t);
    if (p.Rows != static_cast<int64_t>(kProfileRows) || p.Columns.size() != 19 ||
        p.FullDuplicates != 0 || p.MissingPatterns.empty()) {
      state.SkipWithError("unexpected profile of the generated table without identifiers");
      return;
    }
  }
  timeBuilds(state, t);
}
BENCHMARK(BM_Profile_BuildRepeats)->Apply(threadArgs);

// A table of 300,000 columns and no rows: what each column costs by itself.
void BM_Profile_BuildWide(benchmark::State& state) {
  constexpr size_t kCols = 300'000;
  std::vector<orvinta::parser::Column> cols;
  std::vector<orvinta::parser::ColumnPtr> data;
  for (size_t i = 0; i < kCols; ++i) {
    const auto type = static_cast<orvinta::parser::Type>(i % 4);
    cols.push_back({"column_" + std::to_string(i), type});
    data.push_back(orvinta::parser::ColumnBuilder(type).Finish());
  }
  const Table t = *Table::Make(std::move(cols), std::move(data));
  const orvinta::base::ScopedThreadCount threads(threadsArg(state));
  if (orvinta::profile::Build(t).Columns.size() != kCols) {
    state.SkipWithError("unexpected profile of the wide table");
    return;
  }
  for (auto _ : state) {
    orvinta::profile::Profile p = orvinta::profile::Build(t);
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kCols));
}
BENCHMARK(BM_Profile_BuildWide)->Apply(threadArgs);

void BM_Profile_DataLanguage(benchmark::State& state) {
  const Table& t = table();
  const orvinta::base::ScopedThreadCount threads(threadsArg(state));
  if (orvinta::profile::DataLanguage(std::span<const Table>(&t, 1)) != "en") {
    state.SkipWithError("unexpected language of the generated table");
    return;
  }
  for (auto _ : state) {
    std::string_view lang = orvinta::profile::DataLanguage(std::span<const Table>(&t, 1));
    benchmark::DoNotOptimize(lang);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kProfileRows));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * tableBytes(t));
}
BENCHMARK(BM_Profile_DataLanguage)->Apply(threadArgs);

}  // namespace
