#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "generated_table.h"
#include "parser/parser.h"
#include "plan/plan.h"
#include "render/internal/kpis.h"
#include "render/internal/labels.h"

namespace {

using orvinta::parser::Table;

// The date cells of a table and the period they span, counted and parsed
// the plain way.
struct dateScan {
  int64_t cells = 0;
  std::string period;
};

dateScan scanDates(const Table& t) {
  dateScan out;
  std::optional<orvinta::base::Time> lo, hi;
  for (size_t c = 0; c < t.ColumnCount(); ++c) {
    if (t.Columns()[c].Type != orvinta::parser::Type::kDate) continue;
    for (size_t r = 0; r < t.RowCount(); ++r) {
      orvinta::parser::Cell cell = t.At(r, c);
      if (!cell.IsText()) continue;
      ++out.cells;
      std::optional<orvinta::base::Time> at = orvinta::parser::TryParseDate(cell.Text());
      if (!at) continue;
      if (!lo || *at < *lo) lo = at;
      if (!hi || *hi < *at) hi = at;
    }
  }
  if (lo) out.period = orvinta::render::formatDateRange(*lo, *hi);
  return out;
}

// The KPI tiles of the generated table; the date cells are the items.
void BM_Render_KPIs(benchmark::State& state) {
  std::vector<orvinta::plan::NamedTable> tables(1);
  tables[0].Name = "generated";
  tables[0].Table = orvinta::bench::SharedGeneratedTable();
  const orvinta::render::labels& l = orvinta::render::englishLabels();
  const dateScan want = scanDates(tables[0].Table);
  {
    std::vector<orvinta::render::kpiData> tiles = orvinta::render::buildKPIs(tables, l);
    if (tiles.size() != 3 || tiles[0].Value != std::to_string(orvinta::bench::kGeneratedRows) ||
        tiles[1].Value != "20" || tiles[2].Value != want.period || want.cells < 2'000'000) {
      state.SkipWithError("unexpected KPI tiles of the generated table");
      return;
    }
  }
  for (auto _ : state) {
    std::vector<orvinta::render::kpiData> tiles = orvinta::render::buildKPIs(tables, l);
    benchmark::DoNotOptimize(tiles);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * want.cells);
}
BENCHMARK(BM_Render_KPIs)->Unit(benchmark::kMillisecond);

}  // namespace
