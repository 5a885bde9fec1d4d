#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "jsonx/jsonx.h"
#include "results/results.h"

namespace orvinta::results {
namespace {

using namespace testing;

parser::Table sales() {
  return MakeTable({{"amount", Type::kNumber},
                    {"region", Type::kString},
                    {"flag", Type::kBoolean},
                    {"day", Type::kDate},
                    {"store", Type::kString},
                    {"cost", Type::kNumber}},
                   {
                       {N(1), T("North"), B(true), T("2024-01-05"), T("s1"), N(2)},
                       {N(2), T("South"), B(false), T("2024-02-10"), T("s2"), N(3)},
                   });
}

TEST(Catalog, ListsTheTenOperationsInByteOrder) {
  std::vector<std::string> want = {"describe",        "group_diff",   "group_stat",    "pearson",
                                   "period_diff",     "period_stat",  "ratio_of_sums", "spearman",
                                   "stratified_diff", "weighted_mean"};
  EXPECT_EQ(CatalogOps(), want);
  ASSERT_EQ(Catalog().size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(Catalog()[i].Op, want[i]);
}

TEST(Catalog, EntriesCarryTheirSignaturesAndParameters) {
  const auto& c = Catalog();
  EXPECT_EQ(c[1].ColumnSig, "number, category (exactly 2 groups)");
  EXPECT_EQ(c[2].ColumnSig, "category[, number]");
  EXPECT_EQ(c[2].Params, "\"agg\" = count|sum|mean|min|max");
  EXPECT_EQ(c[5].Params, "\"grain\" = month|quarter|week, \"agg\" = sum|mean|count");
  EXPECT_EQ(c[6].ColumnSig, "number numerator, number denominator");
  EXPECT_EQ(c[6].Description,
            "Σnum/Σden over complete pairs — the honest pooled rate (1/2 and 90/100 give "
            "91/102, never the average of percents)");
  EXPECT_EQ(c[8].ColumnSig, "number, category group, category stratum");
  for (size_t i : {0, 1, 3, 4, 6, 7, 8, 9}) EXPECT_EQ(c[i].Params, "") << c[i].Op;
}

TEST(ValidateItem, FirstFailingCheckIsTheError) {
  struct Case {
    AnalysisItem item;
    std::string want;  // empty: accepted
  };
  std::vector<Case> cases = {
      {Item("median", {"amount"}),
       "analysis op \"median\" is not in the catalog (supported: describe, group_diff, "
       "group_stat, pearson, period_diff, period_stat, ratio_of_sums, spearman, "
       "stratified_diff, weighted_mean)"},
      {Item("group_stat", {"region", "amount"}),
       "op \"group_stat\" requires \"agg\" = count|sum|mean|min|max"},
      {Item("group_stat", {"region", "amount"}, "avg"),
       "op \"group_stat\": \"agg\" \"avg\" must be count, sum, mean, min or max"},
      {Item("group_stat", {"region", "amount"}, "sum", "month"),
       "op \"group_stat\" takes no \"grain\" parameter"},
      {Item("period_stat", {"day", "amount"}, "sum"),
       "op \"period_stat\" requires \"grain\" = month|quarter|week"},
      // The grain fails before the agg is looked at.
      {Item("period_stat", {"day", "amount"}, "median", "year"),
       "op \"period_stat\": \"grain\" \"year\" must be month, quarter or week"},
      {Item("period_stat", {"day", "amount"}, "", "month"),
       "op \"period_stat\" requires \"agg\" = sum|mean|count"},
      {Item("period_stat", {"day", "amount"}, "max", "month"),
       "op \"period_stat\": \"agg\" \"max\" must be sum, mean or count"},
      {Item("pearson", {"amount", "cost"}, "sum"),
       "op \"pearson\" takes no \"agg\"/\"grain\" parameters (they exist for group_stat and "
       "period_stat only)"},
      {Item("describe", {"amount"}, "", "week"),
       "op \"describe\" takes no \"agg\"/\"grain\" parameters (they exist for group_stat and "
       "period_stat only)"},
      {Item("group_stat", {"region", "amount"}, "count"),
       "op \"group_stat\" needs exactly 1 columns (category), got 2"},
      {Item("group_stat", {"region"}, "mean"),
       "op \"group_stat\" needs exactly 2 columns (category[, number]), got 1"},
      {Item("period_stat", {"day", "amount"}, "count", "week"),
       "op \"period_stat\" needs exactly 1 columns (date), got 2"},
      {Item("stratified_diff", {"amount", "region"}),
       "op \"stratified_diff\" needs exactly 3 columns (number, category group, category "
       "stratum), got 2"},
      {Item("pearson", {"amount", "nope"}), "dataset \"sales\" has no column \"nope\""},
      {Item("pearson", {"Amount", "cost"}), "dataset \"sales\" has no column \"Amount\""},
      {Item("group_diff", {"amount", "flag"}),
       "op \"group_diff\" column \"flag\" must be a category column, it is boolean"},
      {Item("period_diff", {"region", "amount"}),
       "op \"period_diff\" column \"region\" must be a date column, it is string"},
      {Item("weighted_mean", {"amount", "day"}),
       "op \"weighted_mean\" column \"day\" must be a number column, it is date"},
      {Item("group_stat", {"day"}, "count"),
       "op \"group_stat\" column \"day\" must be a category column, it is date"},
      {Item("describe", {"amount"}), ""},
      {Item("group_stat", {"region"}, "count"), ""},
      {Item("period_stat", {"day"}, "count", "quarter"), ""},
      {Item("stratified_diff", {"amount", "region", "store"}), ""},
  };
  parser::Table t = sales();
  for (Case& c : cases) {
    auto got = ValidateItem(t, c.item);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.item.Op << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.want;
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

TEST(ValidateItem, FilterIsCheckedLastWithItsPathAndNumbersAreNormalised) {
  parser::Table t = sales();
  AnalysisItem bad = Item("describe", {"amount"});
  bad.Filter = Leaf("nope", "eq", "1");
  auto got = ValidateItem(t, bad);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message().rfind("filter: filter", 0), 0u) << got.error().Message();

  // A column error comes before the filter's.
  AnalysisItem both = Item("describe", {"nope"});
  both.Filter = Leaf("nope", "eq", "1");
  got = ValidateItem(t, both);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "dataset \"sales\" has no column \"nope\"");

  AnalysisItem ok = Item("describe", {"amount"});
  ok.Filter = Leaf("amount", "gt", "1.50");
  ASSERT_TRUE(ValidateItem(t, ok).has_value());
  EXPECT_TRUE(ok.Filter->Value.IsNumber());
  EXPECT_EQ(ok.Filter->Describe(), "amount gt 1.5");
}

Result result(std::string id) {
  Result r;
  r.ID = std::move(id);
  r.Dataset = "sales";
  r.Columns = {"amount"};
  r.Op = "describe";
  r.Method = "m";
  r.Limit = "l";
  return r;
}

TEST(Registry, KeepsInsertionOrderAndRefusesEmptyOrRepeatedIds) {
  Registry reg = NewRegistry();
  EXPECT_EQ(reg.Len(), 0u);
  ASSERT_TRUE(reg.Add(result("r2")).has_value());
  ASSERT_TRUE(reg.Add(result("r1")).has_value());

  auto dup = reg.Add(result("r2"));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Message(), "results: duplicate result id \"r2\"");
  auto empty = reg.Add(result(""));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "results: empty result id");

  EXPECT_EQ(reg.Len(), 2u);
  std::vector<Result> all = reg.All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].ID, "r2");
  EXPECT_EQ(all[1].ID, "r1");
}

TEST(Registry, JSONWritesKeysInOrderAndLeavesOutEmptyFields) {
  EXPECT_EQ(*NewRegistry().JSON(), "[]");

  Registry reg;
  ASSERT_TRUE(reg.Add(result("bare")).has_value());
  EXPECT_EQ(*reg.JSON(),
            "[{\"id\":\"bare\",\"dataset\":\"sales\",\"columns\":[\"amount\"],\"op\":\"describe\","
            "\"n_total\":0,\"n_valid\":0,\"n_excluded\":0,\"available\":false,\"method\":\"m\","
            "\"limitation\":\"l\"}]");

  Result full = result("full");
  full.Question = "a<b & c>d?";
  full.NTotal = 10;
  full.NValid = 8;
  full.NExcluded = 2;
  full.Value = 0.5;
  full.Unit = "mean_difference";
  full.Available = true;
  full.Reason = "r";
  full.EffectSize = 1e-7;
  full.EffectUnit = "hedges_g";
  full.EffectSizeReason = "e";
  full.Groups = {GroupStat{.Label = "a", .N = 3, .Mean = 1.5, .Value = 2, .Share = 0.25},
                 GroupStat{.Label = "b", .N = 1, .Mean = 0, .Value = {}, .Share = {}}};
  full.Strata = {StratumDiff{.Label = "s",
                             .Diff = -1,
                             .EffectSize = {},
                             .N = 4,
                             .Available = true,
                             .Reason = "",
                             .EffectReason = "z"},
                 StratumDiff{.Label = "t",
                             .Diff = {},
                             .EffectSize = {},
                             .N = 1,
                             .Available = false,
                             .Reason = "why",
                             .EffectReason = ""}};
  full.Reversal = false;
  full.ValueWithout = 1e21;
  full.Stability = "stable";
  full.Stats = {{"q1", 1}, {"max", 2}};
  full.Filter = "x gt 1";
  full.NFilteredOut = 3;
  full.NOutsideStrata = 1;
  Registry two;
  ASSERT_TRUE(two.Add(full).has_value());
  EXPECT_EQ(*two.JSON(),
            "[{\"id\":\"full\",\"dataset\":\"sales\",\"columns\":[\"amount\"],\"op\":\"describe\","
            "\"question\":\"a\\u003cb \\u0026 c\\u003ed?\",\"n_total\":10,\"n_valid\":8,"
            "\"n_excluded\":2,\"value\":0.5,\"unit\":\"mean_difference\",\"available\":true,"
            "\"reason\":\"r\",\"method\":\"m\",\"limitation\":\"l\",\"effect_size\":1e-7,"
            "\"effect_unit\":\"hedges_g\",\"effect_size_reason\":\"e\","
            "\"groups\":[{\"label\":\"a\",\"n\":3,\"mean\":1.5,\"value\":2,\"share\":0.25},"
            "{\"label\":\"b\",\"n\":1,\"mean\":0}],"
            "\"strata\":[{\"label\":\"s\",\"diff\":-1,\"n\":4,\"available\":true,"
            "\"effect_reason\":\"z\"},{\"label\":\"t\",\"n\":1,\"available\":false,"
            "\"reason\":\"why\"}],\"simpson_reversal\":false,"
            "\"value_without_most_influential\":1e+21,\"stability\":\"stable\","
            "\"stats\":{\"max\":2,\"q1\":1},\"filter\":\"x gt 1\",\"n_filtered_out\":3,"
            "\"n_outside_strata\":1}]");
}

TEST(Registry, JSONReadsBackIntoTheSameResults) {
  Result r = result("one");
  r.Value = 0.1;
  r.Reversal = true;
  r.Groups = {GroupStat{.Label = "a", .N = 2, .Mean = 0.3, .Value = {}, .Share = {}}};
  r.Stats = {{"mean", 2.5}};
  Registry reg;
  ASSERT_TRUE(reg.Add(r).has_value());
  std::vector<Result> back;
  ASSERT_TRUE(jsonx::Unmarshal(*reg.JSON(), back).has_value());
  EXPECT_EQ(back, reg.All());
}

}  // namespace
}  // namespace orvinta::results
