#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench_util.h"
#include "generated_table.h"
#include "jsonx/jsonx.h"
#include "parser/table.h"
#include "plan/internal/expr.h"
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

// A page of four charts of the generated 1,000,000-row table, validated as
// a model page is: each chart's transform block aggregates all rows.
// Items: charts.
void BM_Plan_ValidatePage(benchmark::State& state) {
  constexpr std::string_view kPage =
      R"({"title":"Orders","sections":[)"
      R"({"heading":"Amount by region","dataset":"table","chart":{"spec":{"mark":"bar",)"
      R"("encoding":{"x":{"field":"region","type":"nominal"},)"
      R"("y":{"field":"sum_amount","type":"quantitative"}}},)"
      R"("transform":{"groupBy":["region"],"aggs":[{"column":"amount","op":"sum"}]}}},)"
      R"({"heading":"Orders by category","dataset":"table","chart":{"spec":{"mark":"bar",)"
      R"("encoding":{"x":{"field":"category","type":"nominal"},)"
      R"("y":{"field":"count","type":"quantitative"}}},)"
      R"("transform":{"groupBy":["category"],"aggs":[{"op":"count"}],)"
      R"("sort":[{"field":"count","desc":true}],"limit":10,"other":true}}},)"
      R"({"heading":"Price by month","dataset":"table","chart":{"spec":{"mark":"line",)"
      R"("encoding":{"x":{"field":"order_date","type":"ordinal"},)"
      R"("y":{"field":"avg_price","type":"quantitative"}}},)"
      R"("transform":{"period":{"column":"order_date","grain":"month"},)"
      R"("groupBy":["order_date"],"aggs":[{"column":"price","op":"avg"}]}}},)"
      R"({"heading":"Paid orders","dataset":"table","chart":{"spec":{"mark":"bar",)"
      R"("encoding":{"x":{"field":"paid","type":"nominal"},)"
      R"("y":{"field":"count","type":"quantitative"}}},)"
      R"("transform":{"filter":{"column":"qty","op":"ge","value":10},)"
      R"("groupBy":["paid"],"aggs":[{"op":"count"}]}}}]})";
  auto page = plan::ParsePage(kPage);
  std::vector<plan::NamedTable> tables(1);
  tables[0].Name = "table";
  tables[0].Table = orvinta::bench::SharedGeneratedTable();
  tables[0].Roles =
      orvinta::semantics::Roles{{"amount", "measure_additive"}, {"price", "measure_unlabeled"}};
  plan::PageRules rules;
  rules.VisualizationOnly = true;
  if (!page) {
    state.SkipWithError(page.error().Message().c_str());
    return;
  }
  if (auto ok = plan::ValidatePageInTrack(*page, tables, rules); !ok) {
    state.SkipWithError(ok.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = plan::ValidatePageInTrack(*page, tables, rules);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * page->Sections.size()));
}
BENCHMARK(BM_Plan_ValidatePage)->Unit(benchmark::kMillisecond)->UseRealTime();

// The expression checks of chart validation over one label expression of
// the given size in bytes: a conditional of calls, strings, numbers and a
// regular expression, repeated in a flat sum. Bytes per second stay the
// same from the smallest size to the largest: the reading is linear.
void BM_Plan_CheckExpression(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  const std::string term =
      "(datum.value >= 1000 ? format(datum.value / 1000, '.1f') + ' k' : "
      "replace(upper(datum.label), /[_-]+/g, ' ')) + ";
  std::string text;
  while (text.size() + term.size() + 1 < bytes) text += term;
  text += "1";
  if (auto fault = plan::internal::CheckExpression(text, plan::internal::ExpressionPlace::kGuide)) {
    state.SkipWithError(fault->reason.c_str());
    return;
  }
  for (auto _ : state) {
    auto r = plan::internal::CheckExpression(text, plan::internal::ExpressionPlace::kGuide);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Plan_CheckExpression)->RangeMultiplier(32)->Range(1 << 10, 1 << 20);

}  // namespace
