#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench_util.h"
#include "jsonx/jsonx.h"
#include "parser/table.h"
#include "plan/plan.h"

namespace {

namespace plan = orvinta::plan;
using orvinta::parser::Cell;
using orvinta::parser::Type;

constexpr size_t kRows = 1000;
constexpr int kRegions = 12;

// region (12 texts), sales (numbers), one row per sale.
orvinta::parser::Table salesTable() {
  orvinta::parser::TableBuilder b({{"region", Type::kString}, {"sales", Type::kNumber}});
  std::vector<std::string> regions;
  for (int i = 0; i < kRegions; ++i) regions.push_back("region-" + std::to_string(i));
  for (size_t r = 0; r < kRows; ++r) {
    const Cell row[] = {Cell::Text(regions[r % kRegions]),
                        Cell::Number(static_cast<double>(r % 97))};
    b.AppendRow(row);
  }
  return b.Finish();
}

// One typical chart of a page: the whole chart validation, with roles
// derived from a profile of the table as the run pipeline does for
// heuristic charts without a profile at hand.
void BM_Plan_ValidateWithRoles(benchmark::State& state) {
  const orvinta::parser::Table table = salesTable();
  plan::Plan chart;
  auto ok = orvinta::jsonx::Unmarshal(
      R"({"spec":{"mark":"bar","title":"Sales by region","encoding":{"x":{"field":"region","type":"nominal","sort":"-y"},"y":{"field":"sum_sales","type":"quantitative"},"tooltip":[{"field":"region"},{"field":"sum_sales","format":",.0f"}]}},"transform":{"groupBy":["region"],"aggs":[{"op":"sum","column":"sales"}],"sort":[{"field":"sum_sales","desc":true}],"limit":10,"other":true}})",
      chart);
  const orvinta::semantics::Roles roles = {{"region", "categorical"},
                                           {"sales", "measure_additive"}};
  if (!ok || !plan::ValidateWithRoles(table, chart, &roles, nullptr)) {
    state.SkipWithError("the typical chart does not pass");
    return;
  }
  for (auto _ : state) {
    auto r = plan::ValidateWithRoles(table, chart, &roles, nullptr);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Plan_ValidateWithRoles)->Unit(benchmark::kMicrosecond);

}  // namespace
