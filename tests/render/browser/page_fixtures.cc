// Writes the fixture pages of the browser test into a folder, with
// fixtures.json describing what each page must show:
//
//   orvinta_page_fixtures <folder>
//
// Each section's table is computed from a generated source table by the
// section's transform, as a run does, and the page is rendered by
// RenderPage.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "heuristics/heuristics.h"
#include "jsonx/jsonx.h"
#include "parser/table.h"
#include "plan/plan.h"
#include "profile/profile.h"
#include "render/brief.h"
#include "render/internal/page.h"
#include "render/page.h"
#include "semantics/semantics.h"
#include "transform/transform.h"
#include "vlfield/vlfield.h"

namespace {

using orvinta::jsonx::Value;
using orvinta::parser::Cell;
using orvinta::parser::Column;
using orvinta::parser::Table;
using orvinta::parser::TableBuilder;
using orvinta::parser::Type;
namespace plan = orvinta::plan;
namespace render = orvinta::render;
namespace transform = orvinta::transform;

// The source of most pages: 120 orders over a year.
Table orders() {
  TableBuilder b({{"order_date", Type::kDate},
                  {"region", Type::kString},
                  {"segment", Type::kString},
                  {"city", Type::kString},
                  {"price", Type::kNumber},
                  {"qty", Type::kNumber},
                  {"sales", Type::kNumber},
                  {"coupon", Type::kString}});
  static const char* kRegions[] = {"North", "South", "East", "West"};
  static const char* kSegments[] = {"retail", "wholesale", "online"};
  static const char* kCities[] = {"Aberdeen",  "Bristol",  "Cardiff", "Dover",
                                  "Exeter",    "Falmouth", "Glasgow", "Hull",
                                  "Inverness", "Jarrow",   "Kendal",  "Leicester"};
  std::mt19937 rng(11);
  std::vector<std::string> dates;
  for (int i = 0; i < 120; ++i) {
    char d[16];
    std::snprintf(d, sizeof d, "2024-%02d-%02d", 1 + i % 12, 1 + (i * 7) % 28);
    dates.emplace_back(d);
  }
  for (int i = 0; i < 120; ++i) {
    const double price = 5 + static_cast<double>(rng() % 400) / 4;
    const double qty = 1 + static_cast<double>(rng() % 20);
    Cell row[] = {Cell::Text(dates[static_cast<size_t>(i)]),
                  Cell::Text(kRegions[i % 4]),
                  Cell::Text(kSegments[(i / 4) % 3]),
                  Cell::Text(kCities[(i * 5 + static_cast<int>(rng() % 3)) % 12]),
                  Cell::Number(price),
                  Cell::Number(qty),
                  Cell::Number(price * qty),
                  Cell::Null()};
    b.AppendRow(row);
  }
  return b.Finish();
}

Value parse(std::string_view json) {
  auto v = orvinta::jsonx::Parse(std::string(json));
  if (!v) {
    std::fprintf(stderr, "page_fixtures: bad spec %.*s: %s\n", static_cast<int>(json.size()),
                 json.data(), v.error().Message().c_str());
    std::exit(1);
  }
  return *v;
}

plan::ChartSpec spec(std::string_view json) {
  plan::ChartSpec s;
  for (const auto& m : parse(json).Members()) s[std::string(m.key)] = m.value;
  return s;
}

transform::Agg agg(std::string op, std::string column = "") {
  transform::Agg a;
  a.Op = std::move(op);
  a.Column = std::move(column);
  return a;
}

struct chartInfo {
  // What the browser checks beyond drawing: "pie", "stack", "own-config",
  // "canvas" (drawn on canvas), "reach" (asks to fetch, fetches nothing),
  // "titled" (shows its fields' names as below), "labelled" (shows the
  // axis labels below), "error" (the chart cannot be drawn), "dropped" (no
  // chart) or "plain".
  std::string kind;
  // The titles a titled chart shows, as the names are written: those of its
  // axes, of its legends and the keys of its tooltips.
  std::vector<std::string> axes, legends, tooltip;
  // Labels a labelled chart shows on its axes.
  std::vector<std::string> labels;
};

// The column a field refers to, by name or by escaped name.
std::string shownName(const Table& t, std::string_view field) {
  for (const Column& c : t.Columns()) {
    if (c.Name == field) return c.Name;
  }
  for (const Column& c : t.Columns()) {
    if (orvinta::vlfield::Escape(c.Name) == field) return c.Name;
  }
  return std::string(field);
}

// What a chart of untitled channels shows: the names of the fields of x and
// y on its axes (an arc has none), of color in its legend, and of theta, x,
// y and color, each once, as the keys of its tooltip.
void expectTitles(chartInfo& info, const plan::ChartSpec& spec, const Table& t) {
  const Value enc = spec.at("encoding");
  auto fieldOf = [&](std::string_view channel) -> std::string {
    auto ch = enc.Find(channel);
    if (!ch || !ch->IsObject()) return "";
    auto f = ch->Find("field");
    return f && f->IsString() ? shownName(t, f->String()) : "";
  };
  const bool arc = plan::MarkName(spec) == "arc";
  for (std::string_view channel : {"x", "y"}) {
    if (std::string f = fieldOf(channel); !f.empty() && !arc) info.axes.push_back(f);
  }
  if (std::string f = fieldOf("color"); !f.empty()) info.legends.push_back(f);
  for (std::string_view channel : {"theta", "x", "y", "color"}) {
    std::string f = fieldOf(channel);
    if (f.empty()) continue;
    if (std::find(info.tooltip.begin(), info.tooltip.end(), f) == info.tooltip.end()) {
      info.tooltip.push_back(f);
    }
  }
}

// One fixture page being put together.
struct fixture {
  std::string name;
  plan::Page page;
  std::vector<Table> sectionTables;
  std::vector<plan::NamedTable> tables;
  render::PageOptions opts;
  std::vector<chartInfo> charts;  // per section with a chart, in order
  // A brief page: rendered by RenderBriefPage from this content instead.
  std::optional<render::BriefPageData> brief;
  // Also written: the page with every chart's rows carrying every column of
  // its table (allFieldsTwin), which must look the same.
  bool twin = false;

  void section(std::string heading, std::string text, std::string_view chartSpec, transform::Spec t,
               std::string kind = "plain", std::string dataset = "") {
    plan::Section s;
    s.Heading = std::move(heading);
    s.Text = std::move(text);
    s.Dataset = dataset;
    const plan::NamedTable& source = tableNamed(dataset);
    transform::Spec run = t;
    auto out = transform::ApplyDetailed(source.Table, run);
    if (!out) {
      std::fprintf(stderr, "page_fixtures: %s: %s\n", name.c_str(), out.error().Message().c_str());
      std::exit(1);
    }
    s.Chart = plan::Plan{.Spec = spec(chartSpec), .Transform = std::move(t)};
    s.Coverage = out->Coverage;
    s.Sample = out->Sample;
    s.NullRowsExcluded = out->NullKeyRows;
    page.Sections.push_back(std::move(s));
    sectionTables.push_back(out->Table);
    charts.push_back({std::move(kind)});
  }

  // A section for the chart plan as it is, on the named table.
  void planSection(const plan::Plan& chart, std::string dataset, std::string kind = "plain") {
    plan::Section s;
    s.Heading = chart.Spec && chart.Spec->contains("title") && chart.Spec->at("title").IsString()
                    ? std::string(chart.Spec->at("title").String())
                    : "Chart";
    s.Dataset = dataset;
    const plan::NamedTable& source = tableNamed(dataset);
    transform::Spec run = chart.Transform;
    auto out = transform::ApplyDetailed(source.Table, run);
    if (!out) {
      std::fprintf(stderr, "page_fixtures: %s: %s\n", name.c_str(), out.error().Message().c_str());
      std::exit(1);
    }
    s.Chart = chart;
    s.Coverage = out->Coverage;
    s.Sample = out->Sample;
    s.NullRowsExcluded = out->NullKeyRows;
    page.Sections.push_back(std::move(s));
    charts.push_back({std::move(kind)});
    if (charts.back().kind == "titled") expectTitles(charts.back(), *chart.Spec, out->Table);
    sectionTables.push_back(std::move(out->Table));
  }

  void textSection(std::string heading, std::string text) {
    plan::Section s;
    s.Heading = std::move(heading);
    s.Text = std::move(text);
    page.Sections.push_back(std::move(s));
    sectionTables.emplace_back();
  }

  const plan::NamedTable& tableNamed(std::string_view n) const {
    for (const auto& t : tables) {
      if (t.Name == n) return t;
    }
    return tables.front();
  }
};

transform::Spec sumBy(std::vector<std::string> groups, std::string column = "sales") {
  transform::Spec t;
  t.GroupBy = std::move(groups);
  t.Aggs = {agg("sum", std::move(column))};
  return t;
}

transform::Spec sorted(transform::Spec t, std::string field, int64_t limit = 0,
                       bool other = false) {
  t.Sort = {transform::SortRule{.Field = std::move(field), .Desc = true}};
  t.Limit = limit;
  t.Other = other;
  return t;
}

std::vector<plan::NamedTable> ordersTable(std::string name = "orders") {
  std::vector<plan::NamedTable> out(1);
  out[0].Name = std::move(name);
  out[0].Table = orders();
  return out;
}

constexpr std::string_view kRegionBar = R"({"mark":"bar","title":"Sales by region",
  "encoding":{"x":{"field":"region","type":"nominal"},
              "y":{"field":"sum_sales","type":"quantitative","title":"Sales"}}})";

fixture bars() {
  fixture f{.name = "bars"};
  f.tables = ordersTable();
  f.page.Title = "Bars";
  f.page.Overview = "Vertical, horizontal and top-N bars.";
  f.section("Sales by region", "Vertical bars.", kRegionBar,
            sorted(sumBy({"region"}), "sum_sales"));
  f.section("Sales by city", "Horizontal bars.",
            R"({"mark":"bar","encoding":{"y":{"field":"city","type":"nominal"},
                "x":{"field":"sum_sales","type":"quantitative"}}})",
            sorted(sumBy({"city"}), "sum_sales"));
  transform::Spec top;
  top.GroupBy = {"city"};
  top.Aggs = {agg("count")};
  f.section("Top cities", "The five cities with most orders and the rest.",
            R"({"mark":"bar","encoding":{"x":{"field":"city","type":"nominal"},
                "y":{"field":"count","type":"quantitative"}}})",
            sorted(top, "count", 6, true));
  f.opts.Meta = render::RunMeta{.Track = "visualization", .Origin = "heuristic charts"};
  return f;
}

fixture lines() {
  fixture f{.name = "lines"};
  f.tables = ordersTable();
  f.page.Title = "Lines, points and areas";
  transform::Spec monthly = sumBy({"order_date"});
  monthly.Period = transform::Period{.Column = "order_date", .Grain = "month"};
  f.section("Monthly sales", "", R"({"mark":{"type":"line","point":true},"encoding":{
                "x":{"field":"order_date","type":"ordinal"},
                "y":{"field":"sum_sales","type":"quantitative"}}})",
            monthly);
  f.section("Price and quantity", "Every order.",
            R"({"mark":"point","encoding":{"x":{"field":"price","type":"quantitative"},
                "y":{"field":"qty","type":"quantitative"}}})",
            transform::Spec{});
  // A spec of its own data, width and axis colour: the page replaces the
  // first two and keeps the colour over its theme.
  f.section("Monthly sales as an area", "", R"({"mark":"area","encoding":{
                "x":{"field":"order_date","type":"ordinal"},
                "y":{"field":"sum_sales","type":"quantitative"}},
                "data":{"url":"https://example.invalid/sales.csv"},"width":50,
                "config":{"axis":{"labelColor":"#ff0000"}}})",
            monthly, "own-config");
  return f;
}

fixture pie() {
  fixture f{.name = "pie"};
  f.tables = ordersTable();
  f.page.Title = "A pie";
  f.section("Share of sales by region", "", R"({"mark":"arc","encoding":{
                "theta":{"field":"sum_sales","type":"quantitative"},
                "color":{"field":"region","type":"nominal"}}})",
            sumBy({"region"}), "pie");
  return f;
}

fixture stacked() {
  fixture f{.name = "stacked"};
  f.tables = ordersTable();
  f.page.Title = "A stacked bar";
  f.section("Sales by region and segment", "", R"({"mark":"bar","encoding":{
                "x":{"field":"region","type":"nominal"},
                "y":{"field":"sum_sales","type":"quantitative"},
                "color":{"field":"segment","type":"nominal"}}})",
            sumBy({"region", "segment"}), "stack");
  return f;
}

fixture harmonised() {
  fixture f{.name = "harmonised"};
  f.tables = ordersTable();
  f.page.Title = "One colour per region";
  f.section("Sales by region", "", R"({"mark":"bar","encoding":{
                "x":{"field":"region","type":"nominal"},
                "y":{"field":"sum_sales","type":"quantitative"},
                "color":{"field":"region","type":"nominal"}}})",
            sumBy({"region"}));
  transform::Spec south = sumBy({"region"}, "qty");
  south.Filter = transform::Filter();
  south.Filter->Column = "region";
  south.Filter->Op = "in";
  orvinta::jsonx::ValueBuilder vb;
  vb.BeginArray();
  vb.String("South");
  vb.String("East");
  vb.EndArray();
  south.Filter->Value = std::move(vb).Finish();
  f.section("Quantity in the South and East", "", R"({"mark":"bar","encoding":{
                "x":{"field":"region","type":"nominal"},
                "y":{"field":"sum_qty","type":"quantitative"},
                "color":{"field":"region","type":"nominal"}}})",
            south);
  return f;
}

fixture dropped() {
  fixture f{.name = "dropped"};
  f.tables = ordersTable();
  f.page.Title = "A dropped chart";
  transform::Spec byCoupon;
  byCoupon.GroupBy = {"coupon"};
  byCoupon.Aggs = {agg("count")};
  f.section("Orders by coupon", "No order used a coupon.",
            R"({"mark":"bar","encoding":{"x":{"field":"coupon","type":"nominal"},
                "y":{"field":"count","type":"quantitative"}}})",
            byCoupon, "dropped");
  f.section("Sales by region", "", kRegionBar, sumBy({"region"}));
  f.textSection("Notes", "A card without a chart.");
  return f;
}

fixture russian() {
  fixture f{.name = "russian"};
  TableBuilder b({{"регион", Type::kString}, {"продажи", Type::kNumber}});
  const std::pair<const char*, double> rows[] = {
      {"Центр", 420}, {"Урал", 310}, {"Сибирь", 280}, {"Юг", 190}, {"Северо-Запад", 150}};
  for (const auto& [name, v] : rows) {
    Cell row[] = {Cell::Text(name), Cell::Number(v)};
    b.AppendRow(row);
  }
  f.tables.resize(1);
  f.tables[0].Name = "продажи";
  f.tables[0].Table = b.Finish();
  f.page.Title = "Продажи по регионам";
  f.page.Overview = "Центр продаёт больше всех.";
  f.opts.Lang = "ru";
  transform::Spec t = sorted(sumBy({"регион"}, "продажи"), "sum_продажи");
  f.section("Продажи по регионам", "Пять регионов.", R"({"mark":"bar","encoding":{
                "x":{"field":"регион","type":"nominal"},
                "y":{"field":"sum_продажи","type":"quantitative"}}})",
            t);
  f.page.Sections.back().Statements = {
      plan::Statement{.Text = "Центр даёт 420.", .Confidence = "fact", .Evidence = "sum_center"}};
  orvinta::results::Result r;
  r.ID = "sum_center";
  r.Op = "describe";
  r.Dataset = "продажи";
  r.Columns = {"продажи"};
  r.Available = true;
  r.Value = 420;
  r.NValid = 5;
  r.NTotal = 5;
  r.Method = "сумма";
  f.opts.Registry = {r};
  f.page.Conclusion = plan::Conclusion{.Kind = "conclusion", .Text = "Центр впереди."};
  f.opts.Meta = render::RunMeta{
      .Track = "analysis", .Origin = "модель", .Model = "test-model", .Notes = {"заметка"}};
  return f;
}

// Texts that try to leave their place, in the data and in the run. One
// column's name holds the markup with double quotes, the other's without.
fixture hostile() {
  fixture f{.name = "hostile"};
  const std::string evil =
      "</script><script>alert(1)</script><img src=x onerror=alert(2)>\" onmouseover=\"alert(3)";
  const std::string unquoted = "</script><script>alert(4)</script><img src=x onerror=alert(5)>";
  TableBuilder b({{evil, Type::kString}, {unquoted, Type::kString}, {"sales", Type::kNumber}});
  Cell r1[] = {Cell::Text(evil), Cell::Text(unquoted), Cell::Number(3)};
  Cell r2[] = {Cell::Text("plain"), Cell::Text("plain"), Cell::Number(5)};
  b.AppendRow(r1);
  b.AppendRow(r2);
  f.tables.resize(1);
  f.tables[0].Name = evil;
  f.tables[0].Table = b.Finish();
  f.page.Title = evil;
  f.page.Overview = evil;
  auto bar = [](const std::string& column) {
    // The spec names the column by its escaped field reference.
    return R"({"mark":"bar","encoding":{"x":{"field":)" +
           *orvinta::jsonx::Marshal(orvinta::vlfield::Escape(column)) +
           R"(,"type":"nominal"},"y":{"field":"sum_sales","type":"quantitative"}}})";
  };
  f.section(evil, evil, bar(evil), sumBy({evil}), "plain", evil);
  f.page.Sections.back().Statements = {
      plan::Statement{.Text = evil, .Confidence = "interpretation", .Alternatives = evil}};
  f.section(unquoted, unquoted, bar(unquoted), sumBy({unquoted}), "plain", evil);
  f.opts.Meta =
      render::RunMeta{.Track = "visualization", .Origin = evil, .Model = evil, .Notes = {evil}};
  render::ProvenanceDataset p;
  p.Name = evil;
  p.Quotes = {evil};
  p.RowsTotal = 2;
  f.opts.Provenance = {p};
  return f;
}

// Column names that a chart must show as they are written.
const std::vector<std::string>& hostileNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n = {"re\"gion", "it's",        "back\\slash\\",      "a.b",
                                  "x[0]",     "$price $&$1", "  padded ",          "datum",
                                  "регион",   "🚀 launches",  "two\nlines\u2028end"};
    std::string longName;
    while (longName.size() < 300) longName += "a very long column name ";
    longName.resize(300);
    n.push_back(std::move(longName));
    return n;
  }();
  return names;
}

// Which number columns of a shape are additive or unlabeled measures; "*"
// stands for the hostile name, and every other column has no role.
struct shapeRoles {
  std::string_view additive, unlabeled;
};

// One table per hostile name, made by shape(name), each a dataset named by
// its position, charted by the model-free selection as a run charts it:
// every cut becomes a section, and every cut must pass the shared validation.
fixture heuristicPage(std::string name, std::string title, Table (*shape)(const std::string&),
                      shapeRoles roles) {
  fixture f{.name = std::move(name)};
  f.page.Title = std::move(title);
  const std::vector<std::string>& names = hostileNames();
  for (size_t i = 0; i < names.size(); ++i) {
    plan::NamedTable& t = f.tables.emplace_back();
    t.Name = "t" + std::to_string(i);
    t.Table = shape(names[i]);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    const plan::NamedTable& t = f.tables[i];
    orvinta::semantics::Roles r;
    for (const auto& [column, role] :
         {std::pair{roles.additive, orvinta::semantics::kMeasureAdditive},
          std::pair{roles.unlabeled, orvinta::semantics::kMeasureUnlabeled}}) {
      if (!column.empty()) r[column == "*" ? names[i] : std::string(column)] = std::string(role);
    }
    const orvinta::profile::Profile prof = orvinta::profile::Build(t.Table);
    auto cuts = orvinta::heuristics::BuildCutsWithRoles(prof, &r);
    if (!cuts) {
      std::fprintf(stderr, "page_fixtures: %s: %s\n", f.name.c_str(),
                   cuts.error().Message().c_str());
      std::exit(1);
    }
    for (const plan::Plan& cut : *cuts) {
      if (auto ok = plan::ValidateWithRoles(t.Table, cut, &r, &prof); !ok) {
        std::fprintf(stderr, "page_fixtures: %s: a cut fails validation: %s\n", f.name.c_str(),
                     ok.error().Message().c_str());
        std::exit(1);
      }
      f.planSection(cut, t.Name, "titled");
    }
  }
  return f;
}

// A date column named n and additive sales: a line over the dates and a
// line over the months.
Table datesShape(const std::string& n) {
  TableBuilder b({{n, Type::kDate}, {"sales", Type::kNumber}});
  for (int i = 0; i < 24; ++i) {
    char d[32];
    std::snprintf(d, sizeof d, "2024-%02d-%02d", 1 + i / 2, 3 + 11 * (i % 2));
    Cell row[] = {Cell::Text(d), Cell::Number(10 + (i * 37) % 23)};
    b.AppendRow(row);
  }
  return b.Finish();
}

// Two plain numbers, n first: a scatter.
Table scatterShape(const std::string& n) {
  TableBuilder b({{n, Type::kNumber}, {"qty", Type::kNumber}});
  for (int i = 0; i < 30; ++i) {
    Cell row[] = {Cell::Number(i * 1.5), Cell::Number((i * 17) % 11)};
    b.AppendRow(row);
  }
  return b.Finish();
}

// A text column n of `values` categories and a number m.
Table categoryShape(const std::string& n, int values, const char* m = "sales") {
  TableBuilder b({{n, Type::kString}, {m, Type::kNumber}});
  for (int i = 0; i < 3 * values; ++i) {
    const std::string v = "c" + std::to_string(i % values);
    Cell row[] = {Cell::Text(v), Cell::Number(5 + (i * 13) % 29)};
    b.AppendRow(row);
  }
  return b.Finish();
}
// Four categories of additive sales: a pie.
Table pieShape(const std::string& n) { return categoryShape(n, 4); }
// Fifteen categories of unlabeled sales: horizontal average bars.
Table averageShape(const std::string& n) { return categoryShape(n, 15); }

// Eight regions and an additive measure n: vertical sum bars of "sum_" n.
Table measureShape(const std::string& n) {
  TableBuilder b({{"region", Type::kString}, {n, Type::kNumber}});
  for (int i = 0; i < 24; ++i) {
    const std::string region = "r" + std::to_string(i % 8);
    Cell row[] = {Cell::Text(region), Cell::Number(3 + (i * 7) % 19)};
    b.AppendRow(row);
  }
  return b.Finish();
}

// Only a text column n: counts, cut to the 20 largest groups and the rest.
Table countsShape(const std::string& n, int values) {
  TableBuilder b({{n, Type::kString}});
  for (int i = 0; i < 2 * values + 7; ++i) {
    const std::string v = "v" + std::to_string((i * 7) % values);
    Cell row[] = {Cell::Text(v)};
    b.AppendRow(row);
  }
  return b.Finish();
}
// Vertical top-N count bars.
Table fewCountsShape(const std::string& n) { return countsShape(n, 15); }
// Horizontal top-N count bars.
Table manyCountsShape(const std::string& n) { return countsShape(n, 40); }

// Only a plain number column n: its value frequencies, binned above 30
// distinct values.
Table frequencyShape(const std::string& n, int values) {
  TableBuilder b({{n, Type::kNumber}});
  for (int i = 0; i < 2 * values; ++i) {
    Cell row[] = {Cell::Number((i * 3) % values)};
    b.AppendRow(row);
  }
  return b.Finish();
}
Table fewValuesShape(const std::string& n) { return frequencyShape(n, 8); }
Table binnedShape(const std::string& n) { return frequencyShape(n, 40); }

// A boolean column n and additive sales: a pie of two slices and the
// count of the flag.
Table flagShape(const std::string& n) {
  TableBuilder b({{n, Type::kBoolean}, {"sales", Type::kNumber}});
  for (int i = 0; i < 10; ++i) {
    Cell row[] = {Cell::Bool(i % 3 == 0), Cell::Number(2 + i)};
    b.AppendRow(row);
  }
  return b.Finish();
}

std::vector<fixture> hostileHeuristicPages() {
  std::vector<fixture> out;
  out.push_back(heuristicPage("names-dates", "Lines over dates and months", datesShape,
                              {.additive = "sales"}));
  out.push_back(heuristicPage("names-scatter", "Scatter plots", scatterShape, {}));
  out.push_back(heuristicPage("names-pie", "Pies", pieShape, {.additive = "sales"}));
  out.push_back(
      heuristicPage("names-averages", "Average bars", averageShape, {.unlabeled = "sales"}));
  out.push_back(
      heuristicPage("names-measure", "Sums of the named measure", measureShape, {.additive = "*"}));
  out.push_back(heuristicPage("names-counts", "Top-N counts", fewCountsShape, {}));
  out.push_back(heuristicPage("names-counts-wide", "Horizontal top-N counts", manyCountsShape, {}));
  out.push_back(heuristicPage("names-values", "Value frequencies", fewValuesShape, {}));
  out.push_back(heuristicPage("names-bins", "Binned value frequencies", binnedShape, {}));
  out.push_back(heuristicPage("names-flags", "Flags", flagShape, {.additive = "sales"}));
  return out;
}

// A page as the model writes it: fields are escaped references, channels
// carry no titles, and half of the charts bring a tooltip list of their own.
fixture modelNames() {
  fixture f{.name = "names-model"};
  f.page.Title = "Charts planned by the model";
  const std::vector<std::string>& names = hostileNames();
  std::vector<Column> columns;
  for (const std::string& n : names) {
    columns.push_back({n, Type::kString});
    columns.push_back({"Σ " + n, Type::kNumber});
  }
  TableBuilder b(columns);
  static const char* kKeys[] = {"k0", "k1", "k2", "k3"};
  for (size_t r = 0; r < 12; ++r) {
    std::vector<Cell> row;
    for (size_t i = 0; i < names.size(); ++i) {
      row.push_back(Cell::Text(kKeys[(r + i) % 4]));
      row.push_back(Cell::Number(static_cast<double>(1 + (r * 5 + i) % 9)));
    }
    b.AppendRow(row);
  }
  f.tables.resize(1);
  f.tables[0].Name = "model";
  f.tables[0].Table = b.Finish();
  orvinta::semantics::Roles roles;
  for (const std::string& n : names) roles["Σ " + n] = orvinta::semantics::kMeasureAdditive;
  auto field = [](const std::string& n) {
    return *orvinta::jsonx::Marshal(orvinta::vlfield::Escape(n));
  };
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& n = names[i];
    const std::string measure = "Σ " + n;
    const std::string value = "sum_" + measure;
    std::string text =
        R"({"mark":"bar","title":)" + *orvinta::jsonx::Marshal("Σ by " + n) +
        R"(,"encoding":{"x":{"field":)" + field(n) + R"(,"type":"nominal","sort":{"field":)" +
        field(value) + R"(,"order":"descending"}},"y":{"field":)" + field(value) +
        R"(,"type":"quantitative"},"color":{"field":)" + field(n) + R"(,"type":"nominal"})";
    if (i % 2 == 1) {
      text += R"(,"tooltip":[{"field":)" + field(n) + R"(,"type":"nominal"},{"field":)" +
              field(value) + R"(,"type":"quantitative"}])";
    }
    text += "}}";
    const plan::Plan chart{.Spec = spec(text), .Transform = sumBy({n}, measure)};
    if (auto ok = plan::ValidateWithRoles(f.tables[0].Table, chart, &roles, nullptr); !ok) {
      std::fprintf(stderr, "page_fixtures: %s: the model chart fails validation: %s\n",
                   f.name.c_str(), ok.error().Message().c_str());
      std::exit(1);
    }
    f.planSection(chart, "model", "titled");
  }
  return f;
}

// Scatters of more points than the SVG renderer draws quickly, hollow and
// filled. Thirds show in a tooltip as the chart library formats them, not
// as the numbers read back.
fixture canvas() {
  fixture f{.name = "canvas"};
  TableBuilder b({{"x", Type::kNumber}, {"y", Type::kNumber}});
  for (int i = 0; i < 1500; ++i) {
    Cell row[] = {Cell::Number(i % 97), Cell::Number(((i * 31) % 89) / 3.0)};
    b.AppendRow(row);
  }
  f.tables.resize(1);
  f.tables[0].Name = "points";
  f.tables[0].Table = b.Finish();
  f.page.Title = "Many points";
  f.section("Many points", "", R"({"mark":"point","encoding":{
                "x":{"field":"x","type":"quantitative"},"y":{"field":"y","type":"quantitative"}}})",
            transform::Spec{}, "canvas");
  f.section("Many filled points", "", R"({"mark":{"type":"point","filled":true},"encoding":{
                "x":{"field":"y","type":"quantitative"},"y":{"field":"x","type":"quantitative"}}})",
            transform::Spec{}, "canvas");
  return f;
}

// A chart as a model may write it, asking the embedding library to fetch its
// configuration, a patch and its data from elsewhere, over columns whose
// names the tooltip library of its own would show as a heading and load as
// a picture. It draws with the page's own options, fetches nothing, and its
// tooltip shows every column as a key.
fixture reach() {
  fixture f{.name = "reach"};
  static const char* kImages[] = {"http://127.0.0.1:9/a.png", "http://127.0.0.1:9/b.png",
                                  "http://127.0.0.1:9/c.png"};
  static const char* kTitles[] = {"first", "second", "third"};
  TableBuilder b({{"image", Type::kString}, {"title", Type::kString}, {"n", Type::kNumber}});
  for (size_t i = 0; i < 3; ++i) {
    Cell row[] = {Cell::Text(kImages[i]), Cell::Text(kTitles[i]),
                  Cell::Number(static_cast<double>(i + 2))};
    b.AppendRow(row);
  }
  f.tables.resize(1);
  f.tables[0].Name = "reach";
  f.tables[0].Table = b.Finish();
  f.page.Title = "Nothing to fetch";
  f.section("Nothing to fetch", "", R"({"mark":"bar","usermeta":{"note":"kept","embedOptions":{
                "config":"http://127.0.0.1:9/config.json","patch":"http://127.0.0.1:9/patch.json",
                "loader":{"baseURL":"http://127.0.0.1:9/"},"actions":true}},
              "encoding":{"x":{"field":"title","type":"nominal"},"y":{"field":"n","type":"quantitative"},
                "tooltip":[{"field":"image","type":"nominal"},{"field":"title","type":"nominal"},
                  {"field":"n","type":"quantitative"}]}})",
            transform::Spec{}, "reach");
  return f;
}

// A page as the model writes it, as it stands after its validation: of two
// charts whose axis labels come from an expression, the one whose expression
// the chart library compiles draws with the labels it writes, and the one
// whose expression does not parse (a quote left open), which the library
// would leave undrawn, is refused before it could reach the page.
fixture labelsModel() {
  fixture f{.name = "labels-model"};
  f.tables = ordersTable();
  f.page.Title = "Labels written by the model";
  const struct {
    std::string_view labelExpr;
    bool valid;
  } charts[] = {{"upper(datum.label) + ' k'", true}, {"datum.label + ' k", false}};
  for (const auto& c : charts) {
    const std::string text =
        R"({"mark":"bar","title":"Sales by region","encoding":{"x":{"field":"region","type":"nominal","axis":{"labelExpr":)" +
        *orvinta::jsonx::Marshal(std::string(c.labelExpr)) +
        R"(}},"y":{"field":"sum_sales","type":"quantitative"}}})";
    const plan::Plan chart{.Spec = spec(text), .Transform = sumBy({"region"})};
    auto verdict = plan::ValidateWithRoles(f.tables[0].Table, chart, nullptr, nullptr);
    if (verdict.has_value() != c.valid) {
      std::fprintf(stderr, "page_fixtures: %s: the label expression %.*s is %s\n", f.name.c_str(),
                   static_cast<int>(c.labelExpr.size()), c.labelExpr.data(),
                   c.valid ? verdict.error().Message().c_str() : "not refused");
      std::exit(1);
    }
    if (!verdict) continue;
    f.planSection(chart, "orders", "labelled");
    f.charts.back().labels = {"EAST k", "NORTH k", "SOUTH k", "WEST k"};
  }
  return f;
}

// Charts over tables with more columns than they read: a scatter of every
// order, a stack over a grouping with aggregates it does not draw, and a
// scatter drawn on canvas. Their rows carry only the columns they read; the
// twin page, with every column, must look the same.
fixture fields() {
  fixture f{.name = "fields", .twin = true};
  f.tables = ordersTable();
  plan::NamedTable& many = f.tables.emplace_back();
  many.Name = "many";
  TableBuilder b(
      {{"x", Type::kNumber}, {"label", Type::kString}, {"y", Type::kNumber}, {"z", Type::kNumber}});
  for (int i = 0; i < 1500; ++i) {
    const std::string label = "p" + std::to_string(i % 7);
    Cell row[] = {Cell::Number(i % 89), Cell::Text(label), Cell::Number(((i * 37) % 83) / 7.0),
                  Cell::Number(i)};
    b.AppendRow(row);
  }
  many.Table = b.Finish();
  f.page.Title = "The columns a chart reads";
  f.section("Price and quantity", "Every order.",
            R"({"mark":"point","title":"qty vs price","encoding":{
                "x":{"field":"price","type":"quantitative"},
                "y":{"field":"qty","type":"quantitative"}}})",
            transform::Spec{});
  transform::Spec grouped = sumBy({"region", "segment"});
  grouped.Aggs.push_back(agg("count"));
  grouped.Aggs.push_back(agg("avg", "price"));
  f.section("Sales by region and segment", "", R"({"mark":"bar","encoding":{
                "x":{"field":"region","type":"nominal"},
                "y":{"field":"sum_sales","type":"quantitative"},
                "color":{"field":"segment","type":"nominal"}}})",
            grouped, "stack");
  f.section("Many points", "", R"({"mark":"point","encoding":{
                "x":{"field":"x","type":"quantitative"},"y":{"field":"y","type":"quantitative"}}})",
            transform::Spec{}, "canvas", "many");
  return f;
}

// The page with the charts JSON of its drawn charts rewritten so that their
// rows carry every column of their section's table.
std::string allFieldsTwin(const fixture& f, const std::string& html) {
  const std::string open =
      "<script type=\"application/json\" id=\"" + std::string(render::kChartsBlockID) + "\">";
  const size_t begin = html.find(open);
  const size_t end = begin == std::string::npos ? begin : html.find("</script>", begin);
  if (end == std::string::npos) {
    std::fprintf(stderr, "page_fixtures: %s: no charts block\n", f.name.c_str());
    std::exit(1);
  }
  auto charts = orvinta::jsonx::Parse(html.substr(begin + open.size(), end - begin - open.size()));
  if (!charts) {
    std::fprintf(stderr, "page_fixtures: %s: %s\n", f.name.c_str(),
                 charts.error().Message().c_str());
    std::exit(1);
  }
  std::vector<const Table*> drawn;
  for (size_t i = 0, chart = 0; i < f.page.Sections.size(); ++i) {
    if (f.page.Sections[i].Chart && f.charts[chart++].kind != "dropped") {
      drawn.push_back(&f.sectionTables[i]);
    }
  }
  std::string out = "[";
  size_t k = 0;
  for (const Value& chart : charts->Elements()) {
    if (k > 0) out += ',';
    out += "{\"data\":";
    const Table& t = *drawn.at(k++);
    if (!render::rowObjects(out, t, std::vector<bool>(t.ColumnCount(), true))) std::exit(1);
    for (const orvinta::jsonx::Member& m : chart.Members()) {
      if (m.key == "data") continue;
      orvinta::jsonx::Writer w;
      w.Tree(m.value);
      out += ",";
      out += *orvinta::jsonx::Marshal(std::string(m.key));
      out += ":";
      out += *std::move(w).Finish();
    }
    out += '}';
  }
  out += ']';
  return html.substr(0, begin + open.size()) + out + html.substr(end);
}

// A brief page with a threshold chart, a table and text blocks: the chart
// draws its line, the dashed threshold rule and the labels of its two
// highlighted points. A cell and the answer carry markup that must stay text.
fixture brief() {
  fixture f{.name = "brief"};
  TableBuilder b({{"load", Type::kNumber}, {"latency", Type::kNumber}});
  render::BriefThresholdChart chart{.XCol = "load",
                                    .YCol = "latency",
                                    .XUnit = "users",
                                    .YUnit = "ms",
                                    .Rows = {},
                                    .Threshold = 200,
                                    .ThresholdLabel = "порог 200 ms — SLO"};
  const double latencies[] = {90, 110, 120, 150, 160, 180, 195, 240, 300, 410};
  for (int i = 0; i < 10; ++i) {
    const double x = 100.0 * (i + 1), y = latencies[i];
    Cell row[] = {Cell::Number(x), Cell::Number(y)};
    b.AppendRow(row);
    const bool hl = i == 6 || i == 7;
    chart.Rows.push_back({.X = x,
                          .Y = y,
                          .Highlight = hl,
                          .Label = hl ? std::to_string(static_cast<int>(x)) + " · " +
                                            std::to_string(static_cast<int>(y))
                                      : ""});
  }
  f.tables.resize(1);
  f.tables[0].Name = "table";
  f.tables[0].Table = b.Finish();
  render::BriefTable table;
  table.Headers = {"region", "revenue, EUR"};
  table.Rows = {{"Центр", "2000"}, {"<img src=x onerror=alert(1)>", "1200"}, {"Юг", "800"}};
  table.NTotal = 5;
  table.Limit = 3;
  table.Coverage = "показаны 3 из 5";
  render::BriefPageData d;
  d.Question = "Сколько пользователей выдержит сервис?";
  d.Lang = "ru";
  d.Hero = render::BriefHero{.Label = "Пропускная способность",
                             .Value = "700",
                             .Unit = "users <img src=x onerror=alert(2)>",
                             .Compare = "195 → 240 ms (800 users)",
                             .CompareLabel = "Задержка",
                             .Base = "",
                             .Note = "по замерам стенда",
                             .Insufficient = ""};
  d.Limitation = "Замеры одного стенда.";
  d.Blocks = {
      {.Kind = "text", .Title = "Вывод", .Text = "Сервис держит 700 пользователей."},
      {.Kind = "chart", .Title = "Задержка по нагрузке", .Text = "", .Chart = chart},
      {.Kind = "table", .Title = "Выручка по регионам", .Text = "", .Chart = {}, .Table = table},
  };
  f.brief = std::move(d);
  f.opts.Meta = render::RunMeta{.Track = "brief", .Origin = "план", .Notes = {}};
  return f;
}

// The manifest entry of a brief page after its file: its threshold charts
// with the labels of their highlighted points, and its tables.
void writeBrief(orvinta::jsonx::Writer& manifest, const render::BriefPageData& d) {
  manifest.Key("lang");
  manifest.String(render::CanonicalLang(d.Lang));
  manifest.Key("charts");
  manifest.BeginArray();
  size_t drawn = 0;
  for (size_t j = 0; j < d.Blocks.size(); ++j) {
    const render::BriefBlockData& block = d.Blocks[j];
    if (block.Kind != "chart") continue;
    manifest.BeginObject();
    manifest.Key("id");
    manifest.String("vis-" + std::to_string(drawn++));
    manifest.Key("section");
    manifest.String("sec-" + std::to_string(j));
    manifest.Key("rows");
    manifest.Int(static_cast<int64_t>(block.Chart->Rows.size()));
    manifest.Key("kind");
    manifest.String("threshold");
    manifest.Key("labels");
    manifest.BeginArray();
    for (const render::BriefChartRow& r : block.Chart->Rows) {
      if (r.Highlight) manifest.String(r.Label);
    }
    manifest.EndArray();
    manifest.EndObject();
  }
  manifest.EndArray();
  manifest.Key("tables");
  manifest.BeginArray();
  for (size_t j = 0; j < d.Blocks.size(); ++j) {
    if (d.Blocks[j].Kind != "table") continue;
    manifest.BeginObject();
    manifest.Key("section");
    manifest.String("sec-" + std::to_string(j));
    manifest.Key("rows");
    manifest.Int(static_cast<int64_t>(d.Blocks[j].Table->RowCount()));
    manifest.EndObject();
  }
  manifest.EndArray();
  manifest.Key("dropped");
  manifest.Int(0);
  manifest.EndObject();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: orvinta_page_fixtures <folder>\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::vector<fixture> fixtures;
  fixtures.push_back(bars());
  fixtures.push_back(lines());
  fixtures.push_back(pie());
  fixtures.push_back(stacked());
  fixtures.push_back(harmonised());
  fixtures.push_back(dropped());
  fixtures.push_back(russian());
  fixtures.push_back(hostile());
  fixtures.push_back(brief());
  for (fixture& f : hostileHeuristicPages()) fixtures.push_back(std::move(f));
  fixtures.push_back(modelNames());
  fixtures.push_back(canvas());
  fixtures.push_back(reach());
  fixtures.push_back(labelsModel());
  fixtures.push_back(fields());

  orvinta::jsonx::Writer manifest({.layout = orvinta::jsonx::Layout::kIndent});
  manifest.BeginArray();
  for (fixture& f : fixtures) {
    auto html = f.brief ? render::RenderBriefPage(f.tables, *f.brief, f.opts)
                        : render::RenderPage(f.page, f.sectionTables, f.tables, f.opts);
    if (!html) {
      std::fprintf(stderr, "page_fixtures: %s: %s\n", f.name.c_str(),
                   html.error().Message().c_str());
      return 1;
    }
    const std::string file = f.name + ".html";
    std::ofstream out(dir + "/" + file, std::ios::binary);
    out << *html;
    out.close();
    if (!out) {
      std::fprintf(stderr, "page_fixtures: cannot write %s/%s\n", dir.c_str(), file.c_str());
      return 1;
    }
    manifest.BeginObject();
    manifest.Key("file");
    manifest.String(file);
    if (f.twin) {
      const std::string twin = f.name + "-all-fields.html";
      std::ofstream tw(dir + "/" + twin, std::ios::binary);
      tw << allFieldsTwin(f, *html);
      tw.close();
      if (!tw) {
        std::fprintf(stderr, "page_fixtures: cannot write %s/%s\n", dir.c_str(), twin.c_str());
        return 1;
      }
      manifest.Key("twin");
      manifest.String(twin);
    }
    if (f.brief) {
      writeBrief(manifest, *f.brief);
      continue;
    }
    manifest.Key("lang");
    manifest.String(render::CanonicalLang(f.opts.Lang));
    manifest.Key("charts");
    manifest.BeginArray();
    size_t drawn = 0, chart = 0;
    for (size_t i = 0; i < f.page.Sections.size(); ++i) {
      if (!f.page.Sections[i].Chart) continue;
      const chartInfo& info = f.charts[chart++];
      const Table& t = f.sectionTables[i];
      if (info.kind == "dropped") continue;
      manifest.BeginObject();
      manifest.Key("id");
      manifest.String("vis-" + std::to_string(drawn++));
      manifest.Key("section");
      manifest.String("sec-" + std::to_string(i));
      manifest.Key("rows");
      manifest.Int(static_cast<int64_t>(t.RowCount()));
      manifest.Key("kind");
      manifest.String(info.kind);
      manifest.Key("columns");
      manifest.BeginArray();
      for (const Column& c : t.Columns()) manifest.String(c.Name);
      manifest.EndArray();
      if (info.kind == "labelled") {
        manifest.Key("labels");
        manifest.BeginArray();
        for (const std::string& text : info.labels) manifest.String(text);
        manifest.EndArray();
      }
      if (info.kind == "titled") {
        for (const auto& [key, texts] :
             {std::pair{"axes", &info.axes}, std::pair{"legends", &info.legends},
              std::pair{"tooltip", &info.tooltip}}) {
          manifest.Key(key);
          manifest.BeginArray();
          for (const std::string& text : *texts) manifest.String(text);
          manifest.EndArray();
        }
      }
      manifest.EndObject();
    }
    manifest.EndArray();
    manifest.Key("dropped");
    manifest.Int(static_cast<int64_t>(chart - drawn));
    manifest.EndObject();
  }
  manifest.EndArray();
  auto text = std::move(manifest).Finish();
  if (!text) {
    std::fprintf(stderr, "page_fixtures: manifest: %s\n", text.error().Message().c_str());
    return 1;
  }
  std::ofstream out(dir + "/fixtures.json", std::ios::binary);
  out << *text << "\n";
  out.close();
  return out ? 0 : 1;
}
