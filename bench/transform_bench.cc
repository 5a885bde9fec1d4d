#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/time.h"
#include "bench_util.h"
#include "jsonx/value.h"
#include "parser/table.h"
#include "transform/transform.h"

namespace {

using orvinta::parser::Cell;
using orvinta::parser::Table;
using orvinta::parser::Type;
namespace transform = orvinta::transform;

constexpr size_t kTransformRows = 1'000'000;
constexpr int kRegions = 50;

// A sales-like table: region (50 texts), amount (about 80 % positive, 2 %
// null), day (dates over four years), built column by column.
const Table& transformSales() {
  static const Table table = [] {
    std::mt19937_64 rng(42);
    std::vector<std::string> regions;
    for (int i = 0; i < kRegions; ++i) regions.push_back("region-" + std::to_string(i));
    std::vector<std::string> days;
    for (int64_t d = orvinta::base::DaysFromCivil(2021, 1, 1);
         d < orvinta::base::DaysFromCivil(2025, 1, 1); ++d) {
      orvinta::base::CivilDate c = orvinta::base::CivilFromDays(d);
      char buf[16];
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", static_cast<int>(c.year), c.month, c.day);
      days.push_back(buf);
    }
    orvinta::parser::TableBuilder b(
        {{"region", Type::kString}, {"amount", Type::kNumber}, {"day", Type::kDate}});
    b.Reserve(kTransformRows);
    std::uniform_real_distribution<double> amount(-250, 1000);
    for (size_t r = 0; r < kTransformRows; ++r) {
      b.ColumnAt(0).AppendText(regions[rng() % kRegions]);
      if (rng() % 50 == 0) {
        b.ColumnAt(1).AppendNull();
      } else {
        b.ColumnAt(1).AppendNumber(amount(rng));
      }
      b.ColumnAt(2).AppendText(days[rng() % days.size()]);
    }
    return b.Finish();
  }();
  return table;
}

transform::Filter positiveAmount() {
  transform::Filter f;
  f.Column = "amount";
  f.Op = "gt";
  f.Value = orvinta::jsonx::Value::Number(0);
  return f;
}

// Checks a result before timing: every row of the filter's outcome is in a
// group, and there are as many groups as expected.
bool plausible(const transform::DetailedOutput& out, size_t groups) {
  if (!out.Sample || out.Table.RowCount() != groups) return false;
  int64_t rows = 0;
  for (const auto& st : out.AggStats) rows += st[0].Rows;
  return rows == out.Sample->Included - out.NullKeyRows && out.Sample->Included > 0;
}

void BM_Transform_GroupByText(benchmark::State& state) {
  const Table& t = transformSales();
  transform::Spec spec;
  spec.Filter = positiveAmount();
  spec.GroupBy = {"region"};
  spec.Aggs = {{"amount", "sum", ""}, {"", "count", ""}};
  auto check = transform::ApplyDetailed(t, spec);
  if (!check || !plausible(*check, kRegions)) {
    state.SkipWithError("the group-by result is not what the table holds");
    return;
  }
  orvinta::bench::ResetPeakResident();
  for (auto _ : state) {
    auto out = transform::ApplyDetailed(t, spec);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kTransformRows));
  orvinta::bench::ReportPeakResident(state);
}
BENCHMARK(BM_Transform_GroupByText)->Unit(benchmark::kMillisecond);

void BM_Transform_GroupByMonth(benchmark::State& state) {
  const Table& t = transformSales();
  transform::Spec spec;
  spec.Filter = positiveAmount();
  spec.Period = transform::Period{"day", "month"};
  spec.GroupBy = {"day"};
  spec.Aggs = {{"amount", "avg", ""}};
  auto check = transform::ApplyDetailed(t, spec);
  if (!check || !plausible(*check, 48) || check->Table.At(0, 0).Text() != "2021-01") {
    state.SkipWithError("the monthly result is not what the table holds");
    return;
  }
  orvinta::bench::ResetPeakResident();
  for (auto _ : state) {
    auto out = transform::ApplyDetailed(t, spec);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kTransformRows));
  orvinta::bench::ReportPeakResident(state);
}
BENCHMARK(BM_Transform_GroupByMonth)->Unit(benchmark::kMillisecond);

}  // namespace
