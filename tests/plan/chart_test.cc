/*
 * Tests the chart validator. Each case builds a small in-memory table, parses a plan JSON holding
 * a chart spec and a transform block, runs ValidateWithRoles, and compares the violations it
 * reports (rule, path, message) with an exact expected list. The helpers feed one another in
 * order: makeTable and the table builders supply data, chart() unmarshals the JSON into a Plan,
 * validate() splits the result into a violation list or a plain error message, and violations()
 * requires the plain error to be empty. barOf wraps an encoding and a transform into a bar-chart
 * plan that by default sums sales per region. Because the lists are compared element by element,
 * the order of the violations is part of every expectation.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "jsonx/jsonx.h"
#include "parser/table.h"
#include "plan/internal/chart.h"
#include "plan/plan.h"
#include "schema_specs.h"
#include "semantics/semantics.h"

namespace orvinta::plan {

// Shared by the package's tests (defined beside the brief tests).
void PrintTo(const Violation& v, std::ostream* os);

namespace {

using parser::Cell;
using parser::Type;

// N and T wrap a number or a text into a Cell so that the row literals below stay short.
Cell N(double v) { return Cell::Number(v); }
Cell T(std::string_view s) { return Cell::Text(s); }

// Moves the columns into a builder, appends each row in the given order, and calls Finish once
// after the last row.
parser::Table makeTable(std::vector<parser::Column> columns,
                        const std::vector<std::vector<Cell>>& rows) {
  parser::TableBuilder b(std::move(columns));
  for (const auto& r : rows) b.AppendRow(r);
  return b.Finish();
}

// region, month, sales, price, id, a.b
parser::Table sales() {
  // Four rows in which North appears twice, so grouping by region gives three groups: North
  // 10+40=50, South 20 and East 30. The column a.b carries a dot in its name so that plain and
  // escaped field names can both be tested.
  return makeTable({{"region", Type::kString},
                    {"month", Type::kDate},
                    {"sales", Type::kNumber},
                    {"price", Type::kNumber},
                    {"id", Type::kNumber},
                    {"a.b", Type::kNumber}},
                   {
                       {T("North"), T("2024-01-05"), N(10), N(1.5), N(1), N(3)},
                       {T("South"), T("2024-02-10"), N(20), N(2.5), N(2), N(-1)},
                       {T("East"), T("2024-01-20"), N(30), N(3.5), N(3), N(2)},
                       {T("North"), T("2024-03-01"), N(40), N(4.5), N(4), N(0)},
                   });
}

// Eight regions, one row each.
parser::Table eightRegions() {
  // Eight distinct regions with sales 1 to 8, so any limit below 8 on a grouping by region drops
  // groups. With a limit of 5, three groups are dropped.
  std::vector<std::vector<Cell>> rows;
  static const char* kNames[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
  // Row i is named kNames[i] and has sales i+1, so every value is positive and no pie rule about
  // signs or zero sums fires.
  for (int i = 0; i < 8; ++i) rows.push_back({T(kNames[i]), N(i + 1)});
  return makeTable({{"region", Type::kString}, {"sales", Type::kNumber}}, rows);
}

// Unmarshals the JSON into a Plan. A parse failure is recorded as a non-fatal test failure
// carrying the JSON and the error message, and the Plan is returned either way so the caller's
// expectations still run.
Plan chart(std::string_view json) {
  Plan p;
  auto ok = jsonx::Unmarshal(json, p);
  EXPECT_TRUE(ok) << json << ": " << ok.error().Message();
  return p;
}

// Holds one verdict. Both members empty means the plan passed; a non-empty plainError means the
// error held no violation list.
struct Outcome {
  std::vector<Violation> violations;
  std::string plainError;  // set when the error holds no violation list
};

// A null roles pointer leaves the validator to derive roles from a profile of the table, as the
// end of AggregateSemanticsFollowTheRoles expects. Success returns an empty Outcome. An error that
// AsValidationErrors recognises yields its violations, and any other error yields only its
// message.
Outcome validate(const parser::Table& t, const Plan& p, const semantics::Roles* roles = nullptr) {
  auto r = ValidateWithRoles(t, p, roles, nullptr);
  if (r) return {};
  if (auto v = AsValidationErrors(r.error())) return {v->Violations, ""};
  return {{}, r.error().Message()};
}

// Every caller expects the chart to be judged rule by rule, so a plain error counts as a test
// failure, with the offending JSON streamed for identification.
std::vector<Violation> violations(const parser::Table& t, std::string_view json,
                                  const semantics::Roles* roles = nullptr) {
  Outcome o = validate(t, chart(json), roles);
  EXPECT_EQ(o.plainError, "") << json;
  return o.violations;
}

using V = std::vector<Violation>;

// Groups by region and sums sales, so the result columns are region and sum_sales, in that order,
// as the field-not-found messages list them.
constexpr std::string_view kRegionSales =
    R"("transform":{"groupBy":["region"],"aggs":[{"op":"sum","column":"sales"}]})";

// Splices the fragments in raw, so encoding must be a JSON object and transform a complete
// "transform": member. With the default, the output is
// {"spec":{"mark":"bar","encoding":E},"transform":{"groupBy":["region"],...}}.
std::string barOf(std::string_view encoding, std::string_view transform = kRegionSales) {
  return R"({"spec":{"mark":"bar","encoding":)" + std::string(encoding) + "}," +
         std::string(transform) + "}";
}

// Each case stays within the allowed marks, channels and options. Its fields exist either among
// the raw columns (under an empty transform) or among the transform's results: sum_sales,
// avg_price after a monthly period, bin_price and count after binning, or the escaped a\.b. Every
// case must pass with no violation, including ".1%%", because doubled percent signs are not
// flagged here or in TheSubsetOfTheSpec.
TEST(ChartTest, PassesChartsInsideTheSubset) {
  const std::string_view cases[] = {
      R"({"spec":{"mark":"bar","title":"Sales","encoding":{"x":{"field":"region","type":"nominal","sort":"-y"},"y":{"field":"sum_sales","type":"quantitative"},"tooltip":[{"field":"region"},{"field":"sum_sales","format":",.0f"}]}},"transform":{"groupBy":["region"],"aggs":[{"op":"sum","column":"sales"}],"sort":[{"field":"sum_sales","desc":true}]}})",
      R"({"spec":{"mark":{"type":"line","point":true},"encoding":{"x":{"field":"month","type":"ordinal"},"y":{"field":"avg_price","type":"quantitative"}}},"transform":{"period":{"column":"month","grain":"month"},"groupBy":["month"],"aggs":[{"op":"avg","column":"price"}]}})",
      R"({"spec":{"mark":"point","encoding":{"x":{"field":"price","type":"quantitative","scale":{"zero":false}},"y":{"field":"sales","type":"quantitative"},"color":{"field":"region","type":"nominal"}}},"transform":{}})",
      R"({"spec":{"mark":"area","encoding":{"x":{"field":"month","type":"temporal","timeUnit":"yearmonth"},"y":{"field":"sales","type":"quantitative","stack":true}}},"transform":{}})",
      R"({"spec":{"mark":{"type":"arc","innerRadius":40},"encoding":{"theta":{"field":"sum_sales","type":"quantitative","stack":true},"color":{"field":"region","type":"nominal"}}},"transform":{"groupBy":["region"],"aggs":[{"op":"sum","column":"sales"}],"limit":2,"other":true}})",
      R"({"spec":{"mark":"bar","encoding":{"x":{"field":"bin_price","type":"ordinal"},"y":{"field":"count","type":"quantitative","scale":{"domain":[0,10]}}}},"transform":{"bin":{"column":"price","steps":3},"groupBy":["bin_price"],"aggs":[{"op":"count"}]}})",
      R"({"spec":{"mark":"point","encoding":{"x":{"field":"a\\.b","type":"quantitative"},"y":{"field":"a.b","type":"quantitative"}}},"transform":{}})",
      R"({"spec":{"mark":"bar","encoding":{"x":{"field":"region","type":"nominal"},"y":{"field":"sum_sales","type":"quantitative","axis":{"format":".1%%"}},"tooltip":null}},"transform":{"groupBy":["region"],"aggs":[{"op":"sum","column":"sales"}]}})",
  };
  for (std::string_view c : cases) EXPECT_EQ(violations(sales(), c), V{}) << c;
}

// The schema's verdict is the chart's only violation, with an empty path.
TEST(ChartTest, SchemaFailureIsTheOnlyViolation) {
  // Holds a spec fragment and the exact schema message expected for it.
  struct Case {
    std::string_view spec;
    std::string_view msg;
  };
  // Each spec breaks the schema in one way: an unknown mark, an unknown channel type, a misspelt
  // member name (answered with a suggestion), or a null title. The first spec also carries a data
  // section and an unknown field, yet neither is reported, so the rule checks do not run once the
  // schema has failed.
  const Case cases[] = {
      {R"({"mark":"bogus","data":{"url":"x.csv"},"encoding":{"x":{"field":"nope"}}})",
       R"(mark: "bogus" is not one of "boxplot", "errorbar", "errorband", "arc", "area", "bar", "image", "line", "point", "rect", "rule", "text", "tick", "trail", "circle", "square", "geoshape", nor a value of type object)"},
      {R"({"mark":"bar","encoding":{"x":{"field":"region","type":"categorical"}}})",
       R"(encoding.x.type: "categorical" is not one of "quantitative", "ordinal", "temporal", "nominal")"},
      {R"({"mark":"bar","encodings":{"x":{"field":"region","type":"nominal"}}})",
       R"(spec: member "encodings" is not allowed (did you mean "encoding"?))"},
      {R"({"mark":"bar","encoding":{"x":{"field":"region","type":"nominal","sortt":"-y"}}})",
       R"(encoding.x: member "sortt" is not allowed (did you mean "sort"?))"},
      {R"({"mark":"bar","title":null,"encoding":{"x":{"field":"region"}}})",
       R"(title: expected string, array or object, got null)"},
  };
  for (const Case& c : cases) {
    // The transform lists region twice, which alone gives a result-name-conflict (see
    // ResultNameConflictsStopTheTransformRun). Its absence from the expectation shows the
    // transform checks are skipped after a schema failure as well.
    const std::string json = R"({"spec":)" + std::string(c.spec) + "," +
                             R"("transform":{"groupBy":["region","region"]}})";
    // A schema violation has rule "schema", an empty path, and the schema's own message as its
    // text.
    EXPECT_EQ(violations(sales(), json), (V{{"schema", "", std::string(c.msg)}})) << c.spec;
  }
}

// Only no-data is expected. Once the data is replaced, the spec satisfies the schema, and its one
// channel names region, a raw column under the empty transform.
TEST(ChartTest, DataIsInjectedForTheSchemaAndThenRefused) {
  // "data" is required by the single-view schema and replaced before the
  // schema judges the spec, whatever the spec carried.
  EXPECT_EQ(
      violations(
          sales(),
          R"({"spec":{"mark":"bar","data":{"url":"http://x"},"encoding":{"x":{"field":"region","type":"nominal"}}},"transform":{}})"),
      (V{{"no-data", "data",
          "\"data\" section is forbidden — the dataset is injected by orvinta"}}));
}

// Three ways the result columns clash: a groupBy column listed twice, two identical aggregates
// both named sum_sales, and a count aggregate beside a groupBy column named count. Each case
// yields only the conflict. The x field nope goes unreported, and so does groupBy naming count
// (not a table column), so neither field checks nor the transform run follow a conflict.
TEST(ChartTest, ResultNameConflictsStopTheTransformRun) {
  const auto cases = std::vector<std::pair<std::string, V>>{
      {barOf(R"({"x":{"field":"nope","type":"nominal"}})",
             R"("transform":{"groupBy":["region","region"]})"),
       {{"result-name-conflict", "transform",
         "groupBy lists column \"region\" twice (also a groupBy column) — duplicate result "
         "columns silently overwrite values at render time"}}},
      {barOf(
           R"({"x":{"field":"sum_sales","type":"quantitative"}})",
           R"("transform":{"groupBy":["region"],"aggs":[{"op":"sum","column":"sales"},{"op":"sum","column":"sales"}]})"),
       {{"result-name-conflict", "transform",
         "aggregate result column \"sum_sales\" conflicts with another aggregate of the same name "
         "— duplicate result columns silently overwrite values at render time"}}},
      {barOf(R"({"x":{"field":"count","type":"nominal"}})",
             R"("transform":{"groupBy":["count"],"aggs":[{"op":"count"}]})"),
       {{"result-name-conflict", "transform",
         "aggregate result column \"count\" conflicts with a groupBy column of the same name — "
         "duplicate result columns silently overwrite values at render time"}}},
  };
  for (const auto& [json, want] : cases) EXPECT_EQ(violations(sales(), json), want) << json;
}

// The unknown groupBy column makes the transform run fail, and the only violation is the run's
// own, prefixed "transform: ". The x field nope is then not reported as field-not-found, because
// no result columns exist to check it against.
TEST(ChartTest, AFailedTransformRunLeavesEveryFieldFound) {
  EXPECT_EQ(
      violations(sales(), barOf(R"({"x":{"field":"nope","type":"quantitative"}})",
                                R"("transform":{"groupBy":["missing"],"aggs":[{"op":"count"}]})")),
      (V{{"transform", "transform", "transform: unknown groupBy column \"missing\""}}));
}

TEST(ChartTest, AggregateSemanticsFollowTheRoles) {
  struct Case {
    std::string agg;  // one aggregate as JSON
    std::string msg;  // empty: passes
  };
  // Maps column names to role strings. The column unroled is absent from the map, and the case
  // that sums it expects no violation.
  const semantics::Roles roles = {
      {"id", "identifier"},
      {"when", "time"},
      {"cat", "categorical"},
      {"unk", "unknown"},
      {"snap", "measure_snapshot"},
      {"unl", "measure_unlabeled"},
      {"pct", "measure_nonadditive_pct"},
      {"add", "measure_additive"},
  };
  // Sums are checked against identifier, non-measure (categorical, time, unknown), snapshot,
  // unlabeled and percent roles, and min/max is checked against an identifier. ratio_of_sums is
  // judged on its numerator (column) and its denominator (den) separately, and it needs den. The
  // passing cases show that avg is allowed over snapshot, unlabeled and percent measures, as are
  // min over a categorical column and count_valid over an identifier.
  const std::vector<Case> cases = {
      {R"({"op":"sum","column":"id"})",
       "sum over identifier \"id\" is meaningless — use count or count_valid, or drop the "
       "aggregate (identifier columns identify rows, they are not measures)"},
      {R"({"op":"avg","column":"cat"})",
       "avg over non-measure column \"cat\" (role categorical) is meaningless — aggregate numeric "
       "measures or use count"},
      {R"({"op":"sum","column":"when"})",
       "sum over non-measure column \"when\" (role time) is meaningless — aggregate numeric "
       "measures or use count"},
      {R"({"op":"sum","column":"snap"})",
       "sum over snapshot-like \"snap\" is not additive (balance/stock columns double-count "
       "across rows and time) — use min/max/avg or restructure the data"},
      {R"({"op":"sum","column":"unl"})",
       "sum over \"unl\" is not known to be additive (no additive name-hint) — use "
       "avg/min/max/count, or declare the column role in the data metadata file (--meta), or "
       "aggregate a ratio of sums (numerator/denominator) instead"},
      {R"({"op":"sum","column":"pct"})",
       "sum over percent-like \"pct\" is meaningless — per-group shares must be a ratio of sums "
       "(aggregate the numerator and denominator separately), not a sum of percentages"},
      {R"({"op":"max","column":"id"})",
       "min/max over identifier \"id\" is meaningless — identifiers identify rows, they do not "
       "order them usefully"},
      {R"({"op":"ratio_of_sums","column":"add"})",
       "ratio_of_sums requires \"den\" — the denominator column"},
      {R"({"op":"ratio_of_sums","column":"id","den":"add"})",
       "ratio_of_sums numerator over identifier \"id\" is meaningless — identifiers are not "
       "measures"},
      {R"({"op":"ratio_of_sums","column":"add","den":"snap"})",
       "ratio_of_sums denominator over snapshot-like \"snap\" sums balances across rows — "
       "restructure or aggregate the snapshot differently"},
      {R"({"op":"ratio_of_sums","column":"pct","den":"add"})",
       "ratio_of_sums numerator over percent-like \"pct\" is meaningless — the pooled rate is "
       "Σ(numerator counts)/Σ(denominator counts), never a combination of percentages"},
      {R"({"op":"ratio_of_sums","column":"unl","den":"unk"})",
       "ratio_of_sums denominator over non-measure column \"unk\" (role unknown) is meaningless "
       "— aggregate numeric measures"},
      {R"({"op":"avg","column":"snap"})", ""},
      {R"({"op":"avg","column":"unl"})", ""},
      {R"({"op":"avg","column":"pct"})", ""},
      {R"({"op":"sum","column":"add"})", ""},
      {R"({"op":"min","column":"cat"})", ""},
      {R"({"op":"count_valid","column":"id"})", ""},
      {R"({"op":"ratio_of_sums","column":"unl","den":"add"})", ""},
      {R"({"op":"sum","column":"unroled"})", ""},
  };
  // One row with every role-bearing column numeric, so each verdict comes from the role and not
  // from the column type; g is the only string column and serves as the grouping key.
  const parser::Table t =
      makeTable({{"g", Type::kString},
                 {"id", Type::kNumber},
                 {"when", Type::kNumber},
                 {"cat", Type::kNumber},
                 {"unk", Type::kNumber},
                 {"snap", Type::kNumber},
                 {"unl", Type::kNumber},
                 {"pct", Type::kNumber},
                 {"add", Type::kNumber},
                 {"unroled", Type::kNumber}},
                {{T("x"), N(1), N(1), N(1), N(1), N(1), N(1), N(1), N(1), N(1)}});
  for (const Case& c : cases) {
    // Each case becomes the single aggregate of a transform grouped by g, so any semantic
    // violation sits at transform.aggs[0].
    const std::string json = barOf(R"({"x":{"field":"g","type":"nominal"}})",
                                   R"("transform":{"groupBy":["g"],"aggs":[)" + c.agg + "]}");
    V want;
    // A ratio_of_sums without den also fails the transform run itself, which adds a "transform"
    // violation carrying the same message prefixed "transform: ", ahead of the semantic one. The
    // case is recognised by substring: "ratio" present and "den" absent. Only the ratio_of_sums
    // over add qualifies, and it expects two violations.
    if (c.agg.find("\"den\"") == std::string::npos && c.agg.find("ratio") != std::string::npos) {
      // The run refuses a ratio without a denominator itself.
      want.push_back({"transform", "transform", "transform: " + c.msg});
    }
    // An empty msg marks a passing case, so only the run's violation, if any, is expected.
    if (!c.msg.empty()) want.push_back({"aggregate-semantics", "transform.aggs[0]", c.msg});
    EXPECT_EQ(violations(t, json, &roles), want) << c.agg;
  }
  // An empty map is given roles: nothing is derived, nothing refused.
  const semantics::Roles none;
  // Summing the identifier-like id passes here because the empty map gives it no role.
  EXPECT_EQ(
      violations(t,
                 barOf(R"({"x":{"field":"g","type":"nominal"}})",
                       R"("transform":{"groupBy":["g"],"aggs":[{"op":"sum","column":"id"}]})"),
                 &none),
      V{});
  // Without roles they come from a profile of the table: "id" is an identifier.
  EXPECT_EQ(
      violations(t, barOf(R"({"x":{"field":"g","type":"nominal"}})",
                          R"("transform":{"groupBy":["g"],"aggs":[{"op":"sum","column":"id"}]})")),
      (V{{"aggregate-semantics", "transform.aggs[0]",
          "sum over identifier \"id\" is meaningless — use count or count_valid, or drop the "
          "aggregate (identifier columns identify rows, they are not measures)"}}));
}

// Covers the limit and other settings. Each case prefixes a full reason to its message.
TEST(ChartTest, TopNContract) {
  const std::string x = R"({"x":{"field":"region","type":"nominal"}})";
  // Four cases. The first uses other without a limit. In the second, a limit of -1 is refused, and
  // other is then reported as if no limit were given. In the third, other is refused with two
  // groupBy columns, by the transform run first and then by topn-contract. In the fourth, it is
  // refused over the number column price, which cannot hold the residual label.
  const auto cases = std::vector<std::pair<std::string, V>>{
      {barOf(x, R"("transform":{"groupBy":["region"],"aggs":[{"op":"count"}],"other":true})"),
       {{"topn-contract", "transform.other",
         "\"other\" requires a \"limit\" — the residual group merges what limit drops"}}},
      {barOf(
           x,
           R"("transform":{"groupBy":["region"],"aggs":[{"op":"count"}],"limit":-1,"other":true})"),
       {{"topn-contract", "transform.limit", "\"limit\" must be a positive integer, got -1"},
        {"topn-contract", "transform.other",
         "\"other\" requires a \"limit\" — the residual group merges what limit drops"}}},
      {barOf(
           x,
           R"("transform":{"groupBy":["region","month"],"aggs":[{"op":"count"}],"limit":2,"other":true})"),
       {{"transform", "transform",
         "transform: \"other\" residual group requires exactly one groupBy column (got 2) — "
         "merge the extra dimensions first"},
        {"topn-contract", "transform.other",
         "\"other\" requires exactly one groupBy column (got 2) — a residual group cannot "
         "represent a multi-dimensional tuple"}}},
      {barOf(R"({"x":{"field":"price","type":"quantitative"}})",
             R"("transform":{"groupBy":["price"],"aggs":[{"op":"count"}],"limit":2,"other":true})"),
       {{"transform", "transform",
         "transform: \"other\" residual group needs a string groupBy column, \"price\" is number "
         "— aggregate numeric/date/boolean dimensions differently"},
        {"topn-contract", "transform.other",
         "\"other\" needs a string groupBy column, \"price\" is number — the residual label "
         "cannot be placed in it"}}},
  };
  for (const auto& [json, want] : cases) EXPECT_EQ(violations(sales(), json), want) << json;

  // A pie cut by its limit must show the residual group; one that was not
  // cut is whole.
  const std::string pie =
      R"({"spec":{"mark":"arc","encoding":{"theta":{"field":"sum_sales","type":"quantitative"},"color":{"field":"region","type":"nominal"}}},"transform":{"groupBy":["region"],"aggs":[{"op":"sum","column":"sales"}],"limit":5}})";
  EXPECT_EQ(violations(sales(), pie), V{});
  EXPECT_EQ(violations(eightRegions(), pie),
            (V{{"topn-contract", "transform.limit",
                "a truncated pie must not present itself as the whole — add \"other\": true so "
                "the residual group keeps the original denominator (shares then stay true to the "
                "source totals)"}}));
}

// Each bad setting is reported twice: once by the transform run at path transform, with the
// "transform: " prefix, and once by the plan checks at the setting's own path.
TEST(ChartTest, PeriodAndBinSettings) {
  const std::string x = R"({"x":{"field":"region","type":"nominal"}})";
  // The cases are a grain other than month or quarter, a period over the string column region, and
  // a period over when, which is no column of sales(). That last case adds a third violation
  // because the produced column is not referenced in groupBy. The last case bins price while
  // grouping by region, so bin_price is not a result column: the run refuses sorting by it, the
  // unused bin is flagged, and sort[1] is flagged for ordering by the bin column, while sort[0] by
  // count passes.
  const auto cases = std::vector<std::pair<std::string, V>>{
      {barOf(
           x,
           R"("transform":{"period":{"column":"month","grain":"week"},"groupBy":["month"],"aggs":[{"op":"count"}]})"),
       {{"transform", "transform", "transform: period grain \"week\" must be month or quarter"},
        {"transform", "transform.period.grain", "period grain \"week\" must be month or quarter"}}},
      {barOf(
           x,
           R"("transform":{"period":{"column":"region","grain":"month"},"groupBy":["region"],"aggs":[{"op":"count"}]})"),
       {{"transform", "transform",
         "transform: period column \"region\" must be a date column, got string"},
        {"transform", "transform.period.column",
         "period column \"region\" must be a date column, got string"}}},
      {barOf(
           x,
           R"("transform":{"period":{"column":"when","grain":"month"},"groupBy":["region"],"aggs":[{"op":"count"}]})"),
       {{"transform", "transform", "transform: unknown period column \"when\""},
        {"transform", "transform.period.column",
         "period column \"when\" must be a column of the dataset"},
        {"transform", "transform.period",
         "period grouping produces column \"when\" — reference it in groupBy to build the time "
         "series"}}},
      {barOf(
           x,
           R"("transform":{"bin":{"column":"price"},"groupBy":["region"],"aggs":[{"op":"count"}],"sort":[{"field":"count"},{"field":"bin_price"}]})"),
       {{"transform", "transform", "transform: sort field \"bin_price\" is not a result column"},
        {"transform", "transform.bin",
         "binning produces column \"bin_price\" — reference it in groupBy to build the "
         "histogram"},
        {"transform", "transform.sort[1]",
         "bin order is deterministic (left edge) — sort by an aggregate instead of the bin "
         "column"}}},
  };
  for (const auto& [json, want] : cases) EXPECT_EQ(violations(sales(), json), want) << json;
}

// Each case pins a rule of the allowed subset to its rule name and path.
TEST(ChartTest, TheSubsetOfTheSpec) {
  // A layer spec without a top-level mark yields the mark name "", which fails the whitelist
  // alongside single-view. rect and boxplot pass the schema but fall outside the five marks. A
  // spec-level transform, an object title and params each get their own rule. The %-format case
  // flags the single "%" and the triple "%%%" but not the tooltip's "%%". An absent or empty
  // encoding, or one holding only a constant value, fails encoding-required.
  const auto cases = std::vector<std::pair<std::string, V>>{
      // A multi-view spec without a mark passes the schema and fails both rules.
      {R"({"spec":{"layer":[{"mark":"bar"}],"encoding":{"x":{"field":"region","type":"nominal"}}},"transform":{}})",
       {{"mark-whitelist", "mark",
         "mark \"\" is not allowed; use one of bar, point, line, area, arc"},
        {"single-view", "layer",
         "\"layer\" creates a multi-view spec; only a single view is allowed"}}},
      {R"({"spec":{"mark":"rect","encoding":{"x":{"field":"region","type":"nominal"}}},"transform":{}})",
       {{"mark-whitelist", "mark",
         "mark \"rect\" is not allowed; use one of bar, point, line, area, arc"}}},
      {R"({"spec":{"mark":{"type":"boxplot"},"encoding":{"x":{"field":"region","type":"nominal"},"y":{"field":"sales","type":"quantitative"}}},"transform":{}})",
       {{"mark-whitelist", "mark",
         "mark \"boxplot\" is not allowed; use one of bar, point, line, area, arc"}}},
      {R"({"spec":{"mark":"bar","title":{"text":"T"},"transform":[{"filter":"datum.sales > 1"}],"params":[{"name":"p","select":"interval"}],"encoding":{"x":{"field":"region","type":"nominal"}}},"transform":{}})",
       {{"no-spec-transform", "transform",
         "spec-level \"transform\" is forbidden — aggregation belongs to the transform block"},
        {"title-plain", "title", "\"title\" must be a plain string"},
        {"unsupported-form", "params",
         "\"params\" are not part of the subset — the report is static and carries no "
         "interactive parameters; remove the section"}}},
      // An expression anywhere; a member that merely contains the letters is none.
      {R"({"spec":{"mark":"bar","encoding":{"x":{"field":"region","type":"nominal","axis":{"labelAngle":{"expr":"-45"},"labelExpr":"datum.label"}}}},"transform":{}})",
       {{"unsupported-form", "encoding.x.axis.labelAngle.expr",
         "\"expr\" is an expression form — the subset has no expressions (a static-report "
         "contract, not a JS-injection defense); use a literal value instead"}}},
      {R"({"spec":{"mark":"bar","encoding":{"x":{"field":"region","type":"nominal","axis":{"format":"%"}},"y":{"field":"sales","type":"quantitative","axis":{"format":"%%%"}},"tooltip":[{"field":"sales","format":"%%"}]}},"transform":{}})",
       {{"semantic-chart", "encoding.x.axis.format",
         "format contains \"%\" — the engine multiplies the value by 100, turning 50 into "
         "\"5000%\"; use a plain format and name the unit in \"title\""},
        {"semantic-chart", "encoding.y.axis.format",
         "format contains \"%\" — the engine multiplies the value by 100, turning 50 into "
         "\"5000%\"; use a plain format and name the unit in \"title\""}}},
      {R"({"spec":{"mark":"bar"},"transform":{}})",
       {{"encoding-required", "encoding",
         "spec must have an \"encoding\" with at least one channel"}}},
      {R"({"spec":{"mark":"bar","encoding":{}},"transform":{}})",
       {{"encoding-required", "encoding",
         "spec must have an \"encoding\" with at least one channel"}}},
      {R"({"spec":{"mark":"bar","encoding":{"color":{"value":"red"}}},"transform":{}})",
       {{"encoding-required", "encoding", "no channel references a data field"}}},
  };
  for (const auto& [json, want] : cases) EXPECT_EQ(violations(sales(), json), want) << json;
}

// Expression texts the chart library compiles: label expressions of axes,
// legends and headers, and with "customFormatTypes" the format types it
// calls. One that does not compile is refused at its path; members the
// library does not read (usermeta) are not judged.
TEST(ChartTest, ExpressionsThatDoNotCompile) {
  // A fixed y channel over sum_sales, shared by every case so that only the labelExpr, formatType
  // or config member varies.
  const std::string y = R"("y":{"field":"sum_sales","type":"quantitative"})";
  // Builds a bar plan whose x axis over region carries the given axis members.
  auto axis = [&](std::string_view members) {
    return barOf(R"({"x":{"field":"region","type":"nominal","axis":)" + std::string(members) +
                 "}," + y + "}");
  };
  // Inserts the given members, such as encoding, config or usermeta, straight into the spec after
  // the mark, under the default transform.
  auto spec = [](std::string_view members) {
    return R"({"spec":{"mark":"bar",)" + std::string(members) + "}," + std::string(kRegionSales) +
           "}";
  };
  const std::string x = R"("x":{"field":"region","type":"nominal"})";
  // The ending shared by messages for label expressions that fail to compile as written.
  const std::string fix =
      " — the library would draw no chart; fix the expression (datum.label is the label's text, "
      "datum.value its value) or remove \"labelExpr\"";
  // The ending shared by messages for expressions that fail only after a header or format type has
  // replaced datum.label and datum.value.
  const std::string wholeNames =
      " — write datum.label and datum.value only as whole names outside strings, or remove "
      "\"labelExpr\"";
  // Character positions count from 1. In "datum.label + ' k" the unclosed quote is the 15th
  // character. "upper(datum.label" has 17 characters, so the early end is reported at 18.
  // "datum.label +" has 13 characters, so its early end is reported at 14. usermeta is not read by
  // the library and passes. A header expression may use parent.region, but "'x' + datum.labels"
  // fails on the trailing s left after substitution. With customFormatTypes on, an unknown format
  // type is refused, and "upper" turns datum.labels into a failing expression.
  const auto cases = std::vector<std::pair<std::string, V>>{
      {axis(R"({"labelExpr":"datum.label + ' k"})"),
       {{"unsupported-form", "encoding.x.axis.labelExpr",
         "\"labelExpr\" is not an expression the chart library can compile (at character 15: "
         "the string is not closed)" +
             fix}}},
      {axis(R"({"labelExpr":"datum.label + ' k'"})"), {}},
      // In byte order with the other expression forms.
      {axis(R"j({"labelExpr":"foo(datum.label)","labelAngle":{"expr":"-45"}})j"),
       {{"unsupported-form", "encoding.x.axis.labelAngle.expr",
         "\"expr\" is an expression form — the subset has no expressions (a static-report "
         "contract, not a JS-injection defense); use a literal value instead"},
        {"unsupported-form", "encoding.x.axis.labelExpr",
         "\"labelExpr\" is not an expression the chart library can compile (at character 1: "
         "unknown function \"foo\")" +
             fix}}},
      {spec(
           R"("encoding":{)" + x + "," + y +
           R"(,"color":{"field":"region","type":"nominal","legend":{"labelExpr":"upper(datum.label"}}})"),
       {{"unsupported-form", "encoding.color.legend.labelExpr",
         "\"labelExpr\" is not an expression the chart library can compile (at character 18: "
         "the expression ends too early)" +
             fix}}},
      {spec(R"("config":{"axisX":{"labelExpr":"datum.label +"}},"encoding":{)" + x + "," + y + "}"),
       {{"unsupported-form", "config.axisX.labelExpr",
         "\"labelExpr\" is not an expression the chart library can compile (at character 14: "
         "the expression ends too early)" +
             fix}}},
      {spec(R"("usermeta":{"labelExpr":"datum.label +"},"encoding":{)" + x + "," + y + "}"), {}},
      // A header writes its own value in place of datum.label and datum.value,
      // and its group is parent.
      {spec(
           R"("encoding":{)" + x + "," + y +
           R"(,"column":{"field":"region","type":"nominal","header":{"labelExpr":"datum.label + parent.region"}}})"),
       {}},
      {spec(
           R"("encoding":{)" + x + "," + y +
           R"(,"column":{"field":"region","type":"nominal","header":{"labelExpr":"'x' + datum.labels"}}})"),
       {{"unsupported-form", "encoding.column.header.labelExpr",
         "\"labelExpr\" is not an expression the chart library can compile once the header puts "
         "its value in place of datum.label and datum.value (at character 18: unexpected name "
         "\"s\" after the expression)" +
             wholeNames}}},
      {spec(R"("config":{"header":{"labelExpr":"\"datum.value\""}},"encoding":{)" + x + "," + y +
            R"(,"row":{"field":"region","type":"nominal"}})"),
       {{"unsupported-form", "config.header.labelExpr",
         "\"labelExpr\" is not an expression the chart library can compile once the header puts "
         "its value in place of datum.label and datum.value (at character 2: unexpected name "
         "\"region\" after the expression)" +
             wholeNames}}},
      // Format types are functions only with "customFormatTypes".
      {axis(R"({"formatType":"foo"})"), {}},
      {spec(
           R"("config":{"customFormatTypes":true},"encoding":{"x":{"field":"region","type":"nominal","axis":{"formatType":"foo"}},)" +
           y + "}"),
       {{"unsupported-form", "encoding.x.axis.formatType",
         "\"formatType\" \"foo\" is not a function of the chart library (unknown function "
         "\"foo\") — with \"customFormatTypes\" on, the library calls the format type by name; "
         "use \"number\" or \"time\", or remove \"formatType\""}}},
      {spec(
           R"("config":{"customFormatTypes":true,"numberFormatType":"number"},"encoding":{"x":{"field":"region","type":"nominal","axis":{"formatType":"upper","labelExpr":"datum.labels"}},)" +
           y + "}"),
       {{"unsupported-form", "encoding.x.axis.labelExpr",
         "\"labelExpr\" is not an expression the chart library can compile once the format type "
         "puts its call in place of datum.label (at character 12: unexpected name \"s\" after "
         "the expression)" +
             wholeNames}}},
  };
  for (const auto& [json, want] : cases) EXPECT_EQ(violations(sales(), json), want) << json;
}

TEST(ChartTest, Channels) {
  // The post-transform columns of kRegionSales as the messages print them: space-separated, in
  // brackets, group column first.
  const std::string cols = "[region sum_sales]";
  // Returns a JSON array of n identical region entries. For example, tooltips(2) gives
  // [{"field":"region"},{"field":"region"}].
  auto tooltips = [](int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += std::string(i ? "," : "") + R"({"field":"region"})";
    return out + "]";
  };
  // Unknown fields are reported per channel in byte order of the channel names (color, x, y), even
  // though the JSON lists y first. A channel may not aggregate or bin, and its sort field is
  // checked against the result columns. An empty field name is just an unknown field. Tooltip
  // arrays must hold between 1 and 6 entries, and each entry is checked at its own index; bin
  // counts as binning even when it is false.
  const auto cases = std::vector<std::pair<std::string, V>>{
      // In byte order of the channel names.
      {barOf(R"({"y":{"field":"nope_y"},"x":{"field":"nope_x"},"color":{"field":"nope_c"}})"),
       {{"field-not-found", "encoding.color.field",
         "field \"nope_c\" not found in post-transform columns " + cols},
        {"field-not-found", "encoding.x.field",
         "field \"nope_x\" not found in post-transform columns " + cols},
        {"field-not-found", "encoding.y.field",
         "field \"nope_y\" not found in post-transform columns " + cols}}},
      {barOf(
           R"({"x":{"field":"region","type":"nominal","aggregate":"sum","bin":true,"sort":{"field":"nope","op":"sum"}}})"),
       {{"no-channel-aggregate", "encoding.x.aggregate",
         "channel aggregation sum is forbidden — aggregate in the transform block instead"},
        {"no-channel-aggregate", "encoding.x.bin",
         "binning is forbidden — aggregate in the transform block instead"},
        {"field-not-found", "encoding.x.sort.field",
         "sort field \"nope\" not found in post-transform columns " + cols}}},
      {barOf(
           R"({"x":{"field":"region","type":"nominal"},"color":{"condition":{"test":"true","value":"red"},"value":"blue"}})"),
       {{"unsupported-form", "encoding.color.condition",
         "\"condition\" in channels is not supported — express the split via the transform "
         "(groupBy) instead"}}},
      {barOf(R"({"x":{"field":"","type":"nominal"}})"),
       {{"field-not-found", "encoding.x.field",
         "field \"\" not found in post-transform columns " + cols}}},
      {barOf(R"({"x":{"field":"region","type":"nominal"},"tooltip":)" + tooltips(7) + "}"),
       {{"unsupported-form", "encoding.tooltip",
         "tooltip array has 7 entries, max 6 — the tooltip must stay readable"}}},
      {barOf(R"({"x":{"field":"region","type":"nominal"},"tooltip":[]})"),
       {{"unsupported-form", "encoding.tooltip",
         "tooltip array must contain at least one field definition — remove the channel to get "
         "the safe default tooltip"}}},
      {barOf(
           R"({"tooltip":[{"field":"region","aggregate":"count","bin":false},{"field":""},{"field":"nope"}]})"),
       {{"no-channel-aggregate", "encoding.tooltip[0].aggregate",
         "tooltip entry 0 aggregation count is forbidden — aggregate in the transform block "
         "instead"},
        {"no-channel-aggregate", "encoding.tooltip[0].bin",
         "tooltip entry 0 binning is forbidden — bin in the transform block instead"},
        {"unsupported-form", "encoding.tooltip[1].field", "tooltip entry 1 must carry a \"field\""},
        {"field-not-found", "encoding.tooltip[2].field",
         "tooltip entry 2 field \"nope\" not found in post-transform columns " + cols}}},
      // A null tooltip switches the default off and references nothing.
      {barOf(R"({"tooltip":null})"),
       {{"encoding-required", "encoding", "no channel references a data field"}}},
  };
  for (const auto& [json, want] : cases) EXPECT_EQ(violations(sales(), json), want) << json;
}

TEST(ChartTest, EscapedFieldNames) {
  // A column whose name holds a dot is found by its plain and its escaped name.
  const std::string spec =
      R"({"spec":{"mark":"point","encoding":{"x":{"field":"a\\.b","type":"quantitative"},"y":{"field":"a.b","type":"quantitative"},"color":{"field":"a\\.c"}}},"transform":{}})";
  // The JSON text a\\.b decodes to the escaped name a\.b, which resolves to column a.b, and the
  // plain a.b resolves as well. Only a\.c stays unknown, and with an empty transform the listed
  // columns are those of the raw table.
  EXPECT_EQ(violations(sales(), spec),
            (V{{"field-not-found", "encoding.color.field",
                "field \"a\\\\.c\" not found in post-transform columns [region month sales price "
                "id a.b]"}}));
  // The type matrix resolves the escaped name to the column.
  EXPECT_EQ(
      violations(
          sales(),
          R"({"spec":{"mark":"point","encoding":{"x":{"field":"a\\.b","type":"temporal"}}},"transform":{}})"),
      (V{{"semantic-chart", "encoding.x.type",
          "temporal channel maps column \"a.b\" of type number — a time axis needs date "
          "values (ISO YYYY-MM-DD or RFC3339)"}}));
}

TEST(ChartTest, ChannelTypesFitColumnTypes) {
  // Three mismatches are expected, in byte order of their paths (color, tooltip[0], x): a temporal
  // channel over a number, and a quantitative channel over a string, once in the tooltip and once
  // on x. The temporal y over the date column month fits and passes.
  EXPECT_EQ(
      violations(
          sales(),
          R"({"spec":{"mark":"point","encoding":{"x":{"field":"region","type":"quantitative"},"y":{"field":"month","type":"temporal"},"color":{"field":"sales","type":"temporal"},"tooltip":[{"field":"region","type":"quantitative"}]}},"transform":{}})"),
      (V{{"semantic-chart", "encoding.color.type",
          "temporal channel maps column \"sales\" of type number — a time axis needs date values "
          "(ISO YYYY-MM-DD or RFC3339)"},
         {"semantic-chart", "encoding.tooltip[0].type",
          "quantitative channel maps column \"region\" of type string — a numeric scale on "
          "non-number data renders nonsense; use nominal/ordinal or transform the data"},
         {"semantic-chart", "encoding.x.type",
          "quantitative channel maps column \"region\" of type string — a numeric scale on "
          "non-number data renders nonsense; use nominal/ordinal or transform the data"}}));
}

TEST(ChartTest, PieSlices) {
  // Builds a table with string keys a to d and numbers v, one row per value, in which nullopt
  // becomes a null cell. It takes at most four values because kNames has four entries.
  auto pieOver = [](std::vector<std::optional<double>> values) {
    std::vector<std::vector<Cell>> rows;
    static const char* kNames[] = {"a", "b", "c", "d"};
    for (size_t i = 0; i < values.size(); ++i) {
      rows.push_back({T(kNames[i]), values[i] ? N(*values[i]) : Cell::Null()});
    }
    return makeTable({{"k", Type::kString}, {"v", Type::kNumber}}, rows);
  };
  const std::string pie =
      R"({"spec":{"mark":"arc","encoding":{"theta":{"field":"v","type":"quantitative"},"color":{"field":"k","type":"nominal"}}},"transform":{}})";
  // Of 3, -1 and 2, only -1 is negative, so the message counts one negative value.
  EXPECT_EQ(violations(pieOver({3, -1, 2}), pie),
            (V{{"semantic-chart", "encoding.theta",
                "pie theta column \"v\" has 1 negative value(s) — shares of a whole cannot be "
                "negative; use a bar chart or split the measure"}}));
  // The numbers 0 and 0 sum to zero, and the null cell adds nothing, so the whole is empty.
  EXPECT_EQ(violations(pieOver({0, 0, std::nullopt}), pie),
            (V{{"semantic-chart", "encoding.theta",
                "pie theta column \"v\" sums to zero — a pie of an empty whole is an empty "
                "container presented as a result"}}));
  // A column with no numbers at all passes, unlike one whose numbers sum to zero.
  EXPECT_EQ(violations(pieOver({std::nullopt, std::nullopt}), pie), V{});
  EXPECT_EQ(violations(pieOver({1, 2}), pie), V{});
}

TEST(ChartTest, BarsStartAtZero) {
  // Builds a bar of sum_sales per region whose y scale is the given JSON object.
  auto barY = [](std::string_view scale) {
    return barOf(
        R"({"x":{"field":"region","type":"nominal"},"y":{"field":"sum_sales","type":"quantitative","scale":)" +
        std::string(scale) + "}}");
  };
  // A domain lying wholly above zero is flagged at its start, and one lying wholly below zero at
  // its end. 2500000 prints as 2.5e+06. Domains that include zero, have a single entry, or hold
  // strings pass. "zero": false is flagged on its own path.
  const auto cases = std::vector<std::pair<std::string, V>>{
      {barY(R"({"domain":[10,100]})"),
       {{"semantic-chart", "encoding.y.scale.domain",
         "bar scale domain starts at 10 above zero — truncated bars distort magnitude "
         "comparison; include zero or drop the domain"}}},
      {barY(R"({"domain":[-100,-10]})"),
       {{"semantic-chart", "encoding.y.scale.domain",
         "bar scale domain ends at -10 below zero — truncated bars distort magnitude "
         "comparison; include zero or drop the domain"}}},
      {barY(R"({"domain":[2500000,3e6]})"),
       {{"semantic-chart", "encoding.y.scale.domain",
         "bar scale domain starts at 2.5e+06 above zero — truncated bars distort magnitude "
         "comparison; include zero or drop the domain"}}},
      {barY(R"({"domain":[0,100]})"), {}},
      {barY(R"({"domain":[10]})"), {}},
      {barY(R"({"domain":["a","b"]})"), {}},
      {barY(R"({"zero":false})"),
       {{"semantic-chart", "encoding.y.scale.zero",
         "bar scale \"zero\": false cuts off the zero baseline — bars must start at zero for "
         "honest magnitude comparison; drop the flag"}}},
  };
  for (const auto& [json, want] : cases) EXPECT_EQ(violations(sales(), json), want) << json;
}

TEST(ChartTest, PlainErrorsWhenAChartCannotBeJudged) {
  // The plan parses normally; the NaN width is set afterwards on the parsed spec, because it
  // cannot be written in JSON text.
  Plan p = chart(barOf(R"({"x":{"field":"region","type":"nominal"}})"));
  (*p.Spec)["width"] = jsonx::Value::Number(std::numeric_limits<double>::quiet_NaN());
  // The spec cannot be serialised, so the validator returns a plain error with no violation list.
  // validate is called directly because violations() would treat that plain error as a test
  // failure.
  EXPECT_EQ(validate(sales(), p).plainError,
            "plan: spec is not JSON-serializable: json: unsupported value: NaN");
}

TEST(ChartTest, MarkNames) {
  // MarkName returns the mark string, or the type member of a mark object. It returns "" for an
  // object without type, a non-string mark, or no mark at all.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"mark":"bar"})", "bar"},
      {R"({"mark":{"type":"line","point":true}})", "line"},
      {R"({"mark":{"point":true}})", ""},
      {R"({"mark":7})", ""},
      {R"({})", ""},
  };
  for (const auto& [spec, want] : cases) {
    ChartSpec s;
    // ASSERT ends the test if the spec fragment does not unmarshal, since MarkName would then be
    // judging a default spec.
    ASSERT_TRUE(jsonx::Unmarshal(spec, s));
    EXPECT_EQ(MarkName(s), want) << spec;
  }
  // arc is among the five allowed marks; rect is valid for the schema but refused by the
  // whitelist.
  EXPECT_TRUE(AllowedMark("arc"));
  EXPECT_FALSE(AllowedMark("rect"));
}

// Four threads validate the same valid plan at once, each on its own table and Plan, and every one
// must succeed. compiledSchema must then return one object at one address, and that object must
// test true.
TEST(ChartTest, TheSchemaCompilesOnceForAllThreads) {
  const std::string json = barOf(R"({"x":{"field":"region","type":"nominal"}})");
  std::vector<std::thread> threads;
  // outcomes is sized before any thread starts, so each thread writes only its own slot and the
  // vector never reallocates during the writes.
  std::vector<std::string> outcomes(4);
  for (size_t i = 0; i < outcomes.size(); ++i) {
    // i is captured by value so each thread keeps its own index, while json and outcomes are
    // shared by reference.
    threads.emplace_back([&, i] {
      auto r = ValidateWithRoles(sales(), chart(json), nullptr, nullptr);
      outcomes[i] = r ? "ok" : r.error().Message();
    });
  }
  // Every thread is joined before outcomes is read, so all writes have finished.
  for (auto& t : threads) t.join();
  for (const std::string& o : outcomes) EXPECT_EQ(o, "ok");
  // Two calls return the same address, so the schema is held in one shared instance.
  EXPECT_EQ(&internal::compiledSchema(), &internal::compiledSchema());
  ASSERT_TRUE(internal::compiledSchema());
}

}  // namespace
}  // namespace orvinta::plan
