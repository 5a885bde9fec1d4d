// The brief page: its blocks, hero, folded tiles, threshold chart, tables,
// messages, and hostile texts in every place it shows them.

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "assets/assets.h"
#include "base/utf8.h"
#include "fixture.h"
#include "html_dom.h"
#include "jsonx/jsonx.h"
#include "render/brief.h"
#include "render/internal/brief.h"
#include "render/page.h"

namespace orvinta::render {
namespace {

using namespace testing;

// A rendered page read back: its document and its charts JSON.
struct Rendered {
  // The page text exactly as RenderBriefPage returned it. Byte-level checks (script counts, UTF-8,
  // NUL) run on this rather than on the parsed tree.
  std::string html;
  // Null when rendering failed or the text did not parse back. Tests ASSERT on it before reaching
  // into the tree.
  std::unique_ptr<Node> dom;
  // Parsed from the charts block by V. Stays default when render() stops before reaching that
  // step.
  jsonx::Value charts;
};

// The charts JSON is the text of the data block that the last script
// element parses for the page script.
std::string chartsTextOf(const Node& dom) {
  // Only the last two script elements matter. The second-to-last must be the JSON block with the
  // charts ID, and the last must hold exactly the page script call. Any other arrangement records
  // a failure and yields an empty text.
  auto scripts = dom.ByTag("script");
  // Fewer than two scripts cannot hold both the data block and the call. The text is then empty
  // without a failure of its own being recorded.
  if (scripts.size() < 2) return "";
  const Node& block = *scripts[scripts.size() - 2];
  if (scripts.back()->text != PageScriptCall() || block.Attr("type") != "application/json" ||
      block.Attr("id") != kChartsBlockID) {
    ADD_FAILURE() << "the page script is not the script asset called with the charts block";
    return "";
  }
  // Returned raw, not unescaped, so the hostile test can search it for characters that script
  // escaping must keep out.
  return block.text;
}

// Each stage that fails records a test failure and returns the partly filled result. A caller then
// sees an empty html, a null dom or default charts, and its own ASSERT on dom stops the test.
Rendered render(const BriefPageData& data, const std::vector<plan::NamedTable>& tables = {},
                const PageOptions& opts = {}) {
  Rendered r;
  auto html = RenderBriefPage(tables, data, opts);
  if (!html) {
    ADD_FAILURE() << html.error().Message();
    return r;
  }
  r.html = std::move(*html);
  r.dom = ParseHTML(r.html);
  if (r.dom == nullptr) {
    ADD_FAILURE() << "the page does not read back";
    return r;
  }
  // The charts JSON is read back so tests can compare ids, data rows and specs with what the chart
  // models give.
  r.charts = V(chartsTextOf(*r.dom));
  return r;
}

// A null node reads as a marker text, so a missing element shows up as a failed comparison rather
// than a null dereference.
std::string textOf(const Node* n) { return n == nullptr ? "<missing>" : n->Text(); }

// Rows give load, latency, a highlight flag and a label. The first point is unhighlighted with an
// empty label; the other two carry labels. The threshold of 200 sits between the second latency
// (180) and the third (250).
BriefThresholdChart loadChart() {
  BriefThresholdChart c;
  c.XCol = "load";
  c.YCol = "latency";
  c.XUnit = "users";
  c.YUnit = "ms";
  c.Threshold = 200;
  c.ThresholdLabel = "порог 200 ms — SLO";
  c.Rows = {{100, 150, false, ""}, {200, 180, true, "200 · 180"}, {300, 250, true, "300 · 250"}};
  return c;
}

// Kind is the exact string the renderer dispatches on. The error test shows "Chart" with a capital
// is rejected.
BriefBlockData textBlock(std::string title, std::string text) {
  return {.Kind = "text", .Title = std::move(title), .Text = std::move(text)};
}

// Defaults to loadChart(), so pages built from it can be compared against
// briefThresholdSpec(loadChart()).
BriefBlockData chartBlock(std::string title, BriefThresholdChart c = loadChart()) {
  return {.Kind = "chart", .Title = std::move(title), .Text = "", .Chart = std::move(c)};
}

BriefBlockData tableBlock(std::string title, BriefTable t) {
  return {
      .Kind = "table", .Title = std::move(title), .Text = "", .Chart = {}, .Table = std::move(t)};
}

// Two rows shown against an NTotal of 5 with Limit 2. The rows label of the card counts the shown
// rows (2), while Coverage is printed verbatim as the card's second meta line.
BriefTable smallTable() {
  BriefTable t;
  t.Headers = {"region", "revenue, EUR"};
  t.Rows = {{"North", "120"}, {"South", "80"}};
  t.NTotal = 5;
  t.Limit = 2;
  t.Coverage = "showing 2 of 5";
  return t;
}

// ---- The threshold chart ----

TEST(BriefThresholdSpec, FourLayersAsGiven) {
  BriefThresholdChart c = loadChart();
  // Only a non-empty unit is appended to an axis title. The x title becomes "load, metres", while
  // the emptied y unit leaves the bare "latency".
  c.XUnit = "metres";
  c.YUnit = "";
  const briefChartSpec s = briefThresholdSpec(c);
  // Four layers: the line through all points, a dashed rule at the threshold datum, then a square
  // point and a text label. Both of the last two are filtered to rows whose _hl is true.
  EXPECT_EQ(J(s.Spec), Canon(R"({
    "description": "threshold chart built by Orvinta from the brief plan",
    "layer": [
      {"mark": {"type": "line", "point": true, "color": "#176b57", "tooltip": true},
       "encoding": {
         "x": {"field": "load", "type": "quantitative", "scale": {"zero": false},
               "axis": {"title": "load, metres"}},
         "y": {"field": "latency", "type": "quantitative", "axis": {"title": "latency"}}}},
      {"mark": {"type": "rule", "color": "#8a6d1a", "strokeDash": [6, 4]},
       "encoding": {"y": {"datum": 200}}},
      {"transform": [{"filter": "datum._hl"}],
       "mark": {"type": "point", "shape": "square", "size": 150, "color": "#b3541e", "filled": true},
       "encoding": {"x": {"field": "load", "type": "quantitative"},
                    "y": {"field": "latency", "type": "quantitative"}}},
      {"transform": [{"filter": "datum._hl"}],
       "mark": {"type": "text", "dy": -14, "color": "#17231f", "fontSize": 12, "fontWeight": 600},
       "encoding": {"x": {"field": "load", "type": "quantitative"},
                    "y": {"field": "latency", "type": "quantitative"},
                    "text": {"field": "_lbl", "type": "nominal"}}}
    ]})"));
  ASSERT_EQ(s.Rows.size(), 3u);
  // A point without highlight carries only its two measured fields.
  EXPECT_EQ(J(s.Rows[0]), Canon(R"({"load":100,"latency":150})"));
  // Highlighted rows add _hl and _lbl, the two fields that the last two layers filter on and
  // print.
  EXPECT_EQ(J(s.Rows[1]), Canon(R"({"load":200,"latency":180,"_hl":true,"_lbl":"200 · 180"})"));
  EXPECT_EQ(J(s.Rows[2]), Canon(R"({"load":300,"latency":250,"_hl":true,"_lbl":"300 · 250"})"));
}

// ---- Messages ----

TEST(BriefPageErrors, FirstBadBlockDecides) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A title with an inner quote and Cyrillic letters. The message quotes the title and escapes the
  // inner quotes with backslashes.
  BriefBlockData noChart = chartBlock("Кривая \"A\"");
  noChart.Chart.reset();
  // The newline in this title appears in the message as a backslash followed by n.
  BriefBlockData noTable = tableBlock("T\n1", {});
  noTable.Table.reset();
  BriefBlockData capital = textBlock("x", "");
  // Kinds are matched case-sensitively, so this block is reported as an unknown kind.
  capital.Kind = "Chart";
  BriefThresholdChart nanChart = loadChart();
  // A non-finite point or threshold passes the block checks. It fails only when the charts JSON is
  // written, and the message names the value (NaN, +Inf).
  nanChart.Rows[0].Y = nan;
  BriefThresholdChart nanRule = loadChart();
  nanRule.Threshold = std::numeric_limits<double>::infinity();

  struct tc {
    std::string name;
    std::vector<BriefBlockData> blocks;
    std::string want;
  };
  // The blocks are checked in order and the first bad one fixes the message. With noTable, capital
  // and noChart, only the missing table is reported.
  const std::vector<tc> cases = {
      {"no blocks", {}, "render: brief page has no blocks"},
      {"a chart block without its chart",
       {textBlock("a", "b"), noChart},
       "render: brief chart block \"Кривая \\\"A\\\"\" has no chart model"},
      {"a table block without its table",
       {noTable},
       "render: brief table block \"T\\n1\" has no table model"},
      {"chart with a capital C", {capital}, "render: unknown brief block kind \"Chart\""},
      {"an empty kind",
       {textBlock("a", "b"), {.Kind = "", .Title = "t"}},
       "render: unknown brief block kind \"\""},
      {"the first bad block wins",
       {noTable, capital, noChart},
       "render: brief table block \"T\\n1\" has no table model"},
      {"a NaN among the points",
       {chartBlock("c", nanChart)},
       "render: brief charts: json: unsupported value: NaN"},
      {"an infinite threshold",
       {chartBlock("c", nanRule)},
       "render: brief charts: json: unsupported value: +Inf"},
  };
  for (const tc& c : cases) {
    BriefPageData d;
    d.Question = "q";
    d.Blocks = c.blocks;
    auto html = RenderBriefPage({}, d, PageOptions{});
    // ASSERT stops the case before error() would be read from a result that holds a page.
    ASSERT_FALSE(html) << c.name;
    EXPECT_EQ(html.error().Message(), c.want) << c.name;
  }
}

// ---- Layout ----

TEST(BriefPage, BlocksInOrderEachOnItsOwnRow) {
  BriefPageData d;
  d.Question = "Сколько пользователей выдержит сервис?";
  d.Blocks = {chartBlock("Кривая"), tableBlock("Регионы", smallTable()), chartBlock("Вторая"),
              textBlock("Вывод", "Текст вывода.")};
  const Rendered r = render(d);
  ASSERT_TRUE(r.dom);

  std::vector<std::string> rows;
  // Each .row must hold exactly one element whose id is sec-N for its block position. So blocks
  // never share a row and keep the order given.
  for (const Node* row : r.dom->ByClass("row")) {
    ASSERT_EQ(row->Elements().size(), 1u);
    rows.push_back(row->Elements()[0]->Attr("id"));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"sec-0", "sec-1", "sec-2", "sec-3"}));
  // The page meta counts sections in words, with the plural chosen by count ("4 sections", "1
  // section" further down).
  EXPECT_EQ(textOf(r.dom->ByClass("meta")[0]), "4 sections");
  EXPECT_EQ(textOf(r.dom->ByTag("title")[0]), d.Question);
  EXPECT_EQ(textOf(r.dom->ByTag("h1")[0]), d.Question);

  // Two charts, numbered over the chart blocks, with no labelled variant.
  ASSERT_EQ(r.charts.Size(), 2u);
  // Chart ids count only chart blocks: the chart in block 2 is vis-1, not vis-2.
  EXPECT_EQ(r.charts[0].Find("id")->String(), "vis-0");
  EXPECT_EQ(r.charts[1].Find("id")->String(), "vis-1");
  for (const jsonx::Value& c : r.charts.Elements()) {
    // Brief charts have no labelled variant, so there is no "labeled" entry and no labels toggle
    // on the page.
    EXPECT_FALSE(c.Find("labeled"));
    // Three data rows, one per point of loadChart, and the spec embedded unchanged from
    // briefThresholdSpec.
    EXPECT_EQ(c.Find("data")->Size(), 3u);
    EXPECT_EQ(J(*c.Find("spec")), J(briefThresholdSpec(loadChart()).Spec));
  }
  EXPECT_EQ(r.dom->ByID("sec-0")->ByClass("vis")[0]->Attr("id"), "vis-0");
  EXPECT_EQ(r.dom->ByID("sec-2")->ByClass("vis")[0]->Attr("id"), "vis-1");
  EXPECT_TRUE(r.dom->ByClass("labels-toggle").empty());

  // The chart card: heading, rows label, container, threshold note.
  const Node* chart = r.dom->ByID("sec-0");
  EXPECT_EQ(textOf(chart->ByTag("h2")[0]), "Кривая");
  // A chart block's empty Text yields no paragraph at all.
  EXPECT_TRUE(chart->ByTag("p").empty());
  // A chart card's rows label counts its points.
  EXPECT_EQ(textOf(chart->ByClass("meta")[0]), "3 rows");
  EXPECT_EQ(textOf(chart->ByClass("chart-note")[0]), "порог 200 ms — SLO");
  EXPECT_TRUE(chart->ByClass("values").empty());

  // The table card: rows label, a labelled scroll region, the coverage line.
  const Node* table = r.dom->ByID("sec-1");
  // The rows label counts the two shown rows, not NTotal's 5.
  EXPECT_EQ(textOf(table->ByClass("meta")[0]), "2 rows");
  const Node* scroll = table->ByClass("q-scroll")[0];
  // The scroll region is focusable (tabindex 0) and named by the block title, so keyboard and
  // screen reader users can reach and identify it.
  EXPECT_EQ(scroll->Attr("role"), "region");
  EXPECT_EQ(scroll->Attr("tabindex"), "0");
  EXPECT_EQ(scroll->Attr("aria-label"), "Регионы");
  ASSERT_EQ(scroll->ByClass("brief-table").size(), 1u);
  std::vector<std::string> heads;
  for (const Node* th : scroll->ByTag("th")) {
    EXPECT_EQ(th->Attr("scope"), "col");
    heads.push_back(th->Text());
  }
  EXPECT_EQ(heads, smallTable().Headers);
  std::vector<std::string> cells;
  for (const Node* td : scroll->ByTag("td")) cells.push_back(td->Text());
  EXPECT_EQ(cells, (std::vector<std::string>{"North", "120", "South", "80"}));
  // The second meta line of a table card is the Coverage text.
  EXPECT_EQ(textOf(table->ByClass("meta")[1]), "showing 2 of 5");

  const Node* text = r.dom->ByID("sec-3");
  EXPECT_EQ(textOf(text->ByTag("p")[0]), "Текст вывода.");
  EXPECT_TRUE(text->ByClass("vis").empty());

  // Nothing of the report page that the brief page leaves out.
  for (std::string_view cls : {"toc", "overview", "conclusion", "registry", "provenance",
                               "statements-box", "hero", "limitation", "runmeta"}) {
    // Each of these classes belongs to the report page and must be absent here.
    EXPECT_TRUE(r.dom->ByClass(cls).empty()) << cls;
  }
}

TEST(BriefPage, TitleAndLanguage) {
  struct tc {
    std::string name, question, dataLang, optTitle, optLang;
    std::string title, htmlLang, sections;
  };
  // Non-empty options override the content. Options' Title replaces the question and options' Lang
  // replaces the data's Lang; with no language at all the page is "en". "ru-RU" becomes "ru", and
  // the section word follows the chosen language.
  const std::vector<tc> cases = {
      {"the question", "Q?", "", "", "", "Q?", "en", "1 section"},
      {"the options' title wins", "Q?", "", "Own", "", "Own", "en", "1 section"},
      {"neither: empty", "", "", "", "", "", "en", "1 section"},
      {"the content's language", "Q?", "ru", "", "", "Q?", "ru", "1 секция"},
      {"the options' language wins", "Q?", "ru", "", "en", "Q?", "en", "1 section"},
      {"the options' Russian", "Q?", "en", "", "ru-RU", "Q?", "ru", "1 секция"},
  };
  for (const tc& c : cases) {
    BriefPageData d;
    d.Question = c.question;
    d.Lang = c.dataLang;
    d.Blocks = {textBlock("t", "x")};
    const Rendered r = render(d, {}, PageOptions{.Title = c.optTitle, .Lang = c.optLang});
    ASSERT_TRUE(r.dom) << c.name;
    EXPECT_EQ(textOf(r.dom->ByTag("title")[0]), c.title) << c.name;
    EXPECT_EQ(textOf(r.dom->ByTag("h1")[0]), c.title) << c.name;
    EXPECT_EQ(r.dom->ByTag("html")[0]->Attr("lang"), c.htmlLang) << c.name;
    EXPECT_EQ(textOf(r.dom->ByClass("meta")[0]), c.sections) << c.name;
  }
}

// ---- Hero ----

TEST(BriefPage, HeroAndInsufficientBox) {
  const BriefHero full{.Label = "Пропускная способность",
                       .Value = "200",
                       .Unit = "users",
                       .Compare = "180 → 250 ms (300 users)",
                       .CompareLabel = "Задержка",
                       .Base = "1,200 EUR · 3,000 EUR",
                       .Note = "по замерам",
                       .Insufficient = ""};
  BriefHero bare;
  bare.Value = "12,5";
  BriefHero insufficientHero = full;
  insufficientHero.Insufficient = "данных мало";

  struct tc {
    std::string name;
    std::optional<BriefHero> hero;
    std::string insufficient, limitation;
    // Texts of .hero-label, .hero-value, .hero-compare, .hero-base,
    // .hero-note; "-" for an absent element.
    std::vector<std::string> parts;
    std::string box;  // the insufficient box, "-" for none
  };
  // With a hero present, the page-level Insufficient ("ignored") shows no box. A hero's own
  // Insufficient replaces all its parts with the box. Without a hero, the page's Insufficient
  // makes the box. The limitation note is independent of both.
  const std::vector<tc> cases = {
      {"a whole hero",
       full,
       "ignored",
       "",
       {"Пропускная способность", "200 users", "Задержка: 180 → 250 ms (300 users)",
        "1,200 EUR · 3,000 EUR", "по замерам"},
       "-"},
      {"a bare value", bare, "", "", {"-", "12,5", "-", "-", "-"}, "-"},
      {"a hero's own insufficient text shows alone", insufficientHero, "", "", {}, "данных мало"},
      {"no hero, the page's text", std::nullopt, "нет строк", "осторожно", {}, "нет строк"},
      {"no hero, no text: only the limitation", std::nullopt, "", "осторожно", {}, "-"},
  };
  for (const tc& c : cases) {
    BriefPageData d;
    d.Question = "q";
    d.Hero = c.hero;
    d.Insufficient = c.insufficient;
    d.Limitation = c.limitation;
    d.Blocks = {textBlock("t", "x")};
    const Rendered r = render(d);
    ASSERT_TRUE(r.dom) << c.name;
    const auto boxes = r.dom->ByClass("hero-insufficient");
    // A box lives inside the single .hero element, in place of the value and the comparison.
    if (c.box == "-") {
      EXPECT_TRUE(boxes.empty()) << c.name;
    } else {
      ASSERT_EQ(boxes.size(), 1u) << c.name;
      EXPECT_EQ(boxes[0]->Attr("role"), "note") << c.name;
      EXPECT_EQ(boxes[0]->Text(), c.box) << c.name;
      EXPECT_EQ(r.dom->ByClass("hero").size(), 1u) << c.name;
      EXPECT_TRUE(r.dom->ByClass("hero-value").empty()) << c.name;
      EXPECT_TRUE(r.dom->ByClass("hero-compare").empty()) << c.name;
    }
    // An empty parts list means no hero value is drawn at all.
    if (c.parts.empty()) {
      EXPECT_TRUE(r.dom->ByClass("hero-value").empty()) << c.name;
    } else {
      const char* classes[] = {"hero-label", "hero-value", "hero-compare", "hero-base",
                               "hero-note"};
      // Each of the five hero classes is checked in turn, with a missing element compared as "-".
      // For the whole hero, value joins value and unit with a space, and compare prefixes the
      // label and ": ".
      for (size_t i = 0; i < 5; ++i) {
        const auto found = r.dom->ByClass(classes[i]);
        EXPECT_EQ(found.empty() ? "-" : found[0]->Text(), c.parts[i])
            << c.name << " " << classes[i];
      }
    }
    const auto lim = r.dom->ByClass("limitation");
    // The limitation note appears only for a non-empty Limitation, as a single element with role
    // note.
    if (c.limitation.empty()) {
      EXPECT_TRUE(lim.empty()) << c.name;
    } else {
      ASSERT_EQ(lim.size(), 1u) << c.name;
      EXPECT_EQ(lim[0]->Attr("role"), "note");
      EXPECT_EQ(lim[0]->Text(), c.limitation) << c.name;
    }
  }

  // The unit stands in its own span after a space; the comparison label in bold.
  BriefPageData d;
  d.Hero = full;
  d.Blocks = {textBlock("t", "x")};
  const Rendered r = render(d);
  ASSERT_TRUE(r.dom);
  const Node* value = r.dom->ByClass("hero-value")[0];
  // The leading space sits inside the unit span, so the value reads "200 users" as one text.
  EXPECT_EQ(textOf(value->ByClass("hero-unit")[0]), " users");
  // The bold element holds the label together with its colon.
  EXPECT_EQ(textOf(r.dom->ByClass("hero-compare")[0]->ByTag("b")[0]), "Задержка:");
}

TEST(BriefPage, TilesFoldedWithTheFirstTwoInTheSummary) {
  const parser::Table t = MakeTable({{"region", Type::kString}, {"sales", Type::kNumber}},
                                    {{T("North"), N(1)}, {T("South"), N(2)}, {T("East"), N(3)}});
  std::vector<plan::NamedTable> tables(1);
  tables[0].Name = "table";
  tables[0].Table = t;
  BriefPageData d;
  d.Question = "q";
  d.Blocks = {textBlock("t", "x")};
  const Rendered r = render(d, tables);
  ASSERT_TRUE(r.dom);
  // Tiles are built from the tables passed in. They all sit in one details element, closed by
  // default since it has no open attribute.
  const auto folds = r.dom->ByClass("kpis-fold");
  ASSERT_EQ(folds.size(), 1u);
  EXPECT_EQ(folds[0]->tag, "details");
  EXPECT_FALSE(folds[0]->Has("open"));
  const auto labels = folds[0]->ByClass("kpi-label");
  const auto values = folds[0]->ByClass("kpi-value");
  ASSERT_GE(labels.size(), 2u);
  // The summary names the first two tiles as "label: value" pairs joined by " · ", after a fixed
  // lead text.
  EXPECT_EQ(textOf(folds[0]->ByTag("summary")[0]),
            "Data at a glance — " + labels[0]->Text() + ": " + values[0]->Text() + " · " +
                labels[1]->Text() + ": " + values[1]->Text());
  EXPECT_EQ(r.dom->ByClass("kpis").size(), 1u);
  EXPECT_EQ(r.dom->ByID("quality") != nullptr, true);
}

// ---- Tables written from a dataset ----

TEST(BriefPage, TableCellsFromTheSource) {
  const parser::Table t =
      MakeTable({{"name", Type::kString}, {"n", Type::kNumber}, {"ok", Type::kBoolean}},
                {{T("a<b"), N(1500000), B(true)},
                 {Null(), N(0.5), B(false)},
                 {T("c"), N(1234567.5), Null()},
                 {T("d"), N(1e15), B(true)}});
  // With no SourceRows or SourceColumns, the whole source is shown in its own order.
  BriefTable whole;
  whole.Headers = {"name", "n", "ok"};
  whole.Source = t;
  BriefTable picked;
  picked.Headers = {"n", "name"};
  picked.Source = t;
  // Rows 3 then 0 and columns 1 then 0, so the picked table reorders both rows and columns.
  picked.SourceRows = std::vector<int64_t>{3, 0};
  picked.SourceColumns = {1, 0};

  // Positions outside the source read as null cells.
  BriefTable outside = picked;
  // Row 4 lies past the four source rows, and -1 lies before them. Columns 3 and -2 lie outside
  // the three columns.
  outside.SourceRows = std::vector<int64_t>{4, -1, 0};
  outside.SourceColumns = {0, 3, -2};

  BriefPageData d;
  d.Blocks = {tableBlock("whole", whole), tableBlock("picked", picked),
              tableBlock("outside", outside)};
  const Rendered r = render(d);
  ASSERT_TRUE(r.dom);
  // Joins each body row's data cells with "|" after each, so one string describes a whole row.
  auto cells = [&](std::string_view id) {
    std::vector<std::string> out;
    for (const Node* tr : r.dom->ByID(id)->ByTag("tbody")[0]->ByTag("tr")) {
      std::string line;
      for (const Node* td : tr->ByTag("td")) line += td->Text() + "|";
      out.push_back(line);
    }
    return out;
  };
  // Nulls show as an em dash and booleans as true or false. 1500000 prints whole, while 1234567.5
  // becomes 1.2345675e+06 and 1e15 becomes 1e+15. The "<" in a<b reads back as text.
  EXPECT_EQ(cells("sec-0"), (std::vector<std::string>{"a<b|1500000|true|", "—|0.5|false|",
                                                      "c|1.2345675e+06|—|", "d|1e+15|true|"}));
  EXPECT_EQ(cells("sec-1"), (std::vector<std::string>{"1e+15|d|", "1500000|a<b|"}));
  // Rows 4 and -1 give all null cells. Row 0 gives its column 0 under the first header and nulls
  // for columns 3 and -2.
  EXPECT_EQ(cells("sec-2"), (std::vector<std::string>{"—|—|—|", "—|—|—|", "a<b|—|—|"}));
  // Without SourceRows, the rows label counts the source's four rows.
  EXPECT_EQ(textOf(r.dom->ByID("sec-0")->ByClass("meta")[0]), "4 rows");
  EXPECT_EQ(textOf(r.dom->ByID("sec-1")->ByClass("meta")[0]), "2 rows");
}

// ---- Hostile texts ----

TEST(BriefPageHostile, TextsStayText) {
  // The same hostile text serves as column name, cell, header and every free text on the page.
  const parser::Table source = MakeTable({{kHostile, Type::kString}}, {{T(kHostile)}});
  BriefTable fromSource;
  fromSource.Headers = {kHostile};
  fromSource.Source = source;
  BriefTable rows;
  rows.Headers = {kHostile, kHostile};
  rows.Rows = {{kHostile, kHostile}};
  rows.Coverage = kHostile;
  BriefThresholdChart chart = loadChart();
  chart.ThresholdLabel = kHostile;
  chart.Rows[1].Label = kHostile;

  BriefPageData d;
  d.Question = kHostile;
  d.Lang = kHostile;
  d.Limitation = kHostile;
  d.Hero = BriefHero{.Label = kHostile,
                     .Value = kHostile,
                     .Unit = kHostile,
                     .Compare = kHostile,
                     .CompareLabel = kHostile,
                     .Base = kHostile,
                     .Note = kHostile,
                     .Insufficient = ""};
  d.Blocks = {{.Kind = "text", .Title = kHostile, .Text = kHostile},
              chartBlock(kHostile, chart),
              tableBlock(kHostile, fromSource),
              tableBlock(kHostile, rows)};
  PageOptions opts;
  opts.Meta =
      RunMeta{.Track = "brief", .Origin = kHostile, .Model = "", .Tool = "", .Notes = {kHostile}};

  auto html = RenderBriefPage({}, d, opts);
  ASSERT_TRUE(html) << html.error().Message();
  // The expected five are the page's own script elements; a hostile text that opened or closed a
  // script would change these counts.
  EXPECT_EQ(countFolded(*html, "<script"), 5u);
  EXPECT_EQ(countFolded(*html, "</script"), 5u);
  EXPECT_EQ(countFolded(*html, "<!--"), 0u);
  // The page must stay valid UTF-8 with no NUL byte, whatever bytes kHostile holds.
  EXPECT_TRUE(base::ValidUTF8(*html));
  EXPECT_EQ(html->find('\0'), std::string::npos);

  auto dom = ParseHTML(*html);
  ASSERT_TRUE(dom);
  // No element may carry these attributes, which would mean a text had been parsed as markup.
  EXPECT_TRUE(
      dom->FindAll([](const Node& n) { return n.Has("onmouseover") || n.Has("x"); }).empty());
  // shown() gives the text the parser should read back for kHostile, so every place is compared
  // with the same expected value.
  const std::string want = shown(kHostile);
  EXPECT_EQ(textOf(dom->ByTag("title")[0]), want);
  EXPECT_EQ(textOf(dom->ByTag("h1")[0]), want);
  EXPECT_EQ(textOf(dom->ByClass("hero-label")[0]), want);
  // Value and unit are joined by the space that opens the unit span. The comparison label gets its
  // ": ".
  EXPECT_EQ(textOf(dom->ByClass("hero-value")[0]), want + " " + want);
  EXPECT_EQ(textOf(dom->ByClass("hero-compare")[0]), want + ": " + want);
  EXPECT_EQ(textOf(dom->ByClass("hero-base")[0]), want);
  EXPECT_EQ(textOf(dom->ByClass("hero-note")[0]), want);
  EXPECT_EQ(textOf(dom->ByClass("limitation")[0]), want);
  EXPECT_EQ(textOf(dom->ByClass("runmeta")[0]->ByTag("li")[0]), want);
  // The four cards keep the block order: text, chart, table from a source, table from rows.
  for (int j = 0; j < 4; ++j) {
    const Node* card = dom->ByID("sec-" + std::to_string(j));
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(textOf(card->ByTag("h2")[0]), want) << j;
  }
  EXPECT_EQ(textOf(dom->ByID("sec-0")->ByTag("p")[0]), want);
  EXPECT_EQ(textOf(dom->ByID("sec-1")->ByClass("chart-note")[0]), want);
  // Both table cards pass the hostile title as the region's aria-label, and every header and data
  // cell reads back as the expected text.
  for (int j : {2, 3}) {
    const Node* card = dom->ByID("sec-" + std::to_string(j));
    EXPECT_EQ(card->ByClass("q-scroll")[0]->Attr("aria-label"), want);
    for (const Node* cell :
         card->FindAll([](const Node& n) { return n.tag == "th" || n.tag == "td"; })) {
      EXPECT_EQ(cell->Text(), want) << j;
    }
  }
  // Only the rows-based table has a Coverage, printed as its second meta line.
  EXPECT_EQ(textOf(dom->ByID("sec-3")->ByClass("meta")[1]), want);

  // The chart's label is data in the charts JSON, escaped for a script.
  const std::string charts = chartsTextOf(*dom);
  // The charts text holds no "<", so nothing inside it can close the script element that carries
  // it.
  EXPECT_EQ(charts.find('<'), std::string::npos);
  EXPECT_EQ(charts.find("\xE2\x80\xA8"), std::string::npos);
  const jsonx::Value parsed = V(charts);
  // Data row 1 is the point whose Label was set to the hostile text. It reads back as kHostile
  // after ToValidUTF8, so the escaping loses nothing else.
  EXPECT_EQ(parsed[0].Find("data")->operator[](1).Find("_lbl")->String(),
            base::ToValidUTF8(kHostile));
}

}  // namespace
}  // namespace orvinta::render
