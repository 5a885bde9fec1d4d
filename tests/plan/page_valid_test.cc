/*
 * Tests ValidatePageInTrack, which checks a report page against the datasets it may chart and the
 * rules of its track, and reports violations as a rule name, a JSON path and a message. A page has
 * a title, an overview, sections with charts, text or statements, and an optional conclusion.
 * Helpers build the sales table, chart plans from JSON, sections, statements, and rules for the
 * two tracks: vizOnly, and analysis with a registry of computed results. pageValidate unwraps the
 * error into its violation list, so each test compares the whole list in order. The last test
 * covers DowngradeCausalFacts, which rewrites causal facts into interpretations.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/parallel.h"
#include "jsonx/jsonx.h"
#include "parser/table.h"
#include "plan/internal/page_valid.h"
#include "plan/plan.h"
#include "results/results.h"
#include "transform/transform.h"

namespace orvinta::plan {

// Shared by the package's tests (defined beside the brief tests).
void PrintTo(const Violation& v, std::ostream* os);

namespace {

using parser::Cell;
using parser::Type;
using V = std::vector<Violation>;

// Three rows: North 10 0, South 20 1, East 30 2. The column a.b holds a dot, which lets a test
// check that an escaped field reference names it.
parser::Table salesTable() {
  parser::TableBuilder b(
      {{"region", Type::kString}, {"sales", Type::kNumber}, {"a.b", Type::kNumber}});
  const char* regions[] = {"North", "South", "East"};
  for (int i = 0; i < 3; ++i) {
    const Cell row[] = {Cell::Text(regions[i]), Cell::Number(10.0 * (i + 1)), Cell::Number(i)};
    b.AppendRow(row);
  }
  return b.Finish();
}

// Each name gets its own sales table, with no roles and the remaining member null; names may
// repeat, as the Datasets test uses.
std::vector<NamedTable> datasets(std::vector<std::string> names) {
  std::vector<NamedTable> out;
  for (std::string& n : names) out.push_back({std::move(n), salesTable(), std::nullopt, nullptr});
  return out;
}

// A parse failure is recorded as a test failure, but p is still returned so the test can go on.
Plan pageChart(std::string_view json) {
  Plan p;
  auto ok = jsonx::Unmarshal(json, p);
  EXPECT_TRUE(ok) << json << ": " << ok.error().Message();
  return p;
}

// A bar of sum_sales by region, with x and y as given.
Plan bar(std::string_view x = "region", std::string_view y = "sum_sales",
         std::string_view extra = "") {
  // The JSON is built by concatenation, so x, y and extra go in verbatim. extra must start with a
  // comma and lands inside encoding, after the y channel. The transform groups by region and sums
  // sales, giving the columns region and sum_sales.
  return pageChart(
      R"({"spec":{"mark":"bar","encoding":{"x":{"field":")" + std::string(x) +
      R"("},"y":{"field":")" + std::string(y) + R"("})" + std::string(extra) +
      R"(}},"transform":{"groupBy":["region"],"aggs":[{"op":"sum","column":"sales"}]}})");
}

// The default heading keeps the section-heading rule quiet in tests that check other rules.
Section textSection(std::string text, std::string heading = "Heading") {
  Section s;
  s.Heading = std::move(heading);
  s.Text = std::move(text);
  return s;
}

// An empty dataset name selects the first dataset, as the Datasets test expects.
Section chartSection(Plan p, std::string dataset = "") {
  Section s;
  s.Heading = "Chart";
  s.Dataset = std::move(dataset);
  s.Chart = std::move(p);
  return s;
}

Page pageOf(std::vector<Section> sections) {
  Page p;
  p.Title = "Sales";
  p.Sections = std::move(sections);
  return p;
}

// Claim and alternatives default to absent and empty, which the rules treat as missing, e.g. a
// fact without a claim.
Statement stmt(std::string confidence, std::string text, std::string evidence = "",
               std::optional<Claim> claim = std::nullopt, std::string alternatives = "") {
  Statement s;
  s.Confidence = std::move(confidence);
  s.Text = std::move(text);
  s.Evidence = std::move(evidence);
  s.Claim = std::move(claim);
  s.Alternatives = std::move(alternatives);
  return s;
}

PageRules vizOnly() {
  PageRules r;
  r.VisualizationOnly = true;
  return r;
}

// The analysis track with one result: share of 0.3456 (no unit) over 120 rows.
results::Result share() {
  results::Result r;
  r.ID = "share";
  r.Op = "ratio_of_sums";
  r.Available = true;
  r.Value = 0.3456;
  r.NTotal = 120;
  r.NValid = 118;
  r.NExcluded = 2;
  return r;
}

// Evidence is set even when rs is empty; AnEmptyRegistryBacksNoFact relies on this to get the
// empty-registry messages. Results are keyed by ID, the string a statement cites in evidence.
PageRules analysis(std::vector<results::Result> rs = {share()}) {
  PageRules rules;
  rules.Evidence.emplace();
  for (results::Result& r : rs) (*rules.Evidence)[r.ID] = std::move(r);
  return rules;
}

// 0.35 is 0.3456 rounded to two decimals, so this claim passes against share().
Claim shareClaim() { return Claim{"value", "eq", 0.35, ""}; }

// On failure the error must convert to ValidationErrors; if it does not, the test fails and an
// empty list is returned.
V pageValidate(const Page& page, const std::vector<NamedTable>& tables, const PageRules& rules) {
  auto r = ValidatePageInTrack(page, tables, rules);
  if (r) return {};
  std::optional<ValidationErrors> list = AsValidationErrors(r.error());
  EXPECT_TRUE(list.has_value()) << r.error().Message();
  return list ? list->Violations : V{};
}

// Reduces violations to "rule path" strings for tests that pin which rules fire without their
// messages.
std::vector<std::string> rulesOf(const V& v) {
  std::vector<std::string> out;
  for (const Violation& x : v) out.push_back(x.Rule + " " + x.Path);
  return out;
}

TEST(PageValidTest, SectionCount) {
  EXPECT_EQ(pageValidate(Page{}, datasets({"sales"}), vizOnly()),
            (V{{"sections-required", "", "page must have at least one section"}}));

  // Beyond the limit nothing else is looked at.
  std::vector<Section> many(21, textSection("", ""));
  Page tooMany = pageOf(many);
  // The 300-character title breaches the 200-rune budget, yet only section-limit is expected.
  tooMany.Title = std::string(300, 'x');
  EXPECT_EQ(pageValidate(tooMany, datasets({"sales"}), vizOnly()),
            (V{{"section-limit", "$.sections", "page has 21 sections, max is 20"}}));

  // At the limit every section is examined, the last one too.
  std::vector<Section> twenty(20, textSection("fine"));
  // Only the last of twenty sections is empty, so the single expected violation shows index 19 is
  // examined.
  twenty[19] = textSection("");
  EXPECT_EQ(pageValidate(pageOf(twenty), datasets({"sales"}), vizOnly()),
            (V{{"section-body", "$.sections[19]",
                "section without a chart must carry text or statements"}}));
}

TEST(PageValidTest, Budgets) {
  Page p = pageOf({textSection("ok")});
  p.Title = std::string(200, 'x');
  EXPECT_EQ(pageValidate(p, {}, vizOnly()), V{});
  // 200 passes and 201 fails, so the limit is inclusive.
  p.Title = std::string(201, 'x');
  EXPECT_EQ(pageValidate(p, {}, vizOnly()),
            (V{{"text-budget", "$.title", "title is 201 runes, max is 200"}}));
  std::string cyrillic;
  for (int i = 0; i < 200; ++i) cyrillic += "ж";
  // Budgets count runes: 200 Cyrillic letters are 400 bytes in UTF-8 and still pass.
  p.Title = cyrillic;
  EXPECT_EQ(pageValidate(p, {}, vizOnly()), V{});

  p.Title = "t";
  p.Overview = std::string(601, 'o');
  p.Sections = {textSection(std::string(1201, 's'))};
  p.Conclusion = Conclusion{"insufficient", std::string(1601, 'c'), {}};
  // analysis() lets the conclusion stand; under vizOnly the conclusion block would be refused as
  // well. The three over-budget fields are reported in page order.
  EXPECT_EQ(
      pageValidate(p, {}, analysis()),
      (V{{"text-budget", "$.overview",
          "overview is 601 runes, max is 600 — keep the cover to one line"},
         {"text-budget", "$.sections[0].text", "text is 1201 runes, max is 1200"},
         {"text-budget", "$.conclusion.text", "conclusion text is 1601 runes, max is 1600"}}));
}

TEST(PageValidTest, SectionsNeedHeadingsAndBodies) {
  // A heading of only spaces and tabs counts as empty. A blank section reports its heading before
  // its body.
  EXPECT_EQ(
      pageValidate(pageOf({textSection(" \t", "  "), textSection("", "h")}), {}, vizOnly()),
      (V{{"section-heading", "$.sections[0].heading", "section heading must be a non-empty string"},
         {"section-body", "$.sections[0]", "section without a chart must carry text or statements"},
         {"section-body", "$.sections[1]",
          "section without a chart must carry text or statements"}}));
}

TEST(PageValidTest, DuplicateCuts) {
  const auto tables = datasets({"sales"});
  // The same fields on swapped axes are the same cut; the repeated chart is
  // not validated (its unknown field goes unreported).
  Page p =
      pageOf({chartSection(bar("region", "sum_sales")),
              chartSection(bar("sum_sales", "region", R"(,"color":{"field":"nope"})"), "sales"),
              chartSection(bar("sum_sales", "region"), "sales")});
  // Section 0 names no dataset and resolves to sales, the first one, so section 2 repeats its cut
  // once the axes are swapped. Section 1 adds a color channel, so it is a different cut; it is
  // validated and its unknown field is reported.
  EXPECT_EQ(pageValidate(p, tables, vizOnly()),
            (V{{"field-not-found", "$.sections[1].chart.encoding.color.field",
                "field \"nope\" not found in post-transform columns [region sum_sales]"},
               {"duplicate-cut", "$.sections[2]",
                "dataset \"sales\" already shows the same projection (transform + channel "
                "fields) — vary the fields, the aggregation or the angle, or drop the section"}}));

  const parser::Table t = salesTable();
  // Signatures begin with the dataset name and list the axis fields in sorted order. A swapped x
  // and y therefore compare equal, and the same chart on costs differs.
  EXPECT_EQ(internal::cutSignature("sales", bar("region", "sum_sales"), t),
            internal::cutSignature("sales", bar("sum_sales", "region"), t));
  EXPECT_NE(internal::cutSignature("sales", bar("region", "sum_sales"), t),
            internal::cutSignature("costs", bar("region", "sum_sales"), t));
  // An escaped reference names its column.
  EXPECT_EQ(internal::cutSignature("sales", bar("a\\\\.b", "sum_sales"), t),
            internal::cutSignature("sales", bar("a.b", "sum_sales"), t));
  // The form is dataset|transform JSON|axes=the two axis fields;other channels. The keys of each
  // agg appear as column then op, whatever order the plan gave.
  EXPECT_EQ(
      internal::cutSignature("sales", bar(), t),
      R"(sales|{"groupBy":["region"],"aggs":[{"column":"sales","op":"sum"}]}|axes=region|sum_sales;)");
  // The tooltip carries a constant value and no field, so it adds nothing to the signature; color
  // adds color=region.
  EXPECT_EQ(
      internal::cutSignature(
          "sales",
          bar("region", "sum_sales", R"(,"color":{"field":"region"},"tooltip":{"value":1})"), t),
      R"(sales|{"groupBy":["region"],"aggs":[{"column":"sales","op":"sum"}]}|axes=region|sum_sales;color=region)");
}

TEST(PageValidTest, Datasets) {
  const auto two = datasets({"sales", "costs"});
  // The message lists the known names in table order.
  EXPECT_EQ(pageValidate(pageOf({chartSection(bar(), "nope")}), two, vizOnly()),
            (V{{"dataset-unknown", "$.sections[0].dataset",
                "dataset \"nope\" not found (known: sales, costs)"}}));
  EXPECT_EQ(pageValidate(pageOf({chartSection(bar())}), {}, vizOnly()),
            (V{{"dataset-unknown", "$.sections[0].dataset",
                "no datasets defined (dataset \"\" requested) — the page has no data to chart"}}));
  // An empty name means the first dataset, which the messages then name.
  EXPECT_EQ(
      pageValidate(pageOf({chartSection(bar(), "sales"), chartSection(bar())}), two, vizOnly()),
      (V{{"duplicate-cut", "$.sections[1]",
          "dataset \"sales\" already shows the same projection (transform + channel "
          "fields) — vary the fields, the aggregation or the angle, or drop the section"}}));

  // Chart violations carry the section's path; a repeated name's later
  // roles win and reach the chart validation.
  std::vector<NamedTable> repeated = datasets({"sales", "sales"});
  repeated[1].Roles = semantics::Roles{{"sales", "identifier"}};
  // The mark is replaced after parsing; tick lies outside the allowed five, so a mark-whitelist
  // violation follows the aggregate one in the same section.
  Plan bad = bar("region", "sum_sales");
  (*bad.Spec)["mark"] = jsonx::Value::String("tick");
  // The second chart fails the schema, and only that violation is expected for it, at the chart's
  // path.
  EXPECT_EQ(
      pageValidate(pageOf({chartSection(bad),
                           chartSection(pageChart(R"({"spec":{"mark":"nope"},"transform":{}})"))}),
                   repeated, vizOnly()),
      (V{{"aggregate-semantics", "$.sections[0].chart.transform.aggs[0]",
          "sum over identifier \"sales\" is meaningless — use count or count_valid, or drop "
          "the aggregate (identifier columns identify rows, they are not measures)"},
         {"mark-whitelist", "$.sections[0].chart.mark",
          "mark \"tick\" is not allowed; use one of bar, point, line, area, arc"},
         {"schema", "$.sections[1].chart",
          "mark: \"nope\" is not one of "
          "\"boxplot\", \"errorbar\", \"errorband\", \"arc\", \"area\", \"bar\", "
          "\"image\", \"line\", \"point\", \"rect\", \"rule\", \"text\", \"tick\", "
          "\"trail\", \"circle\", \"square\", \"geoshape\", nor a value of type object"}}));
}

// Validation runs at 1 and 8 threads and must produce identical violations in section order. The
// per-section ChartAggregate runs are then checked against a fresh transform of the same table.
TEST(PageValidTest, ChartsJudgedAlikeAtEveryThreadCountAndTheirRunsKept) {
  const auto tables = datasets({"sales", "costs"});
  Plan badMark = bar("region", "sum_sales");
  (*badMark.Spec)["mark"] = jsonx::Value::String("tick");
  Plan filtered = pageChart(
      R"({"spec":{"mark":"bar","encoding":{"x":{"field":"region"},"y":{"field":"count"}}},)"
      R"("transform":{"filter":{"column":"sales","op":"ge","value":2e1},)"
      R"("groupBy":["region"],"aggs":[{"op":"count"}]}})");
  Plan missing =
      pageChart(R"({"spec":{"mark":"bar","encoding":{"x":{"field":"nope"},"y":{"field":"count"}}},)"
                R"("transform":{"groupBy":["nope"],"aggs":[{"op":"count"}]}})");
  // Section 3 repeats section 0's cut, since the mark is not part of the signature. Section 5
  // groups by a missing column and fails in its transform. Section 6 is valid.
  const Page p =
      pageOf({chartSection(badMark, "sales"),
              chartSection(bar("region", "sum_sales", R"(,"color":{"field":"x"})"), "costs"),
              textSection("Between the charts."), chartSection(bar("sum_sales", "region"), "sales"),
              chartSection(bar(), "nowhere"), chartSection(missing, "sales"),
              chartSection(filtered, "costs")});

  std::vector<V> verdicts;
  std::vector<std::vector<std::optional<ChartAggregate>>> kept;
  for (size_t threads : {1, 8}) {
    // Sets the thread count while count is alive, so each pass of the loop runs with its own
    // count.
    base::ScopedThreadCount count(threads);
    std::vector<std::optional<ChartAggregate>> runs(1);  // stale content is dropped
    // runs is passed by pointer to receive one optional ChartAggregate per section; the size check
    // below expects it to come back with one entry per section.
    auto r = ValidatePageInTrack(p, tables, vizOnly(), &runs);
    ASSERT_FALSE(r);
    // The dereference relies on AsValidationErrors succeeding for a failed page.
    verdicts.push_back(AsValidationErrors(r.error())->Violations);
    kept.push_back(std::move(runs));
  }
  // Equal lists at both thread counts mean parallel judging keeps the report in section order.
  EXPECT_EQ(verdicts[0], verdicts[1]);
  EXPECT_EQ(
      rulesOf(verdicts[0]),
      (std::vector<std::string>{
          "mark-whitelist $.sections[0].chart.mark",
          "field-not-found $.sections[1].chart.encoding.color.field", "duplicate-cut $.sections[3]",
          "dataset-unknown $.sections[4].dataset", "transform $.sections[5].chart.transform"}));

  // A run is kept for every validated chart whose block ran, failing or
  // not: none for text, a repeated cut, an unknown dataset or a failed run.
  for (const auto& runs : kept) {
    ASSERT_EQ(runs.size(), p.Sections.size());
    std::vector<bool> present;
    for (const auto& r : runs) present.push_back(r.has_value());
    EXPECT_EQ(present, (std::vector<bool>{true, true, false, false, false, false, true}));
  }
  // Only the 8-thread runs are compared cell by cell; the presence check above covers both passes.
  for (size_t i : {0, 1, 6}) {
    const ChartAggregate& a = *kept[1][i];
    // Dataset costs is the second entry of tables; the other names here map to the first.
    const parser::Table& source = tables[p.Sections[i].Dataset == "costs" ? 1 : 0].Table;
    EXPECT_EQ(a.Source.DataPtr(0), source.DataPtr(0)) << "the very table, not a copy of its cells";
    transform::Spec spec = p.Sections[i].Chart->Transform;
    // ApplyDetailed reruns the plan's own transform on the source table to give the expected
    // output.
    auto fresh = transform::ApplyDetailed(source, spec);
    ASSERT_TRUE(fresh) << fresh.error().Message();
    const parser::Table& got = a.Output.Table;
    ASSERT_EQ(got.RowCount(), fresh->Table.RowCount()) << i;
    ASSERT_EQ(got.ColumnCount(), fresh->Table.ColumnCount()) << i;
    for (size_t c = 0; c < got.ColumnCount(); ++c) {
      EXPECT_EQ(got.Columns()[c].Name, fresh->Table.Columns()[c].Name);
      for (size_t row = 0; row < got.RowCount(); ++row) {
        const Cell x = got.At(row, c), y = fresh->Table.At(row, c);
        EXPECT_EQ(x.Kind(), y.Kind());
        // Numbers are compared through std::to_string, so they must match to its six decimals.
        EXPECT_EQ(x.IsText() ? std::string(x.Text()) : std::to_string(x.Number()),
                  y.IsText() ? std::string(y.Text()) : std::to_string(y.Number()));
      }
    }
    EXPECT_EQ(a.Output.AggStats, fresh->AggStats);
    EXPECT_EQ(a.Output.Sample, fresh->Sample);
    EXPECT_EQ(a.Output.Coverage, fresh->Coverage);
    // The block as it ran: the filter's literal 2e1 normalised.
    EXPECT_EQ(a.Spec.Filter.has_value(), spec.Filter.has_value());
    if (spec.Filter) {
      // Only the filter values are compared, so the kept filter must equal the plan's literal 2e1
      // as a value.
      EXPECT_TRUE(a.Spec.Filter->Value == spec.Filter->Value);
    }
  }
}

TEST(PageValidTest, AChartThatCannotBeJudgedIsASchemaViolation) {
  Plan p = bar();
  (*p.Spec)["width"] = jsonx::Value::Number(std::numeric_limits<double>::infinity());
  // An infinite width cannot be serialised to JSON, so the whole chart is reported under schema
  // with the serialiser's message.
  EXPECT_EQ(pageValidate(pageOf({chartSection(p)}), datasets({"sales"}), vizOnly()),
            (V{{"schema", "$.sections[0].chart",
                "plan: spec is not JSON-serializable: json: unsupported value: +Inf"}}));
}

TEST(PageValidTest, VisualizationTrackBlocks) {
  Section s = textSection("Sales rose.");
  s.Statements = {stmt("guess", ""), stmt("fact", "x")};
  Page p = pageOf({s});
  p.Conclusion = Conclusion{"final", "", {stmt("interpretation", "sales drive margin")}};
  // The section's statements yield only the track-blocks violation, while the conclusion's kind,
  // empty text and interpretation without alternatives are still checked and reported.
  EXPECT_EQ(pageValidate(p, {}, vizOnly()),
            (V{{"track-blocks", "$.sections[0].statements",
                "the visualization-only track asserts nothing the data does not prove — "
                "statements are not allowed; move them to section text as descriptive notes"},
               {"track-blocks", "$.conclusion",
                "the visualization-only track must not smuggle a conclusion — drop the "
                "conclusion block; findings belong to the analysis track"},
               {"conclusion", "$.conclusion.kind",
                "kind \"final\" must be \"conclusion\" or \"insufficient\""},
               {"conclusion", "$.conclusion.text", "conclusion text must be a non-empty string"},
               {"statement-alternatives", "$.conclusion.statements[0].alternatives",
                "an interpretation must list alternative explanations — they are not optional"}}));
}

TEST(PageValidTest, CausalWording) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"Sales drives margin", " drives "},
      {"Due to rain, sales fell", "due to "},
      {"see price_drives_sales here", "_drives_"},
      {"it was caused by rain", " caused by "},
      {"This LEADS TO growth.", " leads to "},
      {"because of", "because of"},
      {"a driver of sales", ""},
      {"resultsin", ""},
      {"причина: жdrivesж", "жdrivesж"},
      {"Влиятельный фактор", ""},
      {"цена влияет на спрос", "влия"},
      {"рост из-за цены", "из-за"},
      {"Это вызывает рост", "вызыва"},
      {"Это вызвало рост", ""},
      {"", ""},
  };
  // causalClaim returns the matched phrase as it appears in this table, or an empty string.
  // English phrases match regardless of case (LEADS TO), and underscores or Cyrillic letters count
  // as boundaries (price_drives_sales, жdrivesж); "a driver" and "resultsin" do not match. Russian
  // stems match inside a word, as влия in влияет, but вызвало gives nothing.
  for (const Case& c : cases) EXPECT_EQ(internal::causalClaim(c.text), c.want) << c.text;

  Page p = pageOf({textSection("Price drives sales.", "Because of price")});
  p.Overview = "Рост из-за цены";
  // Under vizOnly the message says the report asserts nothing causal. Violations follow page
  // order: overview, then section heading, then section text.
  EXPECT_EQ(pageValidate(p, {}, vizOnly()),
            (V{{"text-claims", "$.overview",
                "causal wording \"из-за\" in the overview: this report describes the data and "
                "asserts nothing causal — write \"associated with\" / «связано с» or drop the "
                "claim"},
               {"text-claims", "$.sections[0].heading",
                "causal wording \"because of \" in the section heading: this report describes "
                "the data and asserts nothing causal — write \"associated with\" / «связано с» "
                "or drop the claim"},
               {"text-claims", "$.sections[0].text",
                "causal wording \" drives \" in the section text: this report describes the data "
                "and asserts nothing causal — write \"associated with\" / «связано с» or drop "
                "the claim"}}));
  // With the overview and heading cleared, the title and section text hold the only causal
  // wording. Under PageRules{} the message points to an interpretation statement instead.
  p.Overview.clear();
  p.Sections[0].Heading = "H";
  p.Title = "Price drives sales";
  EXPECT_EQ(pageValidate(p, {}, PageRules{}),
            (V{{"text-claims", "$.title",
                "causal wording \" drives \" in the page title: association is not causation — "
                "write \"associated with\" / «связано с», or move the claim into an "
                "\"interpretation\" statement with alternatives"},
               {"text-claims", "$.sections[0].text",
                "causal wording \" drives \" in the section text: association is not causation "
                "— write \"associated with\" / «связано с», or move the claim into an "
                "\"interpretation\" statement with alternatives"}}));
}

TEST(PageValidTest, StatementLists) {
  Section s = textSection("");
  for (int i = 0; i < 9; ++i) s.Statements.push_back(stmt("assumption", "x"));
  s.Statements[8] = stmt("maybe", " ");
  s.Statements[7] =
      stmt("interpretation", std::string(601, 'i'), "", std::nullopt, std::string(601, 'a'));
  s.Statements[7].Refutes = std::string(601, 'r');
  // Nine statements exceed the limit of 8, yet every statement is still checked. Statement 7's
  // three over-budget fields and statement 8's bad confidence and blank text follow the count. An
  // empty section text with statements present draws no body violation.
  EXPECT_EQ(
      pageValidate(pageOf({s}), {}, PageRules{}),
      (V{{"text-budget", "$.sections[0].statements", "9 statements, max is 8"},
         {"text-budget", "$.sections[0].statements[7].text",
          "statement text is 601 runes, max is 600"},
         {"text-budget", "$.sections[0].statements[7].alternatives",
          "alternatives is 601 runes, max is 600"},
         {"text-budget", "$.sections[0].statements[7].refutes", "refutes is 601 runes, max is 600"},
         {"statement-confidence", "$.sections[0].statements[8].confidence",
          "confidence \"maybe\" must be fact, interpretation or assumption"},
         {"statement-confidence", "$.sections[0].statements[8].text",
          "statement text must be a non-empty string"}}));
}

TEST(PageValidTest, AnEmptyRegistryBacksNoFact) {
  Section s = textSection("");
  s.Statements = {stmt("fact", "Sales rose", "share", shareClaim()),
                  stmt("interpretation", "perhaps 12 more", "", std::nullopt, "noise")};
  Page p = pageOf({s});
  p.Conclusion = Conclusion{"conclusion", "done", {stmt("fact", "x")}};
  // The registry exists but is empty, so every fact, in a section or in the conclusion, gets the
  // same message, and a conclusion kind other than insufficient is refused.
  EXPECT_EQ(pageValidate(p, {}, analysis({})),
            (V{{"statement-evidence", "$.sections[0].statements[0].confidence",
                "no computed results back any \"fact\" — the registry is empty; downgrade to an "
                "interpretation with alternatives and make the conclusion kind \"insufficient\""},
               {"statement-evidence", "$.conclusion.statements[0].confidence",
                "no computed results back any \"fact\" — the registry is empty; downgrade to an "
                "interpretation with alternatives and make the conclusion kind \"insufficient\""},
               {"track-blocks", "$.conclusion.kind",
                "the results registry is empty — no computed evidence exists; kind must be "
                "\"insufficient\" with the honest map of the unknowable"}}));
}

TEST(PageValidTest, FactsCiteAvailableResults) {
  results::Result missing;
  missing.ID = "gone";
  missing.Reason = "too few rows";
  Section s = textSection("");
  s.Statements = {
      stmt("fact", "Share is 35%", "share", shareClaim()),  // backed
      stmt("fact", "Share is 35%"),
      stmt("fact", "Share is 35%", "nope", shareClaim()),
      stmt("fact", "Share is 35%", "gone", shareClaim()),
      stmt("fact", "Share is 35% of 99 rows", "share", Claim{"value", "gt", 0.5, ""}),
      stmt("fact", "Share is 35%", "share"),
  };
  // The results map holds share and gone; gone never sets Available, and the expected message
  // reads available=false with its reason.
  const V got = pageValidate(pageOf({s}), {}, analysis({share(), missing}));
  // Each statement with a missing or unusable citation reports only that fault. A cited, available
  // result has its claim checked, then its text's numbers (statement 4). Statement 0's 35% is
  // backed as 0.3456 rounded to 0.35.
  EXPECT_EQ(got,
            (V{{"statement-evidence", "$.sections[0].statements[1].evidence",
                "a \"fact\" must cite a computed result id in \"evidence\" — an unchecked number "
                "is not a fact; downgrade to interpretation with alternatives"},
               {"statement-evidence", "$.sections[0].statements[2].evidence",
                "evidence \"nope\" is not a computed result id from the registry"},
               {"statement-evidence", "$.sections[0].statements[3].evidence",
                "result \"gone\" is available=false (too few rows) — an uncomputed value cannot "
                "back a fact"},
               {"statement-evidence", "$.sections[0].statements[4].claim",
                "claim gt 0.5 fails: value of result \"share\" is 0.3456"},
               {"statement-evidence", "$.sections[0].statements[4].text",
                "number 99 does not come from the cited result \"share\" (allowed numbers: value "
                "0.3456, n_total 120, n_valid 118, n_excluded 2) — a fact repeats the record's "
                "numbers as given or correctly rounded to fewer decimals; a number outside the "
                "record belongs to an interpretation, not a fact"},
               {"statement-evidence", "$.sections[0].statements[5].claim",
                "a \"fact\" must carry a typed claim {\"field\", \"compare\", \"value\"?, "
                "\"unit\"} about the cited record — an unchecked statement is not a fact; "
                "downgrade to an interpretation with alternatives"}}));
}

TEST(PageValidTest, NonFactsAndNarrativeRepeatTheRegistry) {
  Section s = textSection("Share was 35% in 2021, then 40 and 41.");
  s.Statements = {
      stmt("interpretation", "maybe 35%", "share", shareClaim(), "or 7 other causes"),
      stmt("assumption", "about 118 rows", "lost"),
      stmt("assumption", "about 12 or 13 rows"),
      stmt("assumption", "about 118 rows"),
  };
  s.Statements[3].Refutes = "a count of 5";
  const V got = pageValidate(pageOf({s}), {}, analysis());
  // Section text and non-fact statements are matched against the whole registry. 35% and 118 are
  // backed by share and 2021 is skipped as a year, while 40, 41, 12, 13, 7 and 5 are reported. A
  // claim is refused on a non-fact, and an unknown evidence id is still reported on an assumption.
  EXPECT_EQ(got,
            (V{{"text-claims", "$.sections[0].text",
                "numbers 40, 41 in the section text do not come from the computed results "
                "registry — narrative numbers must repeat the registry's records; drop the "
                "number or state it in a \"fact\" statement with evidence and a claim"},
               {"statement-evidence", "$.sections[0].statements[0].alternatives",
                "number 7 in alternatives does not come from the computed results registry — "
                "repeat the registry's numbers as given or keep the alternatives qualitative"},
               {"statement-evidence", "$.sections[0].statements[0].claim",
                "a typed \"claim\" belongs to \"fact\" statements only — remove the claim, or "
                "change the statement to a fact with \"evidence\" and the claim"},
               {"statement-evidence", "$.sections[0].statements[1].evidence",
                "evidence \"lost\" is not a computed result id from the registry"},
               {"statement-evidence", "$.sections[0].statements[2].text",
                "numbers 12, 13 do not come from the computed results registry — the numbers of "
                "a non-fact statement must repeat the registry's records as given; drop the "
                "number or state it in a \"fact\" statement with evidence and a claim"},
               {"statement-evidence", "$.sections[0].statements[3].refutes",
                "number 5 in refutes does not come from the computed results registry — repeat "
                "the registry's numbers as given or keep the refutes qualitative"}}));
}

TEST(PageValidTest, ConclusionsOnTheAnalysisTrack) {
  Page p = pageOf({textSection("body")});
  p.Conclusion = Conclusion{"conclusion", "Share is 35%.", {stmt("fact", "Share is 35%", "share")}};
  // The fact without a claim is reported and does not count as a backed fact, so the conclusion
  // also lacks a restated finding.
  EXPECT_EQ(pageValidate(p, {}, analysis()),
            (V{{"statement-evidence", "$.conclusion.statements[0].claim",
                "a \"fact\" must carry a typed claim {\"field\", \"compare\", \"value\"?, "
                "\"unit\"} about the cited record — an unchecked statement is not a fact; "
                "downgrade to an interpretation with alternatives"},
               {"statement-evidence", "$.conclusion.statements",
                "a page conclusion must restate computed findings — add at least one \"fact\" "
                "statement with an \"evidence\" result id and a valid \"claim\""}}));
  p.Conclusion->Statements[0].Claim = shareClaim();
  // With the claim set, the fact is backed and the page passes.
  EXPECT_EQ(pageValidate(p, {}, analysis()), V{});

  PageRules insufficient = analysis();
  insufficient.FindingsKind = "insufficient";
  // FindingsKind insufficient forbids a conclusion of kind conclusion; with kind insufficient, an
  // empty statement list passes.
  EXPECT_EQ(pageValidate(p, {}, insufficient),
            (V{{"track-blocks", "$.conclusion.kind",
                "the findings concluded \"insufficient\" — the page must not raise the outcome "
                "to a conclusion; use kind \"insufficient\" with the honest map of the "
                "unknowable"}}));
  p.Conclusion->Kind = "insufficient";
  p.Conclusion->Statements.clear();
  EXPECT_EQ(pageValidate(p, {}, insufficient), V{});
}

TEST(PageValidTest, DowngradeCausalFacts) {
  auto pageWith = [](std::vector<Statement> sts) {
    Section s = textSection("");
    s.Statements = std::move(sts);
    Page p = pageOf({s});
    p.Conclusion = Conclusion{
        "conclusion",
        "Share is 35%.",
        {stmt("fact", "Share is 35% because of price", "share", shareClaim(), "  seasonality  ")}};
    return p;
  };
  Page p = pageWith({stmt("fact", "Share is 35% because of price", "share", shareClaim())});
  const PageRules rules = analysis();
  // Returns how many facts were rewritten: here one in the section and one in the conclusion. A
  // rewritten fact becomes an interpretation, keeps its evidence, loses its claim, and gets the
  // caveat as alternatives, joined after any existing alternatives (trimmed) with "; ".
  EXPECT_EQ(DowngradeCausalFacts(p, rules), 2);
  const std::string caveat =
      "causality is not established by this data: reverse influence and a confounder are "
      "possible";
  EXPECT_EQ(p.Sections[0].Statements[0],
            stmt("interpretation", "Share is 35% because of price", "share", std::nullopt, caveat));
  EXPECT_EQ(p.Conclusion->Statements[0].Alternatives, "seasonality; " + caveat);
  // A second run finds no causal facts left and returns 0.
  EXPECT_EQ(DowngradeCausalFacts(p, rules), 0);
  Page alone = pageWith({stmt("fact", "Share is 35% because of price", "share", shareClaim())});
  alone.Conclusion.reset();
  // Before the rewrite the causal fact yields one violation; after it the page validates.
  EXPECT_EQ(pageValidate(alone, {}, rules).size(), 1u);
  EXPECT_EQ(DowngradeCausalFacts(alone, rules), 1);
  EXPECT_EQ(pageValidate(alone, {}, rules), V{});
  // The interpretations pass; the conclusion now has no backed fact.
  EXPECT_EQ(rulesOf(pageValidate(p, {}, rules)),
            std::vector<std::string>{"statement-evidence $.conclusion.statements"});

  // A fact with another fault stays a fact and is reported on both counts.
  Page q = pageWith({stmt("fact", "Share is 35% of 99 because of price", "share", shareClaim())});
  q.Conclusion.reset();
  // The 99 is not in the record, so this fact is left alone. It is reported twice on its text, the
  // causal-wording message first and then the number.
  EXPECT_EQ(DowngradeCausalFacts(q, rules), 0);
  EXPECT_EQ(rulesOf(pageValidate(q, {}, rules)),
            (std::vector<std::string>{"statement-evidence $.sections[0].statements[0].text",
                                      "statement-evidence $.sections[0].statements[0].text"}));
  EXPECT_EQ(pageValidate(q, {}, rules)[0].Msg,
            "causal wording \" because of \" in a fact: association is not causation — state "
            "association instead (\"associated with\" / «связано с» / «ассоциировано с») or "
            "downgrade to an interpretation with alternatives");

  PageRules ru = analysis();
  ru.Lang = "ru";
  Page r = pageWith({});
  // Lang ru selects the Russian caveat; pageWith({}) holds only the conclusion's fact, so the
  // count is 1.
  EXPECT_EQ(DowngradeCausalFacts(r, ru), 1);
  EXPECT_EQ(r.Conclusion->Statements[0].Alternatives,
            "seasonality; причинность этими данными не доказана: возможны обратная связь и общий "
            "(скрытый) фактор");

  // Without registry evidence nothing is compared and nothing changes.
  Page untouched = pageWith({stmt("fact", "Share is 35% because of price", "share", shareClaim())});
  const Page before = untouched;
  // PageRules{} has no Evidence, so nothing is rewritten, and validation under those rules reports
  // nothing for this page.
  EXPECT_EQ(DowngradeCausalFacts(untouched, PageRules{}), 0);
  EXPECT_EQ(untouched.Sections[0].Statements, before.Sections[0].Statements);
  EXPECT_EQ(untouched.Conclusion->Statements, before.Conclusion->Statements);
  EXPECT_EQ(pageValidate(untouched, {}, PageRules{}), V{});
}

}  // namespace
}  // namespace orvinta::plan
