/*
 * Tests the checks on briefs in two stages. ValidateBriefStructure judges a brief alone: version,
 * question or answer, computation ids, the op catalog, each op's options, thresholds, field
 * references and block kinds. BindBrief checks a brief against a table's columns: presence, type
 * by position, use as a field path segment, declared units and unit policy. ValidBriefFieldPath is
 * the syntax under field references. Each case compares the whole ordered list of violations, each
 * a rule, a JSON path and a message, so the order of checks is tested too.
 */
#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parser/table.h"
#include "plan/plan.h"

namespace orvinta::plan {

// Readable failure output for lists of violations.
void PrintTo(const Violation& v, std::ostream* os) {
  *os << "{" << v.Rule << " | " << v.Path << " | " << v.Msg << "}";
}

namespace {

using parser::Type;

// The violations of a validation result, empty when it passed.
std::vector<Violation> violationsOf(const base::Expected<void>& r) {
  // A failure that is not a violation list is recorded and then read as no violations. The case
  // then fails again on comparison unless it wanted none.
  if (r) return {};
  auto v = AsValidationErrors(r.error());
  EXPECT_TRUE(v.has_value()) << "not a violation list: " << r.error().Message();
  return v ? v->Violations : std::vector<Violation>{};
}

// A document that does not parse records a failure and yields a default Brief, so validation still
// runs and its result is shown.
Brief briefOf(std::string_view doc) {
  auto b = ParseBrief(doc);
  EXPECT_TRUE(b.has_value()) << doc << ": " << b.error().Message();
  return b.value_or(Brief{});
}

// A table of the given columns and no rows: binding reads only the columns.
parser::Table tableOf(std::vector<std::pair<std::string, Type>> cols) {
  // Each column gets an empty data column from a builder of its own type, keeping names and data
  // in step. Make's result is dereferenced unchecked, so the pairs given must be ones Make
  // accepts.
  std::vector<parser::Column> columns;
  std::vector<parser::ColumnPtr> data;
  for (auto& [name, type] : cols) {
    columns.push_back(parser::Column{name, type});
    data.push_back(parser::ColumnBuilder(type).Finish());
  }
  return *parser::Table::Make(std::move(columns), std::move(data));
}

// A path is dot-joined segments. Each starts with a letter of any script, goes on with letters,
// digits, _ or -, and may end in one index of ASCII digits. Refused are a leading _ or -, empty
// segments from a doubled, leading or trailing dot, a second index, text after an index, a segment
// starting with a digit as in a.1b, and a byte that is not UTF-8.
TEST(ValidBriefFieldPath, Syntax) {
  const std::string_view valid[] = {
      "ratio", "within.p95", "rows[0]", "rows[12].Team_name", "threshold.value",
      "доля",  "a-b_2",      "a1.b2",   "x[3].y[4]",          "Ünits.ß",
  };
  const std::string_view invalid[] = {
      "",         "0x",  "a..b", "a.",    "rows[]", "rows[-1]", "rows[0][1]",
      "rows[0]x", "a b", ".a",   "[0]",   "a.[0]",  "a[0].",    "a[1",
      "a[x]",     "_a",  "-a",   "a\xff", "a.1b",   "a[٣]",  // an Arabic-Indic digit is no index
                                                             // digit
  };
  for (std::string_view p : valid) EXPECT_TRUE(ValidBriefFieldPath(p)) << p;
  for (std::string_view p : invalid) EXPECT_FALSE(ValidBriefFieldPath(p)) << p;
  // Decimal digits of other scripts may go on a segment.
  EXPECT_TRUE(ValidBriefFieldPath("a٣"));
}

// A named brief document and the violations it must yield, in order.
struct StructureCase {
  std::string_view name;
  std::string_view doc;
  std::vector<Violation> want;
};

// Some failures stop further checks. A version other than 1 reports only itself, and a missing one
// reads as 0. A duplicate or blank id skips that computation's other checks, and references then
// resolve to the first id. A wrong column count skips the repeat check. Otherwise violations
// accumulate: per computation, its op, its columns, options it does not take, then option values;
// then answer references; then blocks.
TEST(ValidateBriefStructure, Rules) {
  // The catalog in the order the op message lists it. median is used throughout as an op outside
  // it.
  const std::string kKnown = "rank_table, ratio_of_sums, threshold_step";
  // A question of spaces counts as missing, and with neither blocks nor answer the question and
  // the blocks are reported separately. An empty threshold object is refused for its unit alone,
  // and one with a unit but no value passes. For rank_table, sort "ASC" is refused while an empty
  // sort and limit 0 pass. Block kinds are matched exactly, so Text is refused, and a text block
  // of spaces is refused.
  const StructureCase cases[] = {
      {"version other than 1 hides everything else",
       R"({"brief_version": 2, "blocks": [{"kind": "html"}]})",
       {{"brief-version", "$.brief_version", "unsupported brief_version 2 (this binary reads 1)"}}},
      {"missing version reads as 0",
       R"({"question": "q", "blocks": [{"kind": "text", "text": "t"}]})",
       {{"brief-version", "$.brief_version", "unsupported brief_version 0 (this binary reads 1)"}}},
      {"no question, answer or blocks",
       R"({"brief_version": 1, "question": " "})",
       {{"brief-question", "$.question",
         "either \"question\" (the reader's question) or an open-review \"answer\" is required — "
         "a brief must know what it answers"},
        {"brief-question", "$.blocks",
         "a brief must carry at least one block or an answer — an empty plan renders nothing"}}},
      {"an answer alone is enough",
       R"({"brief_version": 1, "computations": [{"id": "r", "op": "ratio_of_sums",
           "columns": ["a", "b"]}], "answer": {"label": "l",
           "value": {"computation": "r", "field": "ratio"}}})",
       {}},
      {"duplicate id skips the rest; references use the first",
       R"({"brief_version": 1, "question": "q", "computations": [
           {"id": "a", "op": "ratio_of_sums", "columns": ["x", "y"]},
           {"id": "a", "op": "median", "columns": []}],
           "answer": {"label": "l", "value": {"computation": "a", "field": "ratio"}}})",
       {{"brief-duplicate-id", "$.computations[1].id", "duplicate computation id \"a\""}}},
      {"blank id skips the rest",
       R"({"brief_version": 1, "question": "q", "blocks": [{"kind": "text", "text": "t"}],
           "computations": [{"id": "  ", "op": "median", "limit": -1}]})",
       {{"brief-ref", "$.computations[0].id", "computation id must be a non-empty string"}}},
      {"op outside the catalog",
       R"({"brief_version": 1, "question": "q", "blocks": [{"kind": "text", "text": "t"}],
           "computations": [{"id": "m", "op": "median", "sort": "x"}]})",
       {{"brief-op", "$.computations[0].op",
         "op \"median\" is not in the brief catalog (known: " + kKnown + ")"}}},
      {"repeated column of threshold_step; ratio_of_sums may repeat",
       R"({"brief_version": 1, "question": "q", "blocks": [{"kind": "text", "text": "t"}],
           "computations": [
             {"id": "t", "op": "threshold_step", "columns": ["x", "x"],
              "threshold": {"value": 1, "unit": "ms"}},
             {"id": "r", "op": "ratio_of_sums", "columns": ["a", "a"]}]})",
       {{"brief-op", "$.computations[0].columns[1]",
         "column \"x\" repeats position 1 — an operation needs distinct columns"}}},
      {"wrong count skips the repeat check",
       R"({"brief_version": 1, "question": "q", "blocks": [{"kind": "text", "text": "t"}],
           "computations": [{"id": "t", "op": "threshold_step", "columns": ["x", "x", "x"],
              "threshold": {"value": 1, "unit": "ms"}}]})",
       {{"brief-op", "$.computations[0].columns",
         "op \"threshold_step\" takes exactly 2 column(s), got 3"}}},
      {"threshold rules",
       R"({"brief_version": 1, "question": "q", "blocks": [{"kind": "text", "text": "t"}],
           "computations": [
             {"id": "a", "op": "threshold_step", "columns": ["x", "y"]},
             {"id": "b", "op": "threshold_step", "columns": ["x", "y"], "threshold": {}},
             {"id": "c", "op": "threshold_step", "columns": ["x", "y"],
              "threshold": {"unit": "ms"}}]})",
       {{"brief-threshold", "$.computations[0].threshold",
         "op \"threshold_step\" requires a threshold {value, unit, origin} from the reader's "
         "question"},
        {"brief-threshold", "$.computations[1].threshold.unit",
         "threshold unit must be a non-empty string — a bare number is not a condition"}}},
      {"sort and limit of rank_table",
       R"({"brief_version": 1, "question": "q", "blocks": [{"kind": "text", "text": "t"}],
           "computations": [
             {"id": "a", "op": "rank_table", "columns": ["l", "m"], "sort": "ASC"},
             {"id": "b", "op": "rank_table", "columns": ["l", "m"], "sort": "", "limit": 0},
             {"id": "c", "op": "rank_table", "columns": ["l", "m"], "sort": "desc", "limit": -1}]})",
       {{"brief-op", "$.computations[0].sort", "sort \"ASC\" must be \"asc\" or \"desc\""},
        {"brief-op", "$.computations[2].limit",
         "limit -1 must not be negative (0 means no limit)"}}},
      {"options an op does not take",
       R"({"brief_version": 1, "question": "q", "blocks": [{"kind": "text", "text": "t"}],
           "computations": [
             {"id": "r", "op": "ratio_of_sums", "columns": ["a", "b"], "sort": "asc", "limit": -1,
              "threshold": {"value": 1, "unit": "x"}}]})",
       {{"brief-op", "$.computations[0].sort",
         "op \"ratio_of_sums\" does not take \"sort\" — remove it or use op \"rank_table\""},
        {"brief-op", "$.computations[0].limit",
         "op \"ratio_of_sums\" does not take \"limit\" — remove it or use op \"rank_table\""},
        {"brief-op", "$.computations[0].threshold",
         "op \"ratio_of_sums\" does not take \"threshold\" — remove it or use op "
         "\"threshold_step\""},
        {"brief-op", "$.computations[0].limit",
         "limit -1 must not be negative (0 means no limit)"}}},
      {"answer references",
       R"({"brief_version": 1, "question": "q", "computations": [
             {"id": "t", "op": "threshold_step", "columns": ["load", "p95"],
              "threshold": {"value": 1, "unit": "ms"}},
             {"id": "m", "op": "median"}],
           "answer": {"label": "l", "value": {"computation": "t", "field": "within.p99"},
             "compare": {"computation": "t", "field": "within.p95"},
             "base": {"numerator": {"computation": "ghost", "field": "x y"},
                      "denominator": {"computation": "m", "field": "ratio"}}}})",
       {{"brief-op", "$.computations[1].op",
         "op \"median\" is not in the brief catalog (known: " + kKnown + ")"},
        {"brief-field", "$.answer.value.field",
         "field \"within.p99\" does not match the result schema of op \"threshold_step\" "
         "(allowed: within., next., within_row, next_row, n_within, threshold.value, column "
         "names of the computation)"},
        {"brief-ref", "$.answer.base.numerator.computation",
         "computation \"ghost\" is not declared in $.computations"},
        {"brief-field", "$.answer.base.denominator.field",
         "field \"ratio\" does not match the result schema of op \"median\" (allowed: , column "
         "names of the computation)"}}},
      {"blocks",
       R"({"brief_version": 1, "question": "q", "computations": [
             {"id": "r", "op": "ratio_of_sums", "columns": ["a", "b"]}],
           "blocks": [{"kind": "chart", "computation": "nope"}, {"kind": "html"},
             {"kind": "text", "text": "   "}, {"kind": "table", "computation": "r"},
             {"kind": "Text", "text": "t"}]})",
       {{"brief-ref", "$.blocks[0].computation",
         "computation \"nope\" is not declared in $.computations"},
        {"brief-block-kind", "$.blocks[1].kind",
         "block kind \"html\" must be chart, table or text — raw markup, coordinates or a "
         "hand-written spec are not a brief block"},
        {"brief-block-kind", "$.blocks[2].text", "a \"text\" block must carry non-empty text"},
        {"brief-block-kind", "$.blocks[4].kind",
         "block kind \"Text\" must be chart, table or text — raw markup, coordinates or a "
         "hand-written spec are not a brief block"}}},
  };
  // Each document is parsed and validated, and its list is compared whole, order included, with
  // the case name labelling any mismatch.
  for (const StructureCase& c : cases) {
    EXPECT_EQ(violationsOf(ValidateBriefStructure(briefOf(c.doc))), c.want) << c.name;
  }
}

// JSON text has no literal for infinity or NaN, so the value is set on the parsed brief directly.
// Both values give the same list, with the blank unit reported before the value.
TEST(ValidateBriefStructure, NonFiniteThreshold) {
  Brief b = briefOf(R"({"brief_version": 1, "question": "q",
      "blocks": [{"kind": "text", "text": "t"}],
      "computations": [{"id": "t", "op": "threshold_step", "columns": ["x", "y"],
                        "threshold": {"value": 1, "unit": " "}}]})");
  b.Computations[0].Threshold->Value = std::numeric_limits<double>::infinity();
  const std::vector<Violation> want = {
      {"brief-threshold", "$.computations[0].threshold.unit",
       "threshold unit must be a non-empty string — a bare number is not a condition"},
      {"brief-threshold", "$.computations[0].threshold.value",
       "threshold value must be a finite number"}};
  EXPECT_EQ(violationsOf(ValidateBriefStructure(b)), want);
  b.Computations[0].Threshold->Value = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(violationsOf(ValidateBriefStructure(b)), want);
}

// Each brief is built in code with one computation and an answer citing the field, so a refused
// field is the only violation possible. For threshold_step, within. and next. need a column of the
// computation after them: within.p95 passes, within.p99 and a bare within do not. rank_table
// allows rows, n_rows, and rows with an index followed by one of its columns. ratio_of_sums allows
// fixed names only.
TEST(ValidateBriefStructure, FieldReferences) {
  struct Case {
    std::string_view op;
    std::string_view field;
    bool allowed;
  };
  const Case cases[] = {
      {"threshold_step", "within.p95", true},
      {"threshold_step", "next.load", true},
      {"threshold_step", "within.p99", false},
      {"threshold_step", "within_row", true},
      {"threshold_step", "n_within", true},
      {"threshold_step", "threshold.value", true},
      {"threshold_step", "within.", false},
      {"threshold_step", "within", false},
      {"threshold_step", "next", false},
      {"threshold_step", "ratio", false},
      {"rank_table", "rows", true},
      {"rank_table", "n_rows", true},
      {"rank_table", "rows[0]", true},
      {"rank_table", "rows[12].team", true},
      {"rank_table", "rows[0].score", true},
      {"rank_table", "rows[0].row", false},
      {"rank_table", "rows[x]", false},
      {"rank_table", "rows[0].load", false},
      {"rank_table", "within.team", false},
      {"ratio_of_sums", "ratio", true},
      {"ratio_of_sums", "numerator", true},
      {"ratio_of_sums", "denominator", true},
      {"ratio_of_sums", "n_valid", true},
      {"ratio_of_sums", "within.a", false},
      {"ratio_of_sums", "rows[0]", false},
  };
  for (const Case& c : cases) {
    Brief b;
    b.BriefVersion = 1;
    b.Question = "q";
    // Designated initializers leave the other fields at their defaults. Every op gets two columns,
    // the count threshold_step takes, and threshold_step also gets the threshold it requires.
    BriefComputation comp{.ID = "c", .Op = std::string(c.op)};
    if (c.op == "threshold_step") {
      comp.Columns = {"load", "p95"};
      comp.Threshold = BriefThreshold{.Value = 1, .Unit = "ms"};
    } else if (c.op == "rank_table") {
      comp.Columns = {"team", "score"};
    } else {
      comp.Columns = {"a", "b"};
    }
    b.Computations.push_back(comp);
    // The value cites the one computation, c, by id and field.
    b.Answer = BriefAnswer{.Label = "l", .Value = {"c", std::string(c.field)}};
    auto got = violationsOf(ValidateBriefStructure(b));
    if (c.allowed) {
      EXPECT_TRUE(got.empty()) << c.op << " " << c.field;
    } else {
      // A refused field gives exactly one violation, at the answer value's field path.
      ASSERT_EQ(got.size(), 1u) << c.op << " " << c.field;
      EXPECT_EQ(got[0].Rule, "brief-field");
      EXPECT_EQ(got[0].Path, "$.answer.value.field");
    }
  }
}

// Columns of the table to bind against, a brief document, and the violations wanted in order.
struct BindCase {
  std::string_view name;
  std::vector<std::pair<std::string, Type>> columns;
  std::string_view doc;
  std::vector<Violation> want;
};

// Binding runs without the structure checks, so a brief with neither question nor blocks binds
// cleanly. Messages count column positions from 1, paths from 0. Addressability is checked whether
// or not the column exists, so "x-y z" is reported both as missing and as unusable. Units are
// reported in sorted key order, alpha, ghost, team, not document order, and ghost gets both an
// unknown-column and a blank-unit violation.
TEST(BindBrief, Rules) {
  // Two number columns and one string column, shared by the cases whose plans fit them.
  const std::vector<std::pair<std::string, Type>> perf = {
      {"load", Type::kNumber}, {"p95", Type::kNumber}, {"team", Type::kString}};
  // threshold_step's measure is its second column: t compares unit s with p95's ms, while u, with
  // load second, needs an undeclared unit for load. That missing-unit message carries rule
  // brief-units but comes in the unit-policy pass, after the declared units are checked, as the
  // last case shows. rank_table wants a string first, so a date team is refused. The column name
  // row is refused only for rank_table.
  const BindCase cases[] = {
      {"a fitting plan",
       perf,
       R"({"brief_version": 1, "units": {"p95": "ms"}, "computations": [
           {"id": "t", "op": "threshold_step", "columns": ["load", "p95"],
            "threshold": {"value": 200, "unit": "ms"}},
           {"id": "r", "op": "rank_table", "columns": ["team", "p95"]}]})",
       {}},
      {"missing column and wrong type",
       {{"team", Type::kDate}, {"score", Type::kNumber}},
       R"({"brief_version": 1, "computations": [
           {"id": "r", "op": "rank_table", "columns": ["team", "points"]}]})",
       {{"brief-column", "$.computations[0].columns[0]",
         "column \"team\" is date, but op \"rank_table\" needs string in position 1"},
        {"brief-column", "$.computations[0].columns[1]",
         "column \"points\" not found in the dataset (available: \"team\", \"score\")"}}},
      {"a column that cannot be cited, present in the table or not",
       {{"load", Type::kNumber}, {"p.95", Type::kNumber}},
       R"({"brief_version": 1, "units": {"p.95": "ms"}, "computations": [
           {"id": "t", "op": "threshold_step", "columns": ["load", "p.95"],
            "threshold": {"value": 1, "unit": "ms"}},
           {"id": "u", "op": "threshold_step", "columns": ["a[1]"]}]})",
       {{"brief-column", "$.computations[0].columns[1]",
         "column \"p.95\" is not addressable as a single field path segment "
         "(letters/digits/_/-, starts with a letter, no dots or brackets) — field refs like "
         "within.<column> cannot cite it"},
        {"brief-column", "$.computations[1].columns[0]",
         "column \"a[1]\" is not addressable as a single field path segment "
         "(letters/digits/_/-, starts with a letter, no dots or brackets) — field refs like "
         "within.<column> cannot cite it"}}},
      {"rank_table reserves the column row",
       {{"row", Type::kString}, {"n", Type::kNumber}},
       R"({"brief_version": 1, "computations": [
           {"id": "r", "op": "rank_table", "columns": ["row", "n"]},
           {"id": "s", "op": "ratio_of_sums", "columns": ["n", "n"]}]})",
       {{"brief-column", "$.computations[0].columns[0]",
         "column \"row\" is reserved for the source-row reference of rank_table rows — rename "
         "the column"}}},
      {"units of unknown columns and blank units, in key order",
       perf,
       R"({"brief_version": 1, "units": {"ghost": " ", "alpha": "kg", "team": ""}})",
       {{"brief-units", "$.units.alpha",
         "unit declared for unknown column \"alpha\" (available: \"load\", \"p95\", \"team\")"},
        {"brief-units", "$.units.ghost",
         "unit declared for unknown column \"ghost\" (available: \"load\", \"p95\", \"team\")"},
        {"brief-units", "$.units.ghost", "unit of column \"ghost\" must be a non-empty string"},
        {"brief-units", "$.units.team", "unit of column \"team\" must be a non-empty string"}}},
      {"threshold unit against the measure's unit",
       perf,
       R"({"brief_version": 1, "units": {"p95": "ms"}, "computations": [
           {"id": "t", "op": "threshold_step", "columns": ["load", "p95"],
            "threshold": {"value": 0.2, "unit": "s"}},
           {"id": "u", "op": "threshold_step", "columns": ["p95", "load"],
            "threshold": {"value": 1, "unit": "ms"}}]})",
       {{"brief-unit-policy", "$.computations[0].threshold.unit",
         "threshold unit \"s\" does not match the measure column \"p95\" unit \"ms\" — mixed "
         "units make the condition meaningless"},
        {"brief-units", "$.units.load",
         "op \"threshold_step\" requires a unit for the measure column \"load\" in $.units — "
         "otherwise the threshold condition cannot be checked for mixed units"}}},
      {"passes run in order: columns, addressability, units, unit policy",
       perf,
       R"({"brief_version": 1, "units": {"zzz": "ms"}, "computations": [
           {"id": "t", "op": "threshold_step", "columns": ["load", "x-y z"],
            "threshold": {"value": 1, "unit": "ms"}},
           {"id": "r", "op": "rank_table", "columns": ["team", "load", "p95"]}]})",
       {{"brief-column", "$.computations[0].columns[1]",
         "column \"x-y z\" not found in the dataset (available: \"load\", \"p95\", \"team\")"},
        {"brief-column", "$.computations[0].columns[1]",
         "column \"x-y z\" is not addressable as a single field path segment "
         "(letters/digits/_/-, starts with a letter, no dots or brackets) — field refs like "
         "within.<column> cannot cite it"},
        {"brief-units", "$.units.zzz",
         "unit declared for unknown column \"zzz\" (available: \"load\", \"p95\", \"team\")"},
        {"brief-units", "$.units.x-y z",
         "op \"threshold_step\" requires a unit for the measure column \"x-y z\" in $.units — "
         "otherwise the threshold condition cannot be checked for mixed units"}}},
  };
  // Each brief is bound to a rowless table of its columns, since binding reads only the columns.
  // The list is compared whole, order included.
  for (const BindCase& c : cases) {
    EXPECT_EQ(violationsOf(BindBrief(tableOf(c.columns), briefOf(c.doc))), c.want) << c.name;
  }
}

}  // namespace
}  // namespace orvinta::plan
