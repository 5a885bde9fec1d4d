#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "generated_table.h"
#include "parser/table.h"
#include "plan/plan.h"
#include "render/brief.h"
#include "report/brief.h"

// The brief page of an uncut ranking over the generated 1,000,000-row
// table: the view and the page, items = ranked rows written into the page,
// bytes = the page. The ranked cells go from the table straight into the
// page buffer, so the cost is the page's own bytes.

namespace {

namespace plan = orvinta::plan;
namespace render = orvinta::render;
namespace report = orvinta::report;
using orvinta::bench::SharedGeneratedTable;

void BM_Report_BriefPage_RankTable(benchmark::State& state) {
  const auto& t = SharedGeneratedTable();
  plan::Brief b;
  b.BriefVersion = plan::kBriefVersion;
  b.Lang = "en";
  b.Question = "Which orders earned most?";
  plan::BriefComputation top;
  top.ID = "top";
  top.Op = "rank_table";
  top.Columns = {"order_id", "amount"};
  b.Computations = {top};
  b.Units = {{"amount", "EUR"}};
  plan::BriefAnswer answer;
  answer.Label = "Top order";
  answer.Value = {"top", "rows[0].order_id"};
  b.Answer = answer;
  b.Blocks = {{"table", "top", "Orders by amount", ""}};
  auto run = report::ExecuteBrief(b, t);
  if (!run || !run->ResultByID("top")->RankTable) {
    state.SkipWithError("the ranking did not run");
    return;
  }
  std::vector<plan::NamedTable> tables(1);
  tables[0].Name = "table";
  tables[0].Table = t;
  const int64_t ranked = static_cast<int64_t>(run->ResultByID("top")->RankTable->Rows.size());
  {
    const render::BriefPageData d = report::BriefPageDataOf(*run, "", b);
    auto html = render::RenderBriefPage(tables, d, render::PageOptions{});
    if (!html || d.Blocks.size() != 1 || !d.Blocks[0].Table ||
        d.Blocks[0].Table->RowCount() != static_cast<size_t>(ranked) ||
        html->find("<th scope=\"col\">amount, EUR</th>") == std::string::npos) {
      state.SkipWithError("unexpected page");
      return;
    }
  }
  int64_t bytes = 0;
  for (auto _ : state) {
    const render::BriefPageData d = report::BriefPageDataOf(*run, "", b);
    auto html = render::RenderBriefPage(tables, d, render::PageOptions{});
    bytes += static_cast<int64_t>(html->size());
    benchmark::DoNotOptimize(html);
  }
  state.SetItemsProcessed(state.iterations() * ranked);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_Report_BriefPage_RankTable)->Unit(benchmark::kMillisecond);

}  // namespace
