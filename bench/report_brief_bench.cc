#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "base/parallel.h"
#include "generated_table.h"
#include "parser/table.h"
#include "plan/plan.h"
#include "report/brief.h"

// One benchmark per brief operation over the generated 1,000,000-row table,
// items = rows. Goals: 20 million rows per second for threshold_step and
// ratio_of_sums, 5 million for rank_table. The executors spread their work
// over the worker pool, so that rates are taken from wall-clock time (the
// calling thread's CPU time leaves the workers out); ORVINTA_THREADS sets
// the thread count.
//
// threshold_step runs on amount (a continuous load: nearly every row its own
// load) and price; "repeated loads" on qty (100 loads, each measured with
// differing prices, so that every load is gathered again and sorted).

namespace {

namespace plan = orvinta::plan;
namespace report = orvinta::report;
using orvinta::bench::SharedGeneratedTable;

plan::BriefComputation computation(std::string op, std::string a, std::string b,
                                   double threshold = NAN, int64_t limit = 0) {
  plan::BriefComputation c;
  c.ID = "c";
  c.Op = std::move(op);
  c.Columns = {std::move(a), std::move(b)};
  if (!std::isnan(threshold)) {
    c.Threshold.emplace();
    c.Threshold->Value = threshold;
    c.Threshold->Unit = "eur";
  }
  c.Limit = limit;
  return c;
}

plan::Brief briefOf(plan::BriefComputation c) {
  plan::Brief b;
  b.BriefVersion = plan::kBriefVersion;
  b.Question = "bench";
  b.Computations = {std::move(c)};
  return b;
}

// Counts the rows whose two cells are finite numbers, plainly.
int64_t completeRows(const orvinta::parser::Table& t, const std::string& a, const std::string& b) {
  const int ia = t.ColumnIndex(a), ib = t.ColumnIndex(b);
  int64_t n = 0;
  for (size_t r = 0; r < t.RowCount(); ++r) {
    const auto x = t.At(r, static_cast<size_t>(ia)), y = t.At(r, static_cast<size_t>(ib));
    n += x.IsNumber() && std::isfinite(x.Number()) && y.IsNumber() && std::isfinite(y.Number());
  }
  return n;
}

void run(benchmark::State& state, const plan::Brief& brief,
         bool (*check)(const report::BriefResult&, const orvinta::parser::Table&)) {
  const auto& t = SharedGeneratedTable();
  auto first = report::ExecuteBrief(brief, t);
  if (!first || !check(first->Results()[0], t)) {
    state.SkipWithError("unexpected result");
    return;
  }
  for (auto _ : state) {
    auto r = report::ExecuteBrief(brief, t);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(t.RowCount()));
  state.counters["threads"] = static_cast<double>(orvinta::base::ThreadCount());
}

void BM_Report_ExecuteBrief_ThresholdStep(benchmark::State& state) {
  run(state, briefOf(computation("threshold_step", "amount", "price", 990)),
      [](const report::BriefResult& r, const orvinta::parser::Table& t) {
        return r.ThresholdStep && r.ThresholdStep->NValid == completeRows(t, "amount", "price") &&
               r.ThresholdStep->Within;
      });
}
BENCHMARK(BM_Report_ExecuteBrief_ThresholdStep)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Report_ExecuteBrief_ThresholdStepRepeatedLoads(benchmark::State& state) {
  run(state, briefOf(computation("threshold_step", "qty", "price", 990)),
      [](const report::BriefResult& r, const orvinta::parser::Table&) {
        return r.ThresholdStep && r.ThresholdStep->Ambiguous.size() == 100;
      });
}
BENCHMARK(BM_Report_ExecuteBrief_ThresholdStepRepeatedLoads)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Report_ExecuteBrief_RatioOfSums(benchmark::State& state) {
  run(state, briefOf(computation("ratio_of_sums", "amount", "qty")),
      [](const report::BriefResult& r, const orvinta::parser::Table&) {
        return r.Insufficient.empty() && r.Value.Find("ratio").has_value();
      });
}
BENCHMARK(BM_Report_ExecuteBrief_RatioOfSums)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Report_ExecuteBrief_RankTable(benchmark::State& state) {
  run(state, briefOf(computation("rank_table", "city", "amount", NAN, 10)),
      [](const report::BriefResult& r, const orvinta::parser::Table& t) {
        return r.RankTable && r.RankTable->Rows.size() == 10 &&
               r.RankTable->NTotal == static_cast<int64_t>(t.RowCount());
      });
}
BENCHMARK(BM_Report_ExecuteBrief_RankTable)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole ranking, uncut: a full sort and one row object per table row.
void BM_Report_ExecuteBrief_RankTableUncut(benchmark::State& state) {
  run(state, briefOf(computation("rank_table", "city", "amount")),
      [](const report::BriefResult& r, const orvinta::parser::Table& t) {
        return r.RankTable && r.RankTable->Rows.size() == t.RowCount();
      });
}
BENCHMARK(BM_Report_ExecuteBrief_RankTableUncut)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
