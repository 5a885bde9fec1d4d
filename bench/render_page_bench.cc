#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "generated_table.h"
#include "jsonx/jsonx.h"
#include "parser/table.h"
#include "plan/plan.h"
#include "profile/profile.h"
#include "render/page.h"
#include "transform/transform.h"

namespace {

using orvinta::parser::Table;
namespace plan = orvinta::plan;
namespace transform = orvinta::transform;

plan::ChartSpec spec(const std::string& json) {
  plan::ChartSpec s;
  auto v = orvinta::jsonx::Parse(json);
  for (const auto& m : v->Members()) s[std::string(m.key)] = m.value;
  return s;
}

transform::Spec aggregate(std::vector<std::string> groups, std::string op, std::string column) {
  transform::Spec t;
  t.GroupBy = std::move(groups);
  transform::Agg a;
  a.Op = std::move(op);
  a.Column = std::move(column);
  t.Aggs = {a};
  return t;
}

// One page over a source table of n rows: four aggregated sections, as a
// run hands them over (tables computed, the source's profile given).
struct pageInput {
  plan::Page page;
  std::vector<Table> sectionTables;
  std::vector<plan::NamedTable> tables;
};

pageInput makeInput(const Table& source) {
  pageInput in;
  in.tables.resize(1);
  in.tables[0].Name = "generated";
  in.tables[0].Table = source;
  in.tables[0].Profile =
      std::make_shared<const orvinta::profile::Profile>(orvinta::profile::Build(source));
  in.page.Title = "Generated orders";
  in.page.Overview = "Four aggregated views of the generated table.";

  transform::Spec top = aggregate({"category"}, "count", "");
  top.Sort = {transform::SortRule{.Field = "count", .Desc = true}};
  top.Limit = 10;
  top.Other = true;
  transform::Spec monthly = aggregate({"order_date"}, "sum", "amount");
  monthly.Period = transform::Period{.Column = "order_date", .Grain = "month"};
  struct section {
    const char* heading;
    std::string spec;
    transform::Spec t;
  } sections[] = {
      {"Amount by region",
       R"({"mark":"bar","encoding":{"x":{"field":"region","type":"nominal"},"y":{"field":"sum_amount","type":"quantitative"}}})",
       aggregate({"region"}, "sum", "amount")},
      {"Top categories",
       R"({"mark":"bar","encoding":{"y":{"field":"category","type":"nominal"},"x":{"field":"count","type":"quantitative"}}})",
       top},
      {"Amount by month",
       R"({"mark":"line","encoding":{"x":{"field":"order_date","type":"ordinal"},"y":{"field":"sum_amount","type":"quantitative"}}})",
       monthly},
      {"Average price by status",
       R"({"mark":"arc","encoding":{"theta":{"field":"avg_price","type":"quantitative"},"color":{"field":"status","type":"nominal"}}})",
       aggregate({"status"}, "avg", "price")},
  };
  for (section& s : sections) {
    transform::Spec run = s.t;
    auto out = transform::ApplyDetailed(source, run);
    if (!out) return {};
    plan::Section ps;
    ps.Heading = s.heading;
    ps.Text = "A view of the generated orders.";
    ps.Chart = plan::Plan{.Spec = spec(s.spec), .Transform = s.t};
    ps.Coverage = out->Coverage;
    ps.Sample = out->Sample;
    ps.NullRowsExcluded = out->NullKeyRows;
    in.page.Sections.push_back(std::move(ps));
    in.sectionTables.push_back(std::move(out->Table));
  }
  return in;
}

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// The whole page of a source table of state.range(0) rows. Nothing on the
// page grows with the source rows, so both sizes give pages of about the
// same bytes (page_bytes); the time covers the KPI scan of the source's
// date cells and everything else of the page.
void BM_Render_Page(benchmark::State& state) {
  const auto rows = static_cast<size_t>(state.range(0));
  const Table source = rows == orvinta::bench::kGeneratedRows
                           ? orvinta::bench::SharedGeneratedTable()
                           : orvinta::bench::GeneratedTable(rows);
  const pageInput in = makeInput(source);
  const orvinta::render::PageOptions opts;
  size_t bytes = 0;
  {
    auto html = orvinta::render::RenderPage(in.page, in.sectionTables, in.tables, opts);
    if (!html || in.sectionTables.size() != 4 || count(*html, "<div class=\"vis\"") != 4 ||
        count(*html, "<script") != 5) {
      state.SkipWithError(html ? "unexpected page" : html.error().Message().c_str());
      return;
    }
    bytes = html->size();
  }
  for (auto _ : state) {
    auto html = orvinta::render::RenderPage(in.page, in.sectionTables, in.tables, opts);
    benchmark::DoNotOptimize(html);
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows));
}
BENCHMARK(BM_Render_Page)->Arg(1000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
