/*
 * Tests page rendering end to end. Small helpers build sections, tables and pages, and RenderPage
 * turns them into one HTML string. read parses that string back into a DOM and into the charts
 * JSON, which is taken from the JSON data block that sits just before the last script element. The
 * tests check error messages, the contents navigation, how cards are grouped into rows, the exact
 * bytes of the charts JSON, the title, the language, the evidence and registry boxes, and the
 * embedded assets. Internal pieces such as layoutFull, groupRows, rowObjects, encodeCharts,
 * parseVersions and the escapers are also called directly, so their rules can be seen without
 * rendering a whole page.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "assets/assets.h"
#include "fixture.h"
#include "html_dom.h"
#include "jsonx/jsonx.h"
#include "render/internal/page.h"
#include "render/internal/vlspec.h"
#include "render/page.h"
#include "vlfield/vlfield.h"

namespace orvinta::render {
namespace {

using namespace testing;

// ---- Building pages ----

constexpr std::string_view kBar =
    R"({"mark":"bar","encoding":{"x":{"field":"region","type":"nominal"},
        "y":{"field":"sales","type":"quantitative"}}})";
// The same chart as kBar with x and y swapped, so the categories run along y. LayoutFull expects
// such a horizontal bar to take the full width even with only 3 rows.
constexpr std::string_view kHBar =
    R"({"mark":"bar","encoding":{"y":{"field":"region","type":"nominal"},
        "x":{"field":"sales","type":"quantitative"}}})";
// A chart without a value channel: no labelled variant.
constexpr std::string_view kNominalOnly =
    R"({"mark":"point","encoding":{"x":{"field":"region","type":"nominal"}}})";

// Builds a transform with a single group-by column and one sum over another column. charted uses
// sumBy("region", "sales") by default, which matches the fields that kBar, kHBar and kNominalOnly
// read.
transform::Spec sumBy(std::string group, std::string column) {
  transform::Spec t;
  t.GroupBy = {std::move(group)};
  t.Aggs = {transform::Agg{.Column = std::move(column), .Op = "sum"}};
  return t;
}

// Builds a charted section whose plan pairs the given spec with a transform. The meta lines in
// later tests, such as "grouped by region · sum(sales)", come from this default transform.
plan::Section charted(std::string heading, std::string_view spec,
                      transform::Spec t = sumBy("region", "sales")) {
  plan::Section s;
  s.Heading = std::move(heading);
  s.Chart = plan::Plan{.Spec = S(spec), .Transform = std::move(t)};
  return s;
}

// Builds a section with no chart. Tests pair it with an empty parser::Table(). Failures shows that
// this pairing renders, while a charted section given an empty table fails.
plan::Section textOnly(std::string heading, std::string text) {
  plan::Section s;
  s.Heading = std::move(heading);
  s.Text = std::move(text);
  return s;
}

// A region/sales table of n rows with short names.
parser::Table regionSales(size_t n) {
  // Row i holds region "r"+i and sales i+1. For n=2 this gives r0/1 and r1/2, which is exactly the
  // data that ChartRowsCarryTheFieldsTheChartReads expects for its bar chart.
  parser::TableBuilder b({{"region", Type::kString}, {"sales", Type::kNumber}});
  std::vector<std::string> names;
  for (size_t i = 0; i < n; ++i) names.push_back("r" + std::to_string(i));
  for (size_t i = 0; i < n; ++i) {
    Cell row[] = {T(names[i]), N(static_cast<double>(i + 1))};
    b.AppendRow(row);
  }
  return b.Finish();
}

// Wraps one table under a name as the list of named tables. A section that names no dataset is
// labelled with the first entry's name, so pageNamed("orders", …) makes the meta line read
// "Dataset: orders".
std::vector<plan::NamedTable> pageNamed(std::string name, parser::Table t) {
  std::vector<plan::NamedTable> out(1);
  out[0].Name = std::move(name);
  out[0].Table = std::move(t);
  return out;
}

// A rendered page read back: its document and its charts JSON.
struct PageRendered {
  std::string html;
  // Null when ParseHTML fails. read then returns early, leaving charts and chartsText empty, so
  // every test asserts dom before reading the others.
  std::unique_ptr<Node> dom;
  // The parsed form of chartsText. An empty chartsText, from a failed or missing block, also
  // reaches this parse.
  jsonx::Value charts;
  std::string chartsText;
};

// The charts JSON is the text of the data block that the last script
// element parses for the page script.
std::string pageChartsText(const Node& dom) {
  auto scripts = dom.ByTag("script");
  // With fewer than two script elements there is no pair to check, so this returns "" without
  // recording a failure.
  if (scripts.size() < 2) return "";
  const Node& block = *scripts[scripts.size() - 2];
  if (scripts.back()->text != PageScriptCall() || block.Attr("type") != "application/json" ||
      block.Attr("id") != kChartsBlockID) {
    ADD_FAILURE() << "the page script is not the script asset called with the charts block";
    return "";
  }
  return block.text;
}

// Parses the HTML and, when that succeeds, pulls out the charts text and parses it.
// NoDrawnChartMeansNoChartsAndNoToggles relies on chartsText being the raw block text, "[]".
PageRendered read(std::string html) {
  PageRendered r;
  r.html = std::move(html);
  r.dom = ParseHTML(r.html);
  if (!r.dom) return r;
  r.chartsText = pageChartsText(*r.dom);
  r.charts = V(r.chartsText);
  return r;
}

// On a render error this records the error message and returns an empty PageRendered. Its null dom
// then stops the calling test at ASSERT_TRUE(got.dom).
PageRendered renderPage(const plan::Page& page, const std::vector<parser::Table>& sectionTables,
                        const std::vector<plan::NamedTable>& tables = {},
                        const PageOptions& opts = {}) {
  auto html = RenderPage(page, sectionTables, tables, opts);
  if (!html) {
    ADD_FAILURE() << html.error().Message();
    return {};
  }
  return read(std::move(*html));
}

// The title defaults to "Sales". The Title test passes an empty plan title to reach the fallback.
plan::Page pageOf(std::vector<plan::Section> sections, std::string title = "Sales") {
  plan::Page p;
  p.Title = std::move(title);
  p.Sections = std::move(sections);
  return p;
}

// The ids of the cards of each row.
std::vector<std::vector<std::string>> rowsOf(const Node& dom) {
  std::vector<std::vector<std::string>> out;
  for (const Node* row : dom.ByClass("row")) {
    auto& ids = out.emplace_back();
    for (const Node* card : row->Elements()) ids.push_back(card->Attr("id"));
  }
  return out;
}

// Dereferences Find("id") without a check, so every chart object in the charts JSON is expected to
// carry an id member.
std::vector<std::string> chartIDs(const jsonx::Value& charts) {
  std::vector<std::string> out;
  for (const jsonx::Value& c : charts.Elements()) out.emplace_back(c.Find("id")->String());
  return out;
}

std::vector<std::string> texts(const std::vector<const Node*>& nodes) {
  std::vector<std::string> out;
  for (const Node* n : nodes) out.push_back(n->Text());
  return out;
}

// ---- Failures ----

TEST(RenderPage, Failures) {
  // The spec is an ordinary bar chart. The NaN that fails this case sits in the data table, not in
  // the spec.
  plan::Page nan = pageOf({charted("a", kBar)});
  // 1e999 does not fit a double. The expected message quotes the literal as written rather than an
  // infinity.
  plan::Page literal = pageOf({charted(
      "a",
      R"({"mark":{"type":"bar","size":1e999},"encoding":{"x":{"field":"region","type":"nominal"},
               "y":{"field":"sales","type":"quantitative"}}})")});
  // Paired with a column-less parser::Table() as the second section. The message counts from zero,
  // so "section 1" names this charted section, and the text section before it passes with the same
  // kind of empty table.
  plan::Section noColumns = charted("a", kBar);
  struct Case {
    std::string_view name;
    plan::Page page;
    std::vector<parser::Table> tables;
    std::string_view want;
  } cases[] = {
      {"no sections", pageOf({}), {}, "render: page has no sections"},
      {"tables and sections differ",
       pageOf({textOnly("a", "x"), textOnly("b", "y")}),
       {parser::Table()},
       "render: 1 datasets for 2 sections"},
      {"a charted table without columns",
       pageOf({textOnly("a", "x"), noColumns}),
       {parser::Table(), parser::Table()},
       "render: section 1 has no data columns"},
      {"a NaN in a data row",
       nan,
       {MakeTable({{"region", Type::kString}, {"sales", Type::kNumber}},
                  {{T("N"), N(1)}, {T("S"), N(std::nan(""))}})},
       "render: charts: json: unsupported value: NaN"},
      {"a literal beyond the double range",
       literal,
       {regionSales(2)},
       "render: charts: json: unsupported value: 1e999"},
  };
  // RenderPage is called without named tables or options, so each message comes only from the page
  // and its per-section tables. ASSERT_FALSE stops at the first case that renders when it should
  // fail.
  for (const Case& c : cases) {
    auto got = RenderPage(c.page, c.tables, {}, {});
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
}

// ---- Contents ----

TEST(RenderPage, Contents) {
  // Each case copies only its first c.sections tables. RenderPage needs exactly one table per
  // section, as the "1 datasets for 2 sections" failure shows.
  std::vector<parser::Table> three = {regionSales(3), regionSales(3), regionSales(3)};
  plan::Conclusion conclusion{.Kind = "conclusion", .Text = "Sales grew."};
  results::Result r;
  r.ID = "r1";
  r.Op = "describe";
  r.Available = true;
  struct Case {
    std::string_view name;
    size_t sections;
    bool conclusion;
    bool registry;
    std::vector<std::string> hrefs, labels;  // none: no contents
  } cases[] = {
      {"two cards", 2, false, false, {}, {}},
      {"three cards",
       3,
       false,
       false,
       {"#sec-0", "#sec-1", "#sec-2", "#quality"},
       {"A", "B", "C", "Data quality"}},
      {"with conclusion and registry",
       3,
       true,
       true,
       {"#sec-0", "#sec-1", "#sec-2", "#quality", "#conclusion", "#registry"},
       {"A", "B", "C", "Data quality", "Conclusion", "Checks registry"}},
  };
  // The nav appears only in the three-card cases. Its links list the section anchors sec-0, sec-1,
  // … and then #quality, and #conclusion and #registry are added only when a conclusion and a
  // registry are given. The two-card case expects no nav at all.
  for (const Case& c : cases) {
    std::vector<plan::Section> sections;
    const std::string headings[] = {"A", "B", "C"};
    for (size_t i = 0; i < c.sections; ++i) sections.push_back(charted(headings[i], kBar));
    plan::Page page = pageOf(std::move(sections));
    if (c.conclusion) page.Conclusion = conclusion;
    PageOptions opts;
    if (c.registry) opts.Registry = {r};
    // The cast turns the size_t count into an iterator offset. c.sections is at most 3, matching
    // the size of three.
    std::vector<parser::Table> tables(three.begin(), three.begin() + static_cast<long>(c.sections));
    PageRendered got = renderPage(page, tables, pageNamed("sales", regionSales(3)), opts);
    ASSERT_TRUE(got.dom) << c.name;
    auto navs = got.dom->ByClass("toc");
    if (c.hrefs.empty()) {
      EXPECT_TRUE(navs.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(navs.size(), 1u) << c.name;
    EXPECT_EQ(navs[0]->tag, "nav");
    auto heading = navs[0]->ByTag("h2");
    ASSERT_EQ(heading.size(), 1u);
    EXPECT_TRUE(heading[0]->HasClass("visually-hidden"));
    EXPECT_EQ(heading[0]->Text(), "Contents");
    std::vector<std::string> hrefs, labels;
    for (const Node* a : navs[0]->ByTag("a")) {
      hrefs.push_back(a->Attr("href"));
      labels.push_back(a->Text());
    }
    EXPECT_EQ(hrefs, c.hrefs) << c.name;
    EXPECT_EQ(labels, c.labels) << c.name;
    // Drops the leading '#' from each href. Every link must reach an element with that id, so a
    // contents entry can never point nowhere.
    for (const std::string& h : hrefs) {
      EXPECT_NE(got.dom->ByID(h.substr(1)), nullptr) << c.name << ": no element " << h;
    }
  }
}

// ---- Dropped charts ----

TEST(RenderPage, DroppedChartsLeaveANoteAndNoNumber) {
  // Two ways a chart has nothing to draw: a table with no rows, or a table whose measures are all
  // null or NaN.
  const parser::Table empty = MakeTable({{"region", Type::kString}, {"sales", Type::kNumber}}, {});
  const parser::Table allNull =
      MakeTable({{"region", Type::kString}, {"sales", Type::kNumber}},
                {{T("N"), Null()}, {T("S"), N(std::numeric_limits<double>::quiet_NaN())}});
  // The count inside this note is NullRowsExcluded. The cases set it to 3 for both empty-cut cases
  // that expect this text.
  const std::string emptyCut3 =
      "No data: not a single row of this cut has a value in the grouping dimension (no value: 3 "
      "rows) — no chart is drawn.";
  const std::string allNullNote =
      "No data: the measures of this cut have no observations at all (every value is missing) — "
      "no chart is drawn.";
  struct Case {
    std::string_view name;
    std::string text;
    int64_t nullRows;
    parser::Table table;
    std::string want;
  } cases[] = {
      {"empty cut with excluded rows", "Sales by region.", 3, empty,
       "Sales by region. " + emptyCut3},
      {"empty cut without text", "", 3, empty, emptyCut3},
      {"empty cut without excluded rows", "Sales.", 0, empty, "Sales. " + allNullNote},
      {"every measure missing", "", 2, allNull, allNullNote},
  };
  // The note depends on the table and on NullRowsExcluded. An empty table with excluded rows gets
  // the empty-cut note with the count. An empty table with zero excluded rows gets the all-missing
  // note. The all-null table gets the all-missing note even with 2 excluded rows. Any section text
  // comes first, joined by one space.
  for (const Case& c : cases) {
    plan::Section dropped = charted("Dropped", kBar);
    dropped.Text = c.text;
    dropped.NullRowsExcluded = c.nullRows;
    plan::Page page = pageOf({dropped, charted("Drawn", kBar), charted("Also", kBar)});
    PageRendered got = renderPage(page, {c.table, regionSales(3), regionSales(3)});
    ASSERT_TRUE(got.dom) << c.name;
    const Node* card = got.dom->ByID("sec-0");
    ASSERT_NE(card, nullptr);
    auto paragraphs = card->ByTag("p");
    ASSERT_EQ(paragraphs.size(), 1u) << c.name;
    EXPECT_EQ(paragraphs[0]->Text(), c.want) << c.name;
    EXPECT_TRUE(card->ByClass("vis").empty()) << c.name;
    EXPECT_TRUE(card->ByClass("values").empty()) << c.name;
    EXPECT_TRUE(card->ByClass("meta").empty()) << c.name;
    // Chart ids count only drawn charts. The dropped section at sec-0 takes no number, so sec-1
    // holds vis-0, as the next line checks.
    EXPECT_EQ(chartIDs(got.charts), (std::vector<std::string>{"vis-0", "vis-1"})) << c.name;
    EXPECT_NE(got.dom->ByID("sec-1")->ByID("vis-0"), nullptr) << c.name;
    // The dropped card stands alone, and the first drawn chart takes a row too.
    EXPECT_EQ(rowsOf(*got.dom),
              (std::vector<std::vector<std::string>>{{"sec-0"}, {"sec-1"}, {"sec-2"}}))
        << c.name;
  }
}

// ---- Layout ----

TEST(RenderPage, FirstDrawnChartIsFullWidthAndTheNextTwoShare) {
  // Three 5-row vertical bar charts with short names. None of them meets a full-width rule in
  // LayoutFull, yet the first drawn chart still spans the row alone while sec-1 and sec-2 share
  // one.
  PageRendered got =
      renderPage(pageOf({charted("A", kBar), charted("B", kBar), charted("C", kBar)}),
                 {regionSales(5), regionSales(5), regionSales(5)});
  ASSERT_TRUE(got.dom);
  EXPECT_EQ(rowsOf(*got.dom),
            (std::vector<std::vector<std::string>>{{"sec-0"}, {"sec-1", "sec-2"}}));
}

TEST(LayoutFull, Cases) {
  // Builds a name of the given number of letters whose first letter takes two bytes, so the byte
  // length is runes+1. For 23 letters that is 24 bytes, and the false result for that case shows
  // that length is counted in letters, not bytes.
  auto longNames = [](size_t runes) {
    std::string name(runes - 1, 'x');
    name = "ж" + name;  // a two-byte letter counts as one
    return MakeTable({{"region", Type::kString}, {"sales", Type::kNumber}},
                     {{T("a"), N(1)}, {T(name), N(2)}, {T("b"), N(3)}});
  };
  const plan::ChartSpec bar = S(kBar), hbar = S(kHBar);
  const plan::ChartSpec ordinalY = S(R"({"mark":{"type":"bar"},"encoding":{
      "y":{"field":"region","type":"ordinal"},"x":{"field":"sales","type":"quantitative"}}})");
  const plan::ChartSpec line = S(R"({"mark":"line","encoding":{
      "x":{"field":"region","type":"nominal"},"y":{"field":"sales","type":"quantitative"}}})");
  struct Case {
    std::string_view name;
    // Null stands for a section with no chart, which layoutFull treats as full width.
    const plan::ChartSpec* spec;
    parser::Table table;
    bool want;
  } cases[] = {
      {"no chart", nullptr, regionSales(3), true},
      {"horizontal bar of 3 rows", &hbar, regionSales(3), true},
      {"horizontal bar with an ordinal y and a mark object", &ordinalY, regionSales(3), true},
      {"vertical bar with a 24-character category", &bar, longNames(24), true},
      {"vertical bar with a 23-character category", &bar, longNames(23), false},
      {"19 rows", &line, regionSales(19), false},
      {"20 rows", &line, regionSales(20), true},
  };
  // Vertical bars become full width when a category reaches 24 letters, and at 23 they do not. The
  // line chart changes between 19 and 20 rows. Both horizontal forms, with mark given as a string
  // or as an object and with a nominal or ordinal y, are full width at 3 rows.
  for (const Case& c : cases) EXPECT_EQ(layoutFull(c.table, c.spec), c.want) << c.name;
}

// groupRows pairs cards that are not full width in order, and a full card always stands alone. A
// half card followed by a full card is left alone in its row: {false, true, false, false} gives
// {sec-0}, {sec-1}, {sec-2, sec-3}.
TEST(GroupRows, KeepsOrderAndNeverStraddlesAFullCard) {
  struct Case {
    std::vector<bool> full;
    std::vector<std::vector<std::string>> want;
  } cases[] = {
      {{}, {}},
      {{false}, {{"sec-0"}}},
      {{false, false, false}, {{"sec-0", "sec-1"}, {"sec-2"}}},
      {{false, true, false, false}, {{"sec-0"}, {"sec-1"}, {"sec-2", "sec-3"}}},
      {{true, false, true}, {{"sec-0"}, {"sec-1"}, {"sec-2"}}},
  };
  for (const Case& c : cases) {
    std::vector<sectionData> cards(c.full.size());
    // The array has one spare element. Only the first c.full.size() flags are passed on in the
    // span.
    auto flags = std::make_unique<bool[]>(c.full.size() + 1);
    for (size_t i = 0; i < c.full.size(); ++i) {
      cards[i].Anchor = "sec-" + std::to_string(i);
      flags[i] = c.full[i];
    }
    std::vector<std::vector<std::string>> got;
    // The cards are moved into groupRows. Anchors are the only field set, and they are enough to
    // read the grouping back.
    for (const auto& row : groupRows(std::move(cards), {flags.get(), c.full.size()})) {
      auto& ids = got.emplace_back();
      for (const sectionData& s : row) ids.push_back(s.Anchor);
    }
    EXPECT_EQ(got, c.want);
  }
}

// ---- The charts JSON ----

// The plain form of the data rows: one tree per row, written by the
// project's writer.
std::string referenceRows(const parser::Table& t) {
  const std::vector<std::string> keys = dataKeys(t);
  std::string out = "[";
  for (size_t r = 0; r < t.RowCount(); ++r) {
    if (r > 0) out += ',';
    jsonx::ValueBuilder b;
    b.BeginObject();
    for (size_t c = 0; c < t.ColumnCount(); ++c) {
      b.Key(keys[c]);
      const Cell cell = t.At(r, c);
      // One branch for each of the four cell kinds.
      switch (cell.Kind()) {
        case parser::CellKind::kNull:
          b.Null();
          break;
        case parser::CellKind::kNumber:
          b.Number(cell.Number());
          break;
        case parser::CellKind::kBool:
          b.Bool(cell.Bool());
          break;
        case parser::CellKind::kText:
          b.String(cell.Text());
          break;
      }
    }
    b.EndObject();
    out += J(std::move(b).Finish());
  }
  return out + "]";
}

// Column names and values are chosen to test output: a dot, quotes and a backslash in names, a
// "<tag>" name, 1e21, -0.0, a large integer, control characters, a script close tag, U+2028/U+2029
// and '&'.
TEST(RowObjects, MatchesOneTreePerRow) {
  const parser::Table t =
      MakeTable({{"z", Type::kNumber},
                 {"a.b", Type::kString},
                 {"q\"x'[0]\\", Type::kString},
                 {"<tag>", Type::kBoolean},
                 {"Ünï", Type::kNumber}},
                {{N(1e21), T("</script>\u2028\u2029&"), T("x"), B(true), N(-0.0)},
                 {N(0.1), T("line\nbreak\ttab\x01"), Null(), B(false), N(123456789012)},
                 {N(1)}});
  std::string got;
  // Every column is flagged as read, so every column appears in each row object.
  ASSERT_TRUE(rowObjects(got, t, std::vector<bool>(t.ColumnCount(), true)));
  EXPECT_EQ(got, referenceRows(t));
  EXPECT_NE(got.find(R"({"\u003ctag\u003e":true,"a.b":"\u003c/script\u003e\u2028\u2029\u0026")"),
            std::string::npos)
      << got;
  // A short row is filled with nulls by the table model and written so; the
  // backslash of a name has its stand-in in the key.
  EXPECT_NE(got.find(R"({"\u003ctag\u003e":null,"a.b":null,"q\"x'[0]⧵":null,"z":1,"Ünï":null})"),
            std::string::npos)
      << got;

  // A table with no rows still writes a valid empty array.
  std::string empty;
  ASSERT_TRUE(rowObjects(empty, MakeTable({{"a", Type::kNumber}}, {}), {true}));
  EXPECT_EQ(empty, "[]");
  // Infinity cannot be written as JSON. The error names it "+Inf", and it is the same kind of
  // error that fails a page in Failures.
  const parser::Table inf =
      MakeTable({{"a", Type::kNumber}}, {{N(std::numeric_limits<double>::infinity())}});
  std::string bad;
  auto failed = rowObjects(bad, inf, {true});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "json: unsupported value: +Inf");
}

// encodeCharts appends to the string it is given, so "<before>" stays at the front. An empty chart
// list writes "[]".
TEST(EncodeCharts, MembersInOrderAndRowsFromEitherSource) {
  std::string none;
  ASSERT_TRUE(encodeCharts(none, {}));
  EXPECT_EQ(none, "[]");
  const parser::Table t = MakeTable({{"b", Type::kNumber}, {"a", Type::kString}}, {{N(2), T("x")}});
  // Chart 0 takes its rows from a table, through Data and its Fields flags. Chart 1 takes prebuilt
  // DataRows. Members come out in key order (data, id, labeled, spec), and chart 1 has no labeled
  // member because none was set.
  std::vector<chartPair> charts(2);
  charts[0].ID = "vis-0";
  charts[0].Spec =
      S(R"({"mark":"bar","encoding":{"y":{"type":"quantitative","field":"b"}},"width":1.50})");
  charts[0].Labeled = S(R"({"layer":[]})");
  charts[0].Data = &t;
  charts[0].Fields = {true, true};
  charts[1].ID = "vis-1";
  charts[1].Spec = S(R"({"mark":"line"})");
  charts[1].DataRows = {V(R"({"y":1,"x":2,"_hl":true})")};
  std::string got = "<before>";
  auto ok = encodeCharts(got, charts);
  ASSERT_TRUE(ok) << ok.error().Message();
  // The spec keys are reordered, but the literal 1.50 keeps its written form rather than being
  // reformatted as a number.
  EXPECT_EQ(
      got,
      R"(<before>[{"data":[{"a":"x","b":2}],"id":"vis-0","labeled":{"layer":[]},)"
      R"("spec":{"encoding":{"y":{"field":"b","type":"quantitative"}},"mark":"bar","width":1.50}},)"
      R"({"data":[{"_hl":true,"x":2,"y":1}],"id":"vis-1","spec":{"mark":"line"}}])");
}

// The key "a.b" stays as it is in the data rows. Inside the spec the field reference is escaped as
// a\\.b, and a title carries the plain name. The second row has no sales value, so its sales comes
// out null.
TEST(RenderPage, DataRowsKeyNamesAndSpecsReferToThemEscaped) {
  const parser::Table t =
      MakeTable({{"a.b", Type::kString}, {"sales", Type::kNumber}}, {{T("N"), N(1)}, {T("S")}});
  PageRendered got = renderPage(
      pageOf({charted("A", R"({"mark":"bar","encoding":{"x":{"field":"a.b","type":"nominal"},
                                 "y":{"field":"sales","type":"quantitative"}}})",
                      sumBy("a.b", "sales"))}),
      {t});
  ASSERT_TRUE(got.dom);
  ASSERT_EQ(got.charts.Size(), 1u);
  // The chart library reads the escaped reference as the one member a.b.
  EXPECT_EQ(J(*got.charts[0].Find("data")), R"([{"a.b":"N","sales":1},{"a.b":"S","sales":null}])");
  EXPECT_EQ(J(*got.charts[0].Find("spec")->Find("encoding")),
            Canon(R"({"x":{"field":"a\\.b","title":"a.b","type":"nominal"},
                     "y":{"field":"sales","type":"quantitative"},
                     "tooltip":[{"field":"a\\.b","title":"a.b","type":"nominal"},
                                {"field":"sales","title":"sales","type":"quantitative"}]})"));
}

// An empty transform passes the rows through unchanged, so both rows reach the data under the key
// b⧵c.
TEST(RenderPage, ABackslashNameIsKeyedByItsStandIn) {
  const parser::Table t = MakeTable({{"b\\c", Type::kString}, {"sales", Type::kNumber}},
                                    {{T("N"), N(1)}, {T("S"), N(2)}});
  PageRendered got = renderPage(
      pageOf({charted("A", R"({"mark":"bar","encoding":{"x":{"field":"b\\c","type":"nominal"},
                                 "y":{"field":"sales","type":"quantitative"}}})",
                      transform::Spec{})}),
      {t});
  ASSERT_TRUE(got.dom);
  ASSERT_EQ(got.charts.Size(), 1u);
  EXPECT_EQ(J(*got.charts[0].Find("data")), R"([{"b⧵c":"N","sales":1},{"b⧵c":"S","sales":2}])");
  // The title for the tooltip expressions doubles the backslash; the axis
  // shows the name.
  const std::string x =
      R"({"axis":{"title":"b\\c"},"field":"b⧵c","title":"b\\\\c","type":"nominal"})";
  const jsonx::Value spec = *got.charts[0].Find("spec");
  EXPECT_EQ(J(*spec.Find("encoding")->Find("x")), x);
  EXPECT_EQ(J(*spec.Find("encoding")->Find("tooltip")),
            R"([{"field":"b⧵c","title":"b\\\\c","type":"nominal"},)"
            R"({"field":"sales","title":"sales","type":"quantitative"}])");
  // Both layers of the labeled variant carry the same x channel as the plain spec.
  const jsonx::Value layers = *got.charts[0].Find("labeled")->Find("layer");
  EXPECT_EQ(J(*layers[0].Find("encoding")->Find("x")), x);
  EXPECT_EQ(J(*layers[1].Find("encoding")->Find("x")), x);
}

// kCanvasRows+1 rows switch the spec and the labeled variant to the canvas renderer and turn off
// aria. Exactly kCanvasRows rows leave both members out, so the limit is "more than kCanvasRows".
TEST(RenderPage, ManyRowsDrawOnCanvas) {
  auto rows = [](size_t n) {
    parser::TableBuilder b({{"x", Type::kNumber}, {"y", Type::kNumber}});
    for (size_t i = 0; i < n; ++i) {
      Cell row[] = {N(static_cast<double>(i)), N(1)};
      b.AppendRow(row);
    }
    return b.Finish();
  };
  constexpr std::string_view kPoints = R"({"mark":"point","encoding":{
      "x":{"field":"x","type":"quantitative"},"y":{"field":"y","type":"quantitative"}}})";
  // Empty transforms keep the row counts as built.
  PageRendered got = renderPage(pageOf({charted("many", kPoints, transform::Spec{}),
                                        charted("few", kPoints, transform::Spec{})}),
                                {rows(kCanvasRows + 1), rows(kCanvasRows)});
  ASSERT_TRUE(got.dom);
  ASSERT_EQ(got.charts.Size(), 2u);
  for (const jsonx::Value& spec : {*got.charts[0].Find("spec"), *got.charts[0].Find("labeled")}) {
    EXPECT_EQ(J(*spec.Find("usermeta")), R"({"embedOptions":{"renderer":"canvas"}})");
    EXPECT_EQ(J(*spec.Find("config")), R"({"aria":false})");
  }
  EXPECT_FALSE(got.charts[1].Find("spec")->Find("usermeta"));
  EXPECT_FALSE(got.charts[1].Find("labeled")->Find("config"));
}

// A chart's rows carry the columns its specs read; its values table shows
// the whole table. A cell that cannot be written in a column no chart reads
// does not fail the page.
TEST(RenderPage, ChartRowsCarryTheFieldsTheChartReads) {
  // The column w holds a NaN, but no chart reads w. That NaN would fail the page if it were
  // written, as in Failures, so this table also checks that unread columns are left out.
  const parser::Table points = MakeTable(
      {{"x", Type::kNumber}, {"note", Type::kString}, {"y", Type::kNumber}, {"w", Type::kNumber}},
      {{N(1), T("a"), N(2), N(std::numeric_limits<double>::quiet_NaN())},
       {N(3), T("b"), N(4), N(5)}});
  constexpr std::string_view kScatter = R"({"mark":"point","title":"y vs x","encoding":{
      "x":{"field":"x","type":"quantitative"},"y":{"field":"y","type":"quantitative"}}})";
  PageRendered got =
      renderPage(pageOf({charted("points", kScatter, transform::Spec{}), charted("bars", kBar)}),
                 {points, regionSales(2)});
  ASSERT_TRUE(got.dom);
  ASSERT_EQ(got.charts.Size(), 2u);
  // Only x and y, the fields kScatter reads, reach the data. note and w are dropped.
  EXPECT_EQ(J(*got.charts[0].Find("data")), R"([{"x":1,"y":2},{"x":3,"y":4}])");
  EXPECT_TRUE(got.charts[0].Find("labeled"));
  EXPECT_EQ(J(*got.charts[1].Find("data")),
            R"([{"region":"r0","sales":1},{"region":"r1","sales":2}])");
  const Node* values = got.dom->ByID("sec-0")->ByClass("values")[0];
  // The values table still shows all four columns. The NaN cell is printed as the text "NaN".
  EXPECT_EQ(texts(values->ByTag("th")), (std::vector<std::string>{"x", "note", "y", "w"}));
  EXPECT_EQ(texts(values->ByTag("td")),
            (std::vector<std::string>{"1", "a", "2", "NaN", "3", "b", "4", "5"}));
}

// ---- Title, language and wording ----

TEST(RenderPage, Title) {
  // The options title wins over the plan title, and the plan title wins over a fixed default used
  // when both are empty. The same text fills both title and h1.
  struct Case {
    std::string options, plan, want;
  } cases[] = {
      {"", "", "Orvinta"},
      {"", "Plan title", "Plan title"},
      {"Options title", "Plan title", "Options title"},
  };
  for (const Case& c : cases) {
    PageRendered got = renderPage(pageOf({textOnly("A", "x")}, c.plan), {parser::Table()}, {},
                                  PageOptions{.Title = c.options});
    ASSERT_TRUE(got.dom);
    EXPECT_EQ(texts(got.dom->ByTag("title")), std::vector<std::string>{c.want});
    EXPECT_EQ(texts(got.dom->ByTag("h1")), std::vector<std::string>{c.want});
  }
}

// The language name is matched without regard to case ("Russian", "RUSSIAN"). A region suffix is
// cut ("en_US" gives "en"), and an empty value means English. "de" keeps lang="de" but gets the
// English wording.
TEST(RenderPage, Language) {
  struct Case {
    std::string lang, htmlLang, sections, noscript;
  } cases[] = {
      {"Russian", "ru", "3 секции",
       "Диаграммы требуют JavaScript; таблицы значений под каждой диаграммой доступны без него."},
      {"RUSSIAN", "ru", "3 секции",
       "Диаграммы требуют JavaScript; таблицы значений под каждой диаграммой доступны без него."},
      {"de", "de", "3 sections",
       "Diagrams require JavaScript; the values table under each chart works without it."},
      {"en_US", "en", "3 sections",
       "Diagrams require JavaScript; the values table under each chart works without it."},
      {"", "en", "3 sections",
       "Diagrams require JavaScript; the values table under each chart works without it."},
  };
  for (const Case& c : cases) {
    // The header meta counts every section, charted or not: "3 sections".
    PageRendered got =
        renderPage(pageOf({charted("A", kBar), textOnly("B", "x"), textOnly("C", "y")}),
                   {regionSales(2), parser::Table(), parser::Table()},
                   pageNamed("sales", regionSales(2)), PageOptions{.Lang = c.lang});
    ASSERT_TRUE(got.dom) << c.lang;
    auto html = got.dom->ByTag("html");
    ASSERT_EQ(html.size(), 1u);
    EXPECT_EQ(html[0]->Attr("lang"), c.htmlLang) << c.lang;
    const Node* header = got.dom->ByTag("header")[0];
    EXPECT_EQ(header->ByClass("meta")[0]->Text(), c.sections) << c.lang;
    EXPECT_EQ(texts(got.dom->ByClass("noscript")), std::vector<std::string>{c.noscript}) << c.lang;
  }
}

// ---- Evidence, registry and labels ----

TEST(RenderPage, ALaterResultWithTheSameIDWins) {
  // Both results share the id mean_sales. The evidence card shows the later value, 2, while the
  // registry keeps both rows in the order given.
  results::Result first, later;
  first.ID = later.ID = "mean_sales";
  first.Op = later.Op = "describe";
  first.Available = later.Available = true;
  first.Value = 1;
  later.Value = 2;
  first.Unit = later.Unit = "USD";
  plan::Section s = textOnly("A", "x");
  // The second statement cites an id with no result. It still gets a confidence badge, so there
  // are 2 badges, but it gets no evidence card.
  s.Statements = {
      plan::Statement{
          .Text = "Sales average 2 USD.", .Confidence = "fact", .Evidence = "mean_sales"},
      plan::Statement{.Text = "Unknown.", .Confidence = "assumption", .Evidence = "missing"}};
  PageRendered got =
      renderPage(pageOf({s}), {parser::Table()}, {}, PageOptions{.Registry = {first, later}});
  ASSERT_TRUE(got.dom);
  auto box = got.dom->ByClass("statements-box");
  ASSERT_EQ(box.size(), 1u);
  // The statements box is a closed details element. Its summary counts the statements.
  EXPECT_EQ(box[0]->tag, "details");
  EXPECT_FALSE(box[0]->Has("open"));
  EXPECT_EQ(box[0]->ByTag("summary")[0]->Text(), "Statements (2)");
  auto cards = got.dom->ByClass("evidence");
  ASSERT_EQ(cards.size(), 1u) << "only a known result gets a card";
  EXPECT_EQ(cards[0]->Attr("data-evidence"), "mean_sales");
  EXPECT_EQ(cards[0]->ByTag("summary")[0]->Text(), "Check · mean_sales");
  EXPECT_EQ(cards[0]->ByClass("ev")[0]->Elements()[0]->Text(), "Value: 2 USD");
  auto badges = got.dom->ByClass("badge");
  ASSERT_EQ(badges.size(), 2u);
  EXPECT_TRUE(badges[0]->HasClass("b-fact"));
  EXPECT_EQ(badges[0]->Attr("data-confidence"), "fact");
  EXPECT_EQ(badges[0]->Text(), "Fact");
  // The registry lists both, in order.
  const Node* registry = got.dom->ByID("registry");
  ASSERT_NE(registry, nullptr);
  EXPECT_EQ(registry->ByTag("tbody")[0]->Elements().size(), 2u);
}

// The only charted section has an empty table and is dropped. The charts block still exists and
// holds "[]", and no toggle appears, not even the page-wide one.
TEST(RenderPage, NoDrawnChartMeansNoChartsAndNoToggles) {
  PageRendered got = renderPage(
      pageOf({textOnly("A", "x"), charted("B", kBar)}),
      {parser::Table(), MakeTable({{"region", Type::kString}, {"sales", Type::kNumber}}, {})});
  ASSERT_TRUE(got.dom);
  EXPECT_EQ(got.chartsText, "[]");
  EXPECT_TRUE(got.dom->ByClass("labels-toggle").empty());
  EXPECT_TRUE(got.dom->ByClass("vis").empty());
  // Still the five script elements: three libraries, the charts block and
  // the page script.
  EXPECT_EQ(got.dom->ByTag("script").size(), 5u);
}

TEST(RenderPage, ChartCardsAndToggles) {
  plan::Section labelled = charted("A", kBar);
  // ShownGroups 3 with Other set gives "Top 2 of 12": two real groups plus "Other", with 10
  // merged, and 2 + 10 = 12. NullRowsExcluded 2 opens the same meta line.
  labelled.Coverage = transform::Coverage{.TotalGroups = 12,
                                          .ShownGroups = 3,
                                          .Other = true,
                                          .OtherLabel = "Other",
                                          .OtherGroups = 10,
                                          .TotalRows = 40,
                                          .ShownRows = 40};
  labelled.NullRowsExcluded = 2;
  // This chart has no value channel, so it has no labeled variant and no toggle. Its Dataset
  // "sales" is not among the named tables, yet the meta line still prints that name.
  plan::Section plain = charted("B", kNominalOnly);
  plain.Dataset = "sales";
  PageRendered got = renderPage(pageOf({labelled, plain}), {regionSales(3), regionSales(2)},
                                pageNamed("orders", regionSales(5)));
  ASSERT_TRUE(got.dom);

  const Node* a = got.dom->ByID("sec-0");
  auto metas = a->ByClass("meta");
  ASSERT_GE(metas.size(), 2u);
  EXPECT_EQ(metas[0]->Text(),
            "No value in the cut: 2 rows · Top 2 of 12 categories · 10 more merged into “Other” · "
            "all rows (40)");
  // A section that names no dataset draws from the first named table.
  EXPECT_EQ(metas[1]->Text(), "Dataset: orders · grouped by region · sum(sales)");
  // The per-chart toggle points at its vis element by id and starts unpressed. It carries both
  // labels so the page script can swap them.
  auto toggles = a->ByClass("labels-toggle");
  ASSERT_EQ(toggles.size(), 1u);
  EXPECT_EQ(toggles[0]->tag, "button");
  EXPECT_EQ(toggles[0]->Attr("data-target"), "vis-0");
  EXPECT_EQ(toggles[0]->Attr("aria-pressed"), "false");
  EXPECT_EQ(toggles[0]->Attr("data-show"), "Show values");
  EXPECT_EQ(toggles[0]->Attr("data-hide"), "Hide values");
  EXPECT_EQ(toggles[0]->Text(), "Show values");
  const Node* vis = a->ByID("vis-0");
  ASSERT_NE(vis, nullptr);
  EXPECT_TRUE(vis->HasClass("vis"));
  // The vis element is empty in the HTML. The chart is drawn into it by script from the charts
  // block.
  EXPECT_TRUE(vis->children.empty());
  auto values = a->ByClass("values");
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0]->ByTag("summary")[0]->Text(), "Values (3)");
  // The scroll box of the values table can take keyboard focus and is labelled as a region.
  const Node* region = values[0]->ByClass("q-scroll")[0];
  EXPECT_EQ(region->Attr("role"), "region");
  EXPECT_EQ(region->Attr("tabindex"), "0");
  EXPECT_EQ(region->Attr("aria-label"), "Chart values table");
  EXPECT_EQ(texts(region->ByTag("th")), (std::vector<std::string>{"region", "sales"}));
  EXPECT_EQ(region->ByTag("tbody")[0]->Elements().size(), 3u);

  const Node* b = got.dom->ByID("sec-1");
  EXPECT_TRUE(b->ByClass("labels-toggle").empty()) << "no value channel, no toggle";
  EXPECT_EQ(b->ByClass("meta")[0]->Text(), "2 rows");
  EXPECT_EQ(b->ByClass("meta")[1]->Text(), "Dataset: sales · grouped by region · sum(sales)");

  const Node* all = got.dom->ByID("labels-toggle-all");
  ASSERT_NE(all, nullptr);
  EXPECT_TRUE(all->HasClass("labels-toggle") && all->HasClass("labels-toggle-all"));
  EXPECT_EQ(all->Attr("aria-pressed"), "false");
  EXPECT_EQ(all->Attr("data-show"), "Show values on all charts");
  EXPECT_EQ(all->Attr("data-hide"), "Hide values on all charts");
  EXPECT_EQ(all->Text(), "Show values on all charts");

  ASSERT_EQ(got.charts.Size(), 2u);
  EXPECT_TRUE(got.charts[0].Find("labeled"));
  EXPECT_FALSE(got.charts[1].Find("labeled"));
  EXPECT_EQ(got.charts[0].Find("data")->Size(), 3u);
  // The tooltip of the finished spec; the plan's spec is untouched.
  EXPECT_TRUE(got.charts[0].Find("spec")->Find("encoding")->Find("tooltip"));
}

// With no named tables at all, the dataset label falls back to the word "table".
TEST(RenderPage, CutLabelWithoutAnyNamedTableSaysTable) {
  PageRendered got = renderPage(pageOf({charted("A", kBar)}), {regionSales(2)});
  ASSERT_TRUE(got.dom);
  EXPECT_EQ(got.dom->ByID("sec-0")->ByClass("meta")[1]->Text(),
            "Dataset: table · grouped by region · sum(sales)");
}

// A section without a Dataset takes the units of the first named table. A named Dataset uses its
// own units. An unknown name gets no unit and no y axis title at all, so title(2) reads "".
TEST(RenderPage, UnitsOfTheSectionsDataset) {
  PageOptions opts;
  opts.Units = {{"orders", {{"sales", "USD"}}}, {"other", {{"sales", "EUR"}}}};
  plan::Section own = charted("B", kBar);
  own.Dataset = "other";
  plan::Section none = charted("C", kBar);
  none.Dataset = "unknown";
  PageRendered got = renderPage(pageOf({charted("A", kBar), own, none}),
                                {regionSales(2), regionSales(2), regionSales(2)},
                                pageNamed("orders", regionSales(2)), opts);
  ASSERT_TRUE(got.dom);
  auto title = [&](size_t i) {
    auto axis = got.charts[i].Find("spec")->Find("encoding")->Find("y")->Find("axis");
    return axis ? std::string(axis->Find("title")->String()) : "";
  };
  EXPECT_EQ(title(0), "sales, USD") << "the first named table's units";
  EXPECT_EQ(title(1), "sales, EUR");
  EXPECT_EQ(title(2), "");
}

TEST(RenderPage, HeaderBoxesConclusionAndFooter) {
  plan::Page page = pageOf({charted("A", kBar)});
  page.Overview = "What the data says.";
  // The kind "insufficient" changes the conclusion heading to "No conclusion" and adds the
  // explaining kind line.
  page.Conclusion = plan::Conclusion{
      .Kind = "insufficient",
      .Text = "Too few rows.",
      .Statements = {plan::Statement{.Text = "Only 3 rows.", .Confidence = "interpretation"}}};
  PageOptions opts;
  opts.Meta = RunMeta{.Track = "analysis",
                      .Origin = "model page",
                      .Model = "m-1",
                      .Tool = "orvinta v1",
                      .Notes = {"first note", "second note"}};
  ProvenanceDataset p;
  p.Name = "extracted";
  p.Quotes = {"Revenue was 5."};
  p.RowsTotal = 2;
  p.RowsAnchored = 2;
  p.RowsConfirmed = 1;
  p.Anchors = {{.Source = "Revenue was 5.", .Kind = "fact", .Confirmed = true},
               {.Source = "Plan: 7.", .Kind = "plan", .Confirmed = false}};
  opts.Provenance = {p};
  // The page has one section and two-row tables, which gives the two KPI values "2" and "2".
  PageRendered got = renderPage(page, {regionSales(2)}, pageNamed("orders", regionSales(2)), opts);
  ASSERT_TRUE(got.dom);

  EXPECT_EQ(texts(got.dom->ByClass("overview")), std::vector<std::string>{"What the data says."});
  auto kpis = got.dom->ByClass("kpis");
  ASSERT_EQ(kpis.size(), 1u);
  EXPECT_EQ(kpis[0]->Attr("aria-label"), "Data at a glance");
  EXPECT_EQ(kpis[0]->ByClass("kpi").size(), 2u);
  EXPECT_EQ(texts(kpis[0]->ByClass("kpi-value")), (std::vector<std::string>{"2", "2"}));

  // The boxes stand between header and main, in this order.
  std::vector<std::string> order;
  // Reads the tag and class of each direct child of body. This pins the run meta and provenance
  // boxes between header and main, and the five scripts after the footer.
  for (const Node* n : got.dom->ByTag("body")[0]->Elements()) {
    order.push_back(n->tag + (n->Has("class") ? "." + n->Attr("class") : ""));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"noscript", "header", "section.runmeta",
                                             "section.provenance", "main", "footer", "script",
                                             "script", "script", "script", "script"}));
  const Node* meta = got.dom->ByClass("runmeta")[0];
  EXPECT_EQ(meta->Attr("role"), "note");
  EXPECT_EQ(meta->ByTag("h2")[0]->Text(), "Report origin");
  EXPECT_EQ(meta->ByTag("p")[0]->Text(),
            "Track: analysis · Result source: model page · Model: m-1 · orvinta v1");
  EXPECT_EQ(texts(meta->ByTag("li")), (std::vector<std::string>{"first note", "second note"}));

  const Node* prov = got.dom->ByClass("provenance")[0];
  auto details = prov->ByTag("details");
  ASSERT_EQ(details.size(), 1u);
  EXPECT_FALSE(details[0]->Has("open"));
  // The summary counts total rows, anchored rows and confirmed rows. Each anchor line is marked ✓
  // when confirmed and ✗ when not.
  EXPECT_EQ(details[0]->ByTag("summary")[0]->Text(),
            "extracted — rows: 2 · anchored: 2 · confirmed binding: 1");
  EXPECT_EQ(texts(details[0]->ByClass("meta")),
            (std::vector<std::string>{"Source quotes (1):", "Row anchors (anchored: 2):"}));
  EXPECT_EQ(
      texts(details[0]->ByTag("li")),
      (std::vector<std::string>{"Revenue was 5.", "✓ fact — Revenue was 5.", "✗ plan — Plan: 7."}));

  const Node* conclusion = got.dom->ByID("conclusion");
  ASSERT_NE(conclusion, nullptr);
  EXPECT_TRUE(conclusion->HasClass("conclusion"));
  EXPECT_EQ(conclusion->ByTag("h2")[0]->Text(), "No conclusion");
  EXPECT_EQ(texts(conclusion->ByClass("c-kind")),
            std::vector<std::string>{
                "Insufficient data for a conclusion — what would be needed is stated above"});
  // Statements inside the conclusion are listed directly, not inside a collapsed details element.
  EXPECT_TRUE(conclusion->ByTag("details").empty()) << "the conclusion's statements stay open";
  EXPECT_EQ(conclusion->ByClass("statements").size(), 1u);

  const Node* quality = got.dom->ByID("quality");
  ASSERT_NE(quality, nullptr);
  EXPECT_EQ(texts(quality->ByTag("th")),
            (std::vector<std::string>{"Column", "Type", "Missing", "Missing %", "Range"}));
  EXPECT_TRUE(quality->ByTag("th")[2]->HasClass("num"));
  // The quality box is built from the named table "orders", which has 2 rows and no duplicate
  // rows.
  EXPECT_EQ(quality->ByClass("q-meta")[0]->Text(), "orders — 2 rows, 0 full duplicate rows");

  // The footer shows the embedded library versions through VersionOf, so it changes with the
  // bundled assets.
  EXPECT_EQ(texts(got.dom->ByTag("footer")),
            std::vector<std::string>{"Generated by Orvinta · offline report · vega " +
                                     std::string(VersionOf("vega")) + " / vega-lite " +
                                     std::string(VersionOf("vega-lite")) + " / vega-embed " +
                                     std::string(VersionOf("vega-embed"))});
}

// ---- The same page from a model reply and from a stored plan ----

TEST(RenderPage, APlanReadBackRendersTheSameBytes) {
  // The spec uses literals whose text differs from their plain number form: 0.50, 1e0 and -0. They
  // check that values survive a round trip through stored JSON unchanged.
  constexpr std::string_view kReply = R"({"title":"Sales","sections":[
      {"heading":"A","text":"By region.","chart":{
        "spec":{"mark":{"type":"bar","opacity":0.50,"cornerRadius":1e0},
                "encoding":{"x":{"field":"region","type":"nominal"},
                            "y":{"field":"sales","type":"quantitative","scale":{"domainMin":-0}}},
                "width":400},
        "transform":{"groupBy":["region"],"aggs":[{"op":"sum","column":"sales"}]}}},
      {"heading":"B","text":"More.","statements":[{"text":"x","confidence":"assumption"}]}]})";
  auto fromReply = plan::ParsePage(kReply);
  ASSERT_TRUE(fromReply) << fromReply.error().Message();
  // Writes the parsed plan out and reads it back into a new Page, the same path a stored plan
  // takes.
  auto stored = jsonx::MarshalIndent(*fromReply);
  ASSERT_TRUE(stored);
  plan::Page fromArtifact;
  ASSERT_TRUE(jsonx::Unmarshal(*stored, fromArtifact));
  const std::vector<parser::Table> tables = {regionSales(3), parser::Table()};
  auto a = RenderPage(*fromReply, tables, {}, {});
  auto b = RenderPage(fromArtifact, tables, {}, {});
  ASSERT_TRUE(a && b);
  // Both renders must match byte for byte, and the mark keys must be sorted with each literal kept
  // as written.
  EXPECT_EQ(*a, *b);
  // The literals reach the page as the plan wrote them.
  EXPECT_NE(a->find(R"("mark":{"cornerRadius":1e0,"opacity":0.50,"type":"bar"})"),
            std::string::npos);
}

// Four threads render the same page at once with the same inputs, all compared against one render
// done beforehand.
TEST(RenderPage, ConcurrentCallsGiveTheSamePage) {
  plan::Page page = pageOf({charted("A", kBar), charted("B", kHBar), textOnly("C", "x")});
  const std::vector<parser::Table> tables = {regionSales(4), regionSales(3), parser::Table()};
  const auto sources = pageNamed("orders", regionSales(6));
  auto want = RenderPage(page, tables, sources, PageOptions{.Lang = "ru"});
  ASSERT_TRUE(want);
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto html = RenderPage(page, tables, sources, PageOptions{.Lang = "ru"});
      // A failed render leaves got[i] empty, which then fails the comparison below.
      if (html) got[i] = std::move(*html);
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& g : got) EXPECT_TRUE(g == *want);
}

// ---- Run meta, versions, escaping and the embedded texts ----

TEST(RunMeta, JSONOmitsEmptyMembersAndReadsBackStrictly) {
  // Empty members are left out when writing: a RunMeta with only track and origin writes just
  // those two keys.
  EXPECT_EQ(*jsonx::Marshal(RunMeta{.Track = "brief", .Origin = "plan"}),
            R"({"track":"brief","origin":"plan"})");
  const RunMeta full{
      .Track = "analysis", .Origin = "model", .Model = "m", .Tool = "t", .Notes = {"a"}};
  const std::string text = *jsonx::Marshal(full);
  EXPECT_EQ(text, R"({"track":"analysis","origin":"model","model":"m","tool":"t","notes":["a"]})");
  RunMeta back;
  ASSERT_TRUE(jsonx::Unmarshal(text, back));
  EXPECT_EQ(back, full);
  // Reading is strict: an unknown member fails, and the error names it.
  auto unknown = jsonx::Unmarshal(R"({"track":"a","origin":"b","extra":1})", back);
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().Message().find("unknown field \"extra\""), std::string::npos);
}

TEST(Versions, ParseAndEmbedded) {
  struct Case {
    std::string_view text;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"vega=6.4.0\nvega-lite=6.4.3\nvega-embed=7.1.0",
       {{"vega", "6.4.0"}, {"vega-lite", "6.4.3"}, {"vega-embed", "7.1.0"}}},
      {"  \n a=1 \r\n\nno equals\nb=x=y\na=2\n\n", {{"a", "2"}, {"b", "x=y"}}},
      {"", {}},
  };
  // parseVersions trims spaces and \r, skips blank lines and lines without '=', and splits at the
  // first '=' only ("b=x=y" gives "x=y"). A repeated name keeps its last value, so a=1 then a=2
  // gives a=2.
  for (const Case& c : cases) EXPECT_EQ(parseVersions(c.text), c.want) << c.text;
  // The embedded version list holds three libraries. Asking for a name it lacks returns "".
  EXPECT_EQ(Versions().size(), 3u);
  EXPECT_FALSE(VersionOf("vega-lite").empty());
  EXPECT_EQ(VersionOf("d3"), "");
}

// The text escaper changes only <, > and &, and leaves quotes alone. The attribute escaper also
// writes " as &#34; and ' as &#39;. The fragment escaper percent-encodes every other byte,
// including each byte of non-ASCII letters.
TEST(Escaping, ByContext) {
  struct Case {
    std::string_view in, text, attr, fragment;
  } cases[] = {
      {"plain", "plain", "plain", "plain"},
      {"a<b>&c", "a&lt;b&gt;&amp;c", "a&lt;b&gt;&amp;c", "a%3Cb%3E%26c"},
      {"\" onmouseover='x'", "\" onmouseover='x'", "&#34; onmouseover=&#39;x&#39;",
       "%22%20onmouseover%3D%27x%27"},
      {std::string_view("n\0l", 3), "n\uFFFDl", "n\uFFFDl", "n%00l"},
      {"bad\xff\xc3", "bad\uFFFD\uFFFD", "bad\uFFFD\uFFFD", "bad%FF%C3"},
      {"ünï\u2028", "ünï\u2028", "ünï\u2028", "%C3%BCn%C3%AF%E2%80%A8"},
  };
  for (const Case& c : cases) {
    std::string text, attr, fragment;
    appendHTMLText(text, c.in);
    appendHTMLAttr(attr, c.in);
    appendFragmentAttr(fragment, c.in);
    EXPECT_EQ(text, c.text) << c.in;
    EXPECT_EQ(attr, c.attr) << c.in;
    EXPECT_EQ(fragment, c.fragment) << c.in;
  }
}

// Lowercases ASCII letters only. Each char is cast to unsigned char before tolower, because
// passing a negative char value to tolower is undefined.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Each library, the page script and the style are inlined in the page. A closing script or style
// tag, or a comment opener, inside them would end the element early. The text is lowercased first
// because HTML tag names ignore case.
TEST(EmbeddedTexts, NeverCloseTheirElementOrOpenAComment) {
  struct Case {
    std::string_view name, text;
  } cases[] = {
      {"vega", assets::VegaLibrary()},
      {"vega-lite", assets::VegaLiteLibrary()},
      {"vega-embed", assets::VegaEmbedLibrary()},
      {"page script", assets::PageScript()},
      {"page style", assets::PageStyle()},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.text.empty()) << c.name;
    const std::string l = lower(c.text);
    EXPECT_EQ(l.find("</script"), std::string::npos) << c.name;
    EXPECT_EQ(l.find("</style"), std::string::npos) << c.name;
    EXPECT_EQ(l.find("<!--"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace orvinta::render
