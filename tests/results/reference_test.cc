// Plain reference forms beside the fast paths of the executors: ranks by
// counting, ranks after removing a value by ranking again, the two-group
// comparison through a map of every label, the period statistic over a
// literal copy of the dated rows, and the filter step over a copy of every
// column.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fixture.h"
#include "results/internal/radix.h"
#include "results/internal/stats.h"
#include "results/results.h"
#include "transform/transform.h"

namespace orvinta::results {
namespace {

using namespace testing;

std::vector<double> list(const base::BigVector<double>& v) {
  return std::vector<double>(v.begin(), v.end());
}

std::vector<double> naiveRanks(const std::vector<double>& v) {
  std::vector<double> out;
  for (double a : v) {
    double less = 0, equal = 0;
    for (double b : v) {
      if (b < a) ++less;
      if (b == a) ++equal;
    }
    out.push_back(less + (equal + 1) / 2);
  }
  return out;
}

std::vector<double> randomValues(std::mt19937_64& rng, size_t n) {
  std::vector<double> v;
  for (size_t i = 0; i < n; ++i) {
    switch (rng() % 4) {
      case 0:
        v.push_back(static_cast<double>(rng() % 5));  // many ties
        break;
      case 1:
        v.push_back(rng() % 2 == 0 ? -0.0 : 0.0);
        break;
      default:
        v.push_back(std::ldexp(static_cast<double>(rng() % 1000) - 500, -3));
    }
  }
  return v;
}

TEST(Reference, AverageRanksCountEveryValue) {
  std::mt19937_64 rng(1);
  for (int round = 0; round < 200; ++round) {
    std::vector<double> v = randomValues(rng, rng() % 40);
    EXPECT_EQ(list(internal::averageRanks(v)), naiveRanks(v));
  }
}

TEST(Reference, RanksWithoutOneValueAreRanksOfTheRest) {
  std::mt19937_64 rng(2);
  for (int round = 0; round < 200; ++round) {
    std::vector<double> v = randomValues(rng, 1 + rng() % 40);
    std::vector<double> ranks = list(internal::averageRanks(v));
    size_t skip = rng() % v.size();
    std::vector<double> rest = v;
    rest.erase(rest.begin() + static_cast<ptrdiff_t>(skip));
    internal::dropRank(v, ranks, skip);
    ranks.erase(ranks.begin() + static_cast<ptrdiff_t>(skip));
    EXPECT_EQ(ranks, list(internal::averageRanks(rest)));
  }
}

TEST(Reference, OrderKeysOrderLikeTheirDoubles) {
  const double big = std::numeric_limits<double>::max();
  const double tiny = std::numeric_limits<double>::denorm_min();
  std::vector<double> v = {-big, -1e300, -2.5, -1, -tiny, -0.0, 0.0, tiny, 1e-300, 1, 2.5, big};
  for (size_t i = 0; i < v.size(); ++i) {
    for (size_t j = 0; j < v.size(); ++j) {
      EXPECT_EQ(internal::orderKey(v[i]) < internal::orderKey(v[j]), v[i] < v[j])
          << v[i] << " " << v[j];
      EXPECT_EQ(internal::orderKey(v[i]) == internal::orderKey(v[j]), v[i] == v[j])
          << v[i] << " " << v[j];
    }
  }
}

TEST(Reference, RadixSortIsAStableSort) {
  struct Rec {
    double key;
    size_t pos;
  };
  std::mt19937_64 rng(6);
  base::BigBuffer<Rec> scratch;
  for (int round = 0; round < 100; ++round) {
    std::vector<double> keys = randomValues(rng, rng() % 300);
    if (round % 3 == 0) {
      for (double& k : keys) k = k * 1e200;
    }
    std::vector<Rec> got, want;
    for (size_t i = 0; i < keys.size(); ++i) got.push_back(Rec{keys[i], i});
    want = got;
    internal::radixSort(std::span<Rec>(got), scratch,
                        [](const Rec& r) { return internal::orderKey(r.key); });
    std::stable_sort(want.begin(), want.end(),
                     [](const Rec& a, const Rec& b) { return a.key < b.key; });
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].pos, want[i].pos) << round << " " << i;
  }
}

// y (number), g and s (categories), d (date), w (number), z (unused text).
parser::Table randomTable(std::mt19937_64& rng, size_t rows, size_t labels) {
  static const char* kLabels[] = {
      "b", "a", "", "c", "é", "a ", "a label longer than sixteen", "a label longer than sixteeN"};
  static const char* kDates[] = {"2024-01-31", "2024-02-01", "2023-12-31T23:00:00-02:00",
                                 "2024-05-05", "x",          "0001-01-01",
                                 "2025-07-14", "2024-02-29"};
  parser::TableBuilder b({{"y", Type::kNumber},
                          {"g", Type::kString},
                          {"s", Type::kString},
                          {"d", Type::kDate},
                          {"w", Type::kNumber},
                          {"z", Type::kString}});
  for (size_t r = 0; r < rows; ++r) {
    std::vector<Cell> row;
    uint64_t k = rng() % 10;
    row.push_back(k == 0   ? Null()
                  : k == 1 ? N(std::nan(""))
                           : N(static_cast<double>(rng() % 100) / 4 - 5));
    row.push_back(rng() % 8 == 0 ? Null() : T(kLabels[rng() % labels]));
    row.push_back(rng() % 8 == 0 ? Null() : T(kLabels[(rng() % 4) * 2]));
    row.push_back(rng() % 8 == 0 ? Null() : T(kDates[rng() % 8]));
    row.push_back(N(static_cast<double>(rng() % 7)));
    row.push_back(T("unused"));
    b.AppendRow(row);
  }
  return b.Finish();
}

TEST(Reference, GroupDiffMatchesAMapOfEveryLabel) {
  std::mt19937_64 rng(3);
  for (int round = 0; round < 300; ++round) {
    parser::Table t = randomTable(rng, rng() % 30, 1 + rng() % 8);
    internal::GroupDiff got = internal::groupDiff(t, 0, 1, nullptr);
    std::map<std::string, std::vector<double>> groups;
    for (size_t r = 0; r < t.RowCount(); ++r) {
      Cell g = t.At(r, 1), y = t.At(r, 0);
      if (g.IsText() && !g.Text().empty() && y.IsNumber() && std::isfinite(y.Number())) {
        groups[std::string(g.Text())].push_back(y.Number());
      }
    }
    if (groups.size() != 2) {
      EXPECT_NE(got.reason, "") << round;
      EXPECT_NE(got.reason.find(groups.size() < 2 ? "fewer than 2" : std::to_string(groups.size())),
                std::string::npos)
          << got.reason;
      continue;
    }
    auto a = groups.begin(), b = std::next(a);
    if (a->second.size() < 2 || b->second.size() < 2) {
      EXPECT_NE(got.reason.find("fewer than 2 valid observations"), std::string::npos);
      continue;
    }
    ASSERT_EQ(got.reason, "") << round;
    ASSERT_EQ(got.groups.size(), 2u);
    EXPECT_EQ(got.groups[0].Label, a->first);
    EXPECT_EQ(got.groups[0].N, static_cast<int64_t>(a->second.size()));
    EXPECT_EQ(got.groups[0].Mean, internal::meanHalves(a->second));
    EXPECT_EQ(got.groups[1].Label, b->first);
    EXPECT_EQ(got.diff, internal::meanHalves(b->second) - internal::meanHalves(a->second));
  }
}

TEST(Reference, StrataMatchAComparisonOfEachStratumAlone) {
  std::mt19937_64 rng(7);
  int computed = 0;
  for (int round = 0; round < 300; ++round) {
    parser::Table t = randomTable(rng, rng() % 60, 2 + rng() % 2);
    Result got = Exec(t, Item("stratified_diff", {"y", "g", "s"}));
    if (!got.Available) continue;
    ++computed;
    std::map<std::string, std::vector<size_t>> strata;
    int64_t outside = 0;
    for (size_t r = 0; r < t.RowCount(); ++r) {
      Cell s = t.At(r, 2), g = t.At(r, 1), y = t.At(r, 0);
      if (s.IsText() && !s.Text().empty()) {
        strata[std::string(s.Text())].push_back(r);
      } else if (g.IsText() && !g.Text().empty() && y.IsNumber() && std::isfinite(y.Number())) {
        ++outside;
      }
    }
    EXPECT_EQ(got.NOutsideStrata, outside);
    ASSERT_EQ(got.Strata.size(), strata.size());
    size_t i = 0;
    for (const auto& [label, rows] : strata) {
      parser::TableBuilder b(t.Columns());
      for (size_t r : rows) {
        std::vector<Cell> row;
        for (size_t c = 0; c < t.ColumnCount(); ++c) row.push_back(t.At(r, c));
        b.AppendRow(row);
      }
      parser::Table alone = b.Finish();
      internal::GroupDiff want = internal::groupDiff(alone, 0, 1, nullptr);
      const StratumDiff& sd = got.Strata[i++];
      EXPECT_EQ(sd.Label, label);
      EXPECT_EQ(sd.N, static_cast<int64_t>(rows.size()));
      EXPECT_EQ(sd.Reason, want.reason) << label;
      EXPECT_EQ(sd.Available, want.reason.empty());
      if (want.reason.empty()) {
        EXPECT_EQ(sd.Diff, want.diff);
        EXPECT_EQ(sd.EffectSize, want.g);
        EXPECT_EQ(sd.EffectReason, want.effectReason);
      }
    }
  }
  EXPECT_GT(computed, 50);
}

// The period statistic as a literal copy of every dated row with its label
// appended, aggregated by the pipeline.
internal::Lines literalPeriods(const parser::Table& t, const AnalysisItem& item) {
  std::vector<parser::Column> cols = t.Columns();
  cols.push_back({std::string(kPeriodColumn), Type::kString});
  parser::TableBuilder b(cols);
  size_t dc = static_cast<size_t>(t.ColumnIndex(item.Columns[0]));
  std::vector<std::string> labels;
  labels.reserve(t.RowCount());
  for (size_t r = 0; r < t.RowCount(); ++r) {
    std::optional<double> s = internal::dateValue(t.At(r, dc));
    if (!s) continue;
    labels.push_back(
        internal::periodLabel(*s, item.Grain, item.Calendar ? &*item.Calendar : nullptr));
    std::vector<Cell> row;
    for (size_t c = 0; c < t.ColumnCount(); ++c) row.push_back(t.At(r, c));
    row.push_back(T(labels.back()));
    b.AppendRow(row);
  }
  parser::Table copy = b.Finish();
  transform::Spec spec;
  spec.GroupBy = {std::string(kPeriodColumn)};
  transform::Agg agg;
  if (item.Agg == "count") {
    agg.Op = "count";
  } else {
    agg.Column = item.Columns.back();
    agg.Op = item.Agg == "mean" ? "avg" : item.Agg;
  }
  spec.Aggs = {agg};
  spec.Sort = {{std::string(kPeriodColumn), false}};
  auto out = transform::ApplyDetailed(copy, spec);
  EXPECT_TRUE(out.has_value());
  return internal::groupsFromTransform(item.Agg, *out);
}

TEST(Reference, PeriodStatMatchesALiteralCopyOfTheDatedRows) {
  std::mt19937_64 rng(4);
  const char* grains[] = {"month", "quarter", "week"};
  const char* aggs[] = {"sum", "mean", "count"};
  for (int round = 0; round < 120; ++round) {
    parser::Table t = randomTable(rng, rng() % 40, 4);
    AnalysisItem item = Item("period_stat", {"d", "y"}, aggs[rng() % 3], grains[rng() % 3]);
    if (item.Agg == "count") item.Columns.pop_back();
    if (rng() % 2 == 0) item.Calendar = Calendar{.WeekStart = "sun", .FiscalYearStart = 7};
    Result got = Exec(t, item);
    internal::Lines want = literalPeriods(t, item);
    if (want.lines.empty() || !want.anyValue) {
      EXPECT_FALSE(got.Available) << round;
      continue;
    }
    ASSERT_LE(want.lines.size(), kMaxListedGroups);
    EXPECT_EQ(got.Groups, want.lines) << round;
    EXPECT_EQ(got.NValid, want.sumN) << round;
  }
}

// The table of the rows that Match keeps, every column copied.
parser::Table literalFilter(const parser::Table& t, const transform::Filter& f) {
  parser::TableBuilder b(t.Columns());
  for (size_t r = 0; r < t.RowCount(); ++r) {
    if (!f.Match(t, r)) continue;
    std::vector<Cell> row;
    for (size_t c = 0; c < t.ColumnCount(); ++c) row.push_back(t.At(r, c));
    b.AppendRow(row);
  }
  return b.Finish();
}

TEST(Reference, FilterStepMatchesACopyOfEveryColumn) {
  std::mt19937_64 rng(5);
  std::vector<AnalysisItem> items = {
      Item("describe", {"y"}),
      Item("pearson", {"y", "w"}),
      Item("spearman", {"w", "y"}),
      Item("group_diff", {"y", "g"}),
      Item("stratified_diff", {"y", "g", "s"}),
      Item("period_diff", {"d", "y"}),
      Item("ratio_of_sums", {"y", "w"}),
      Item("weighted_mean", {"y", "w"}),
      Item("group_stat", {"s", "y"}, "sum"),
      Item("group_stat", {"g"}, "count"),
      Item("period_stat", {"d", "w"}, "mean", "quarter"),
  };
  std::vector<transform::Filter> filters = {
      Leaf("w", "ge", "2"),
      Leaf("z", "eq", "\"unused\""),
      Leaf("g", "in", "[\"a\", \"b\"]"),
      Leaf("d", "lt", "\"2024-03-01\""),
  };
  for (int round = 0; round < 40; ++round) {
    parser::Table t = randomTable(rng, 20 + rng() % 40, 2 + rng() % 2);
    for (const transform::Filter& f : filters) {
      for (const AnalysisItem& base : items) {
        AnalysisItem filtered = base;
        filtered.Filter = f;
        Result got = Exec(t, filtered);
        transform::Filter norm = f;
        transform::NormalizeFilterNumbers(norm);
        parser::Table copy = literalFilter(t, norm);
        Result want = Exec(copy, base);
        EXPECT_EQ(got.NFilteredOut, static_cast<int64_t>(t.RowCount() - copy.RowCount()));
        EXPECT_EQ(got.Filter, norm.Describe());
        want.NFilteredOut = got.NFilteredOut;
        want.Filter = got.Filter;
        EXPECT_EQ(got, want) << base.Op << " " << norm.Describe();
      }
    }
  }
}

}  // namespace
}  // namespace orvinta::results
