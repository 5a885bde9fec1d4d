#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fixture.h"
#include "results/internal/stats.h"
#include "results/results.h"

// Expected values are worked out by hand; where a decimal is given, it was
// checked with Python 3.11's statistics module (correlation, quantiles with
// method="inclusive", pstdev, median).

namespace orvinta::results {
namespace {

using namespace testing;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// What a case expects of a result.
struct Want {
  bool available = false;
  std::string reason;
  int64_t nValid = 0;
  int64_t nExcluded = 0;
  std::optional<double> value;
  std::string stability;
  std::optional<double> without;
};
Want ok(int64_t nValid, double value, int64_t nExcluded = 0) {
  Want w;
  w.available = true;
  w.nValid = nValid;
  w.nExcluded = nExcluded;
  w.value = value;
  return w;
}
Want na(std::string reason, int64_t nValid = 0, int64_t nExcluded = 0) {
  Want w;
  w.reason = std::move(reason);
  w.nValid = nValid;
  w.nExcluded = nExcluded;
  return w;
}
Want stability(Want w, std::string s, std::optional<double> without = std::nullopt) {
  w.stability = std::move(s);
  w.without = without;
  return w;
}

void expectResult(const Result& r, const Want& w, const std::string& name) {
  SCOPED_TRACE(name);
  EXPECT_EQ(r.Available, w.available);
  EXPECT_EQ(r.Reason, w.reason);
  EXPECT_EQ(r.NValid, w.nValid);
  EXPECT_EQ(r.NExcluded, w.nExcluded);
  ASSERT_EQ(r.Value.has_value(), w.value.has_value());
  if (w.value) {
    EXPECT_NEAR(*r.Value, *w.value, 1e-12);
  }
  EXPECT_EQ(r.Stability, w.stability);
  ASSERT_EQ(r.ValueWithout.has_value(), w.without.has_value());
  if (w.without) {
    EXPECT_NEAR(*r.ValueWithout, *w.without, 1e-12);
  }
}

TEST(ExecuteItem, TwoNumberColumnOperations) {
  struct Case {
    std::string name;
    std::string op;
    std::vector<double> x, y;  // NaN: a null cell
    Want want;
  };
  const std::string constant = "constant column: correlation is undefined";
  std::vector<Case> cases = {
      {"pearson exact line, too few pairs for stability",
       "pearson",
       {1, 2, 3},
       {2, 4, 6},
       ok(3, 1)},
      // dx = dy-ish: Sxy 3, Sxx 5, Syy 5 -> 0.6. All |dx*dy| are 0.75, so the
      // first pair goes: r' over (2,1),(3,4),(4,3) = 6/sqrt(84).
      {"pearson stable",
       "pearson",
       {1, 2, 3, 4},
       {2, 1, 4, 3},
       stability(ok(4, 0.6), "stable", 6 / std::sqrt(84.0))},
      // The point (10, 10) alone makes r = sqrt(200/211); without it r' = 0.
      {"pearson unstable",
       "pearson",
       {1, 2, 3, 10},
       {2, 1, 2, 10},
       stability(ok(4, std::sqrt(200.0 / 211.0)), "unstable", 0)},
      {"pearson skips incomplete pairs",
       "pearson",
       {1, kNaN, 3, kInf, 5},
       {2, 4, kNaN, 8, 10},
       ok(2, 1, 3)},
      {"pearson one pair",
       "pearson",
       {1, kNaN},
       {2, 3},
       na("fewer than 2 complete observations", 1, 1)},
      {"pearson constant y", "pearson", {1, 2, 3}, {5, 5, 5}, na(constant, 3)},
      {"pearson all-zero x", "pearson", {0, 0, 0}, {1, 2, 3}, na(constant, 3)},
      {"pearson constant 0.3 scales exactly",
       "pearson",
       {1, 2, 3, 4, 5, 6, 7},
       {0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3},
       na(constant, 7)},
      // Sxy 21, Sxx 12, Syy 38.75. Without the outlier x is constant: r'
      // cannot be computed.
      {"pearson leave-one-out undefined",
       "pearson",
       {1, 1, 1, 5},
       {1, 2, 3, 9},
       stability(ok(4, 21 / std::sqrt(465.0)), "unstable")},
      // Ranks of x: 1, 2.5, 2.5, 4; of y: 1..4; rho = 3/sqrt(10). The first
      // pair goes; ranks of the rest 1.5, 1.5, 3 and 1, 2, 3: sqrt(3)/2.
      {"spearman ties",
       "spearman",
       {1, 2, 2, 3},
       {10, 20, 30, 40},
       stability(ok(4, 3 / std::sqrt(10.0)), "stable", std::sqrt(3.0) / 2)},
      {"spearman monotonic curve",
       "spearman",
       {1, 2, 3, 4, 5},
       {1, 4, 9, 16, 25},
       stability(ok(5, 1), "stable", 1)},
      {"spearman constant", "spearman", {1, 2, 3}, {7, 7, 7}, na(constant, 3)},
      // 91/102, not the mean of 0.5 and 0.9.
      {"ratio pooled", "ratio_of_sums", {1, 90, kNaN}, {2, 100, 5}, ok(2, 91.0 / 102, 1)},
      {"ratio zero denominators",
       "ratio_of_sums",
       {1, 2},
       {0, 0},
       na("the denominator sums to zero (or the quotient is not representable) — the "
          "ratio is undefined; complete pairs exist and are counted",
          2)},
      {"ratio no pairs",
       "ratio_of_sums",
       {1, kNaN},
       {kNaN, 2},
       na("no complete pairs (both columns finite) in the sample", 0, 2)},
      // (1*10 + 3*20) / 4.
      {"weighted mean", "weighted_mean", {10, 20, 99}, {1, 3, kNaN}, ok(2, 17.5, 1)},
      {"weighted mean negative weight",
       "weighted_mean",
       {10, 20, 30},
       {1, -3, 2},
       na("no complete pairs, a negative weight, or weights summing to zero — the "
          "weighted mean is undefined",
          2, 1)},
      {"weighted mean zero weights",
       "weighted_mean",
       {10, 20},
       {0, 0},
       na("no complete pairs, a negative weight, or weights summing to zero — the "
          "weighted mean is undefined",
          2)},
  };
  for (const Case& c : cases) {
    Result r = Exec(XY(c.x, c.y), Item(c.op, {"x", "y"}));
    expectResult(r, c.want, c.name);
  }
}

TEST(ExecuteItem, CommonFieldsComeFromTheItemAndTheCatalog) {
  Result r = Exec(XY({1, 2, 3}, {3, 2, 1}), Item("spearman", {"x", "y"}));
  EXPECT_EQ(r.ID, "");
  EXPECT_EQ(r.Question, "");
  EXPECT_EQ(r.Dataset, "sales");
  EXPECT_EQ(r.Columns, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(r.Op, "spearman");
  EXPECT_EQ(r.NTotal, 3);
  EXPECT_EQ(r.Unit, "correlation");
  EXPECT_EQ(r.Method,
            "Spearman rho (Pearson over ranks, ties get average ranks) over pairwise complete "
            "observations");
  EXPECT_EQ(r.Limit, "monotonic association only; correlation does not imply causation");
  EXPECT_EQ(r.Value, -1);
  EXPECT_EQ(r.Filter, "");
  EXPECT_EQ(r.NFilteredOut, 0);
}

TEST(ExecuteItem, FrameErrors) {
  parser::Table t = XY({1, 2}, {3, 4});
  struct Case {
    AnalysisItem item;
    std::string want;
  };
  AnalysisItem badFilter = Item("pearson", {"x", "y"});
  badFilter.Filter = Leaf("nope", "eq", "1");
  std::vector<Case> cases = {
      {Item("median", {"x"}), "results: unknown op \"median\""},
      {Item("pearson", {"x", "nope"}), "results: dataset \"sales\" has no column \"nope\""},
      {badFilter, "filter: filter.column: unknown filter column \"nope\""},
      // Fewer columns than the operation reads: refused, not read.
      {Item("stratified_diff", {"x", "y"}),
       "results: op \"stratified_diff\" needs exactly 3 columns (number, category group, "
       "category stratum), got 2"},
      {Item("pearson", {}),
       "results: op \"pearson\" needs exactly 2 columns (number, number), got 0"},
  };
  for (Case& c : cases) {
    auto got = ExecuteItem(t, c.item);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(ExecuteItem, FilterSetsTheSampleCounts) {
  parser::Table t = XY({1, 2, 3, 4, 5}, {2, 4, 6, 8, 11});
  AnalysisItem item = Item("pearson", {"x", "y"});
  item.Filter = Leaf("x", "gt", "2");
  Result r = Exec(t, item);
  EXPECT_EQ(r.NTotal, 3);
  EXPECT_EQ(r.NFilteredOut, 2);
  EXPECT_EQ(r.Filter, "x gt 2");
  EXPECT_EQ(r.NValid, 3);

  // A filter that removes every row.
  AnalysisItem none = Item("pearson", {"x", "y"});
  none.Filter = Leaf("x", "gt", "100");
  Result e = Exec(t, none);
  EXPECT_EQ(e.NTotal, 0);
  EXPECT_EQ(e.NFilteredOut, 5);
  EXPECT_EQ(e.Filter, "x gt 100");
  expectResult(e, na("fewer than 2 complete observations"), "empty");
}

TEST(ExecuteItem, ItemsOfTheWrongTypesDoNotFail) {
  parser::Table t = MakeTable({{"s", Type::kString}, {"b", Type::kBoolean}, {"x", Type::kNumber}},
                              {{T("a"), B(true), N(1)}, {T("b"), B(false), N(2)}});
  for (std::string op :
       {"pearson", "spearman", "ratio_of_sums", "weighted_mean", "period_diff", "group_diff"}) {
    AnalysisItem item = Item(op, {"s", "b", "x"});
    auto r = ExecuteItem(t, item);
    ASSERT_TRUE(r.has_value()) << op;
    EXPECT_FALSE(r->Available) << op;
  }
}

TEST(ExecuteItem, Describe) {
  parser::Table t = XY({4, kNaN, 1, 3, 2});
  Result r = Exec(t, Item("describe", {"x"}));
  EXPECT_TRUE(r.Available);
  EXPECT_EQ(r.NValid, 4);
  EXPECT_EQ(r.NExcluded, 1);
  EXPECT_FALSE(r.Value.has_value());
  EXPECT_EQ(r.Unit, "");
  std::map<std::string, double> want = {
      {"mean", 2.5}, {"median", 2.5}, {"q1", 1.75},
      {"q3", 3.25},  {"iqr", 1.5},    {"mad", 1},
      {"min", 1},    {"max", 4},      {"stddev", 1.118033988749895}};
  ASSERT_EQ(r.Stats.size(), want.size());
  for (const auto& [k, v] : want) EXPECT_NEAR(r.Stats.at(k), v, 1e-15) << k;

  Result empty = Exec(XY({kNaN, kNaN}), Item("describe", {"x"}));
  EXPECT_FALSE(empty.Available);
  EXPECT_EQ(empty.Reason, "no valid observations in the column");
  EXPECT_EQ(empty.NValid, 0);
  EXPECT_EQ(empty.NExcluded, 2);
  EXPECT_TRUE(empty.Stats.empty());
}

// y by g, with an optional stratum s; an empty label is a null cell.
struct GRow {
  double y;
  std::string g;
  std::string s;
};
parser::Table groups(const std::vector<GRow>& rows) {
  parser::TableBuilder b({{"y", Type::kNumber}, {"g", Type::kString}, {"s", Type::kString}});
  for (const GRow& r : rows) {
    b.AppendRow(std::vector<Cell>{std::isnan(r.y) ? Null() : N(r.y), r.g.empty() ? Null() : T(r.g),
                                  r.s.empty() ? Null() : T(r.s)});
  }
  return b.Finish();
}

TEST(ExecuteItem, GroupDiff) {
  // b: 4, 6 (mean 5); a: 2, 4 (mean 3). Pooled s = sqrt((2 + 2) / 2),
  // d = 2 / sqrt(2), J = 1 - 3 / (4 * 4 - 9) = 4/7.
  Result r = Exec(
      groups(
          {{4, "b", ""}, {2, "a", ""}, {6, "b", ""}, {4, "a", ""}, {kNaN, "a", ""}, {1, "", ""}}),
      Item("group_diff", {"y", "g"}));
  expectResult(r, ok(4, 2, 2), "two groups");
  ASSERT_EQ(r.Groups.size(), 2u);
  EXPECT_EQ(r.Groups[0].Label, "a");
  EXPECT_EQ(r.Groups[0].N, 2);
  EXPECT_EQ(r.Groups[0].Mean, 3);
  EXPECT_EQ(r.Groups[1].Label, "b");
  EXPECT_EQ(r.Groups[1].Mean, 5);
  ASSERT_TRUE(r.EffectSize.has_value());
  EXPECT_NEAR(*r.EffectSize, 4.0 / 7 * std::sqrt(2.0), 1e-12);
  EXPECT_EQ(r.EffectUnit, "hedges_g");
  EXPECT_EQ(r.EffectSizeReason, "");
  EXPECT_EQ(r.Unit, "mean_difference");
}

TEST(ExecuteItem, GroupDiffWithoutAnEffectSizeOrADifference) {
  const std::string zeroVar =
      "pooled within-group variance is zero: the standardized effect size is undefined";
  struct Case {
    std::string name;
    std::vector<GRow> rows;
    Want want;
    std::string effectReason;
  };
  std::vector<Case> cases = {
      {"constant groups",
       {{3, "a", ""}, {3, "a", ""}, {5, "b", ""}, {5, "b", ""}},
       ok(4, 2),
       zeroVar},
      // Means by halves of three equal values must be the value itself,
      // or the groups would seem to vary by an ulp.
      {"constant groups of inexact means",
       {{123.456, "a", ""},
        {123.456, "a", ""},
        {123.456, "a", ""},
        {0.3, "b", ""},
        {0.3, "b", ""},
        {0.3, "b", ""},
        {0.3, "b", ""},
        {0.3, "b", ""},
        {0.3, "b", ""},
        {0.3, "b", ""}},
       ok(10, 0.3 - 123.456),
       zeroVar},
      // A spread of 1e-300 against a difference of 1e308.
      {"effect not representable",
       {{1e-300, "a", ""}, {2e-300, "a", ""}, {1e308, "b", ""}, {1e308, "b", ""}},
       ok(4, 1e308),
       "standardized effect size is not representable"},
      {"difference not representable",
       {{-1e308, "a", ""}, {-1e308, "a", ""}, {1e308, "b", ""}, {1e308, "b", ""}},
       na("mean difference is not representable"),
       ""},
      {"three groups",
       {{1, "a", ""}, {2, "b", ""}, {3, "c", ""}, {4, "a", ""}},
       na("group column has 3 groups; group_diff compares exactly 2 (filter first or "
          "use stratified_diff)"),
       ""},
      {"one group",
       {{1, "a", ""}, {2, "a", ""}, {3, "", ""}},
       na("group column has fewer than 2 non-empty groups"),
       ""},
      {"small group",
       {{1, "b", ""}, {2, "a", ""}, {3, "b", ""}, {kNaN, "a", ""}},
       na("group \"a\" has fewer than 2 valid observations"),
       ""},
  };
  for (const Case& c : cases) {
    Result r = Exec(groups(c.rows), Item("group_diff", {"y", "g"}));
    expectResult(r, c.want, c.name);
    EXPECT_EQ(r.EffectSizeReason, c.effectReason) << c.name;
    EXPECT_FALSE(r.EffectSize.has_value()) << c.name;
    if (!c.want.available) {
      EXPECT_TRUE(r.Groups.empty()) << c.name;
    }
  }
}

TEST(ExecuteItem, GroupDiffCountsEveryDistinctLabel) {
  // Labels of one to forty bytes, some equal in their first and last bytes.
  std::vector<GRow> rows;
  std::vector<std::string> labels;
  for (int i = 0; i < 100; ++i) {
    labels.push_back(std::string(1 + i % 40, 'x') + std::to_string(i % 50) +
                     std::string(i / 50, 'x'));
  }
  for (int round = 0; round < 3; ++round) {
    for (const std::string& l : labels) rows.push_back({1, l, ""});
  }
  Result r = Exec(groups(rows), Item("group_diff", {"y", "g"}));
  EXPECT_EQ(r.Reason,
            "group column has 100 groups; group_diff compares exactly 2 (filter first or use "
            "stratified_diff)");
}

TEST(ExecuteItem, StratifiedDiffFlagsAReversal) {
  // s1: a 10, 10; b 9 x6 (diff -1). s2: a 0 x6; b -1, -1 (diff -1).
  // Overall: a (20 + 2.5) / 9 = 2.5 with the row outside the strata, b 52/8
  // = 6.5, so the pooled difference is +4 while both strata say -1.
  std::vector<GRow> rows = {{10, "a", "s1"}, {10, "a", "s1"}, {2.5, "a", ""}};
  for (int i = 0; i < 6; ++i) rows.push_back({9, "b", "s1"});
  for (int i = 0; i < 6; ++i) rows.push_back({0, "a", "s2"});
  rows.push_back({-1, "b", "s2"});
  rows.push_back({-1, "b", "s2"});
  rows.push_back({kNaN, "b", "s2"});  // in the stratum, not valid
  rows.push_back({5, "c", "s3"});     // a stratum with one group
  Result r = Exec(groups(rows), Item("stratified_diff", {"y", "g", "s"}));
  // Overall groupDiff sees three groups once "c" is counted: not available.
  EXPECT_FALSE(r.Available);
  EXPECT_EQ(r.Reason,
            "group column has 3 groups; group_diff compares exactly 2 (filter first or use "
            "stratified_diff)");

  rows.back() = {5, "", "s3"};
  r = Exec(groups(rows), Item("stratified_diff", {"y", "g", "s"}));
  expectResult(r, ok(17, 4, 2), "simpson");
  EXPECT_EQ(r.NOutsideStrata, 1);
  ASSERT_EQ(r.Reversal, std::optional<bool>(true));
  ASSERT_EQ(r.Strata.size(), 3u);
  EXPECT_EQ(r.Strata[0].Label, "s1");
  EXPECT_EQ(r.Strata[0].N, 8);
  EXPECT_TRUE(r.Strata[0].Available);
  EXPECT_NEAR(*r.Strata[0].Diff, -1, 1e-12);
  EXPECT_EQ(r.Strata[0].EffectReason,
            "pooled within-group variance is zero: the standardized effect size is undefined");
  EXPECT_EQ(r.Strata[1].Label, "s2");
  EXPECT_EQ(r.Strata[1].N, 9);
  EXPECT_NEAR(*r.Strata[1].Diff, -1, 1e-12);
  EXPECT_EQ(r.Strata[2].Label, "s3");
  EXPECT_EQ(r.Strata[2].N, 1);
  EXPECT_FALSE(r.Strata[2].Available);
  EXPECT_FALSE(r.Strata[2].Diff.has_value());
  EXPECT_EQ(r.Strata[2].Reason, "group column has fewer than 2 non-empty groups");
  ASSERT_EQ(r.Groups.size(), 2u);
  EXPECT_EQ(r.Groups[0].N, 9);
  EXPECT_EQ(r.Groups[1].N, 8);
}

TEST(ExecuteItem, StratifiedDiffReversalCases) {
  struct Case {
    std::string name;
    std::vector<GRow> rows;
    bool reversal;
    std::string reason;
  };
  // Strata in byte order: "B" before "a".
  std::vector<Case> cases = {
      // Overall a 1, 2, 1, 2 (1.5), b 3, 4, 3, 4 (3.5): +2; both strata +2.
      {"same sign",
       {{1, "a", "a"},
        {2, "a", "a"},
        {3, "b", "a"},
        {4, "b", "a"},
        {1, "a", "B"},
        {2, "a", "B"},
        {3, "b", "B"},
        {4, "b", "B"}},
       false,
       ""},
      // Strata +1 and -1, overall a 0, 0, 1, 1 against b 1, 1, 0, 0: 0.
      {"overall zero",
       {{0, "a", "a"},
        {0, "a", "a"},
        {1, "b", "a"},
        {1, "b", "a"},
        {1, "a", "B"},
        {1, "a", "B"},
        {0, "b", "B"},
        {0, "b", "B"}},
       false,
       ""},
      // Overall +1; stratum "a" 0, stratum "B" +2, which shares the sign.
      {"one stratum of the same sign",
       {{1, "a", "a"},
        {1, "a", "a"},
        {1, "b", "a"},
        {1, "b", "a"},
        {0, "a", "B"},
        {0, "a", "B"},
        {2, "b", "B"},
        {2, "b", "B"}},
       false,
       ""},
      // Overall +1 with the rows outside; the one stratum is exactly 0,
      // which does not share the sign.
      {"zero stratum",
       {{1, "a", "a"},
        {1, "a", "a"},
        {1, "b", "a"},
        {1, "b", "a"},
        {0, "a", ""},
        {0, "a", ""},
        {2, "b", ""},
        {2, "b", ""}},
       true,
       ""},
      {"no computable stratum",
       {{1, "a", "a"}, {2, "a", "a"}, {3, "b", "B"}, {4, "b", "B"}, {5, "b", ""}},
       false,
       "no stratum has two complete groups to compare"},
  };
  for (const Case& c : cases) {
    Result r = Exec(groups(c.rows), Item("stratified_diff", {"y", "g", "s"}));
    EXPECT_EQ(r.Reason, c.reason) << c.name;
    if (!c.reason.empty()) {
      EXPECT_FALSE(r.Available) << c.name;
      EXPECT_EQ(r.NValid, 0) << c.name;
      EXPECT_EQ(r.NExcluded, 0) << c.name;
      EXPECT_EQ(r.NOutsideStrata, 0) << c.name;
      EXPECT_TRUE(r.Strata.empty()) << c.name;
      EXPECT_TRUE(r.Groups.empty()) << c.name;
      EXPECT_FALSE(r.Reversal.has_value()) << c.name;
      continue;
    }
    EXPECT_TRUE(r.Available) << c.name;
    EXPECT_EQ(r.Reversal, std::optional<bool>(c.reversal)) << c.name;
  }
}

// d (date) and v (number); an empty date is a null cell.
parser::Table dated(const std::vector<std::pair<std::string, double>>& rows) {
  parser::TableBuilder b({{"d", Type::kDate}, {"v", Type::kNumber}});
  for (const auto& [d, v] : rows) {
    b.AppendRow(std::vector<Cell>{d.empty() ? Null() : T(d), std::isnan(v) ? Null() : N(v)});
  }
  return b.Finish();
}

TEST(ExecuteItem, PeriodDiff) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, double>> rows;
    Want want;
    std::vector<int64_t> halves;
    std::vector<double> means;
  };
  const std::string few = "fewer than 2 valid observations in each chronological half";
  std::vector<Case> cases = {
      {"three observations",
       {{"2024-01-01", 1}, {"2024-01-02", 2}, {"2024-01-03", 3}, {"", 4}},
       na(few, 3, 1),
       {},
       {}},
      // Sorted 1..5: halves [1, 2] and [3, 4, 5].
      {"five observations",
       {{"2024-01-05", 5},
        {"2024-01-01", 1},
        {"2024-01-03", 3},
        {"2024-01-02", 2},
        {"2024-01-04", 4}},
       ok(5, 2.5),
       {2, 3},
       {1.5, 4}},
      // Equal dates order by value: (d1, 1) before (d1, 9), whatever the rows.
      {"ties by value",
       {{"2024-01-02", 9}, {"2024-01-02", 1}, {"2024-01-01", 0}, {"2024-01-03", 10}},
       ok(4, 9),
       {2, 2},
       {0.5, 9.5}},
      {"ties by value, rows reversed",
       {{"2024-01-03", 10}, {"2024-01-01", 0}, {"2024-01-02", 1}, {"2024-01-02", 9}},
       ok(4, 9),
       {2, 2},
       {0.5, 9.5}},
      // The zero time has no date value and blanks around a date are
      // trimmed. Times order by their instant: 02:00+05:00 on the 2nd is
      // 21:00 UTC on the 1st, before 22:00 UTC (in text or local-date order
      // the halves would be [1, 3] and [2, 4]).
      {"date values",
       {{"0001-01-01", 100},
        {"2024-01-01", 1},
        {"2024-01-01T22:00:00Z", 3},
        {"2024-01-02T02:00:00+05:00", 2},
        {" 2024-01-03\t", 4},
        {"not a date", 5}},
       ok(4, 2, 2),
       {2, 2},
       {1.5, 3.5}},
      {"difference not representable",
       {{"2024-01-01", -1e308},
        {"2024-01-02", -1e308},
        {"2024-01-03", 1e308},
        {"2024-01-04", 1e308}},
       na("mean difference is not representable", 4),
       {2, 2},
       {-1e308, 1e308}},
  };
  for (const Case& c : cases) {
    Result r = Exec(dated(c.rows), Item("period_diff", {"d", "v"}));
    expectResult(r, c.want, c.name);
    ASSERT_EQ(r.Groups.size(), c.halves.size()) << c.name;
    for (size_t i = 0; i < c.halves.size(); ++i) {
      EXPECT_EQ(r.Groups[i].Label, i == 0 ? "first half" : "second half");
      EXPECT_EQ(r.Groups[i].N, c.halves[i]) << c.name;
      EXPECT_NEAR(r.Groups[i].Mean, c.means[i], std::fabs(c.means[i]) * 1e-15) << c.name;
      EXPECT_FALSE(r.Groups[i].Value.has_value());
    }
  }
}

TEST(Internal, MeanHalvesAndRanks) {
  using internal::averageRanks;
  using internal::meanHalves;
  EXPECT_TRUE(std::isnan(meanHalves({})));
  std::vector<double> one = {5};
  EXPECT_EQ(meanHalves(one), 5);
  // h = 1: m1 = 3, m2 = 4.5 (of 4, 5), 4.5 * 2/3 + 3 * 1/3 = 4.
  std::vector<double> three = {3, 4, 5};
  EXPECT_NEAR(meanHalves(three), 4, 1e-15);
  std::vector<double> big = {1e308, 1e308, 1e308};
  EXPECT_EQ(meanHalves(big), 1e308);

  std::vector<double> v = {1, 2, 2, 3};
  auto asList = [](const base::BigVector<double>& r) {
    return std::vector<double>(r.begin(), r.end());
  };
  EXPECT_EQ(asList(averageRanks(v)), (std::vector<double>{1, 2.5, 2.5, 4}));
  std::vector<double> w = {3, -0.0, 0, 3, 3, -1};
  EXPECT_EQ(asList(averageRanks(w)), (std::vector<double>{5, 2.5, 2.5, 5, 5, 1}));
}

}  // namespace
}  // namespace orvinta::results
