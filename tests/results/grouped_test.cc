#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "fixture.h"
#include "results/internal/stats.h"
#include "results/results.h"

// Expected values are worked out by hand.

namespace orvinta::results {
namespace {

using namespace testing;

// c (category) and v (number); an empty category and a NaN value are nulls.
parser::Table categories(const std::vector<std::pair<std::string, double>>& rows) {
  parser::TableBuilder b({{"c", Type::kString}, {"v", Type::kNumber}});
  for (const auto& [c, v] : rows) {
    b.AppendRow(std::vector<Cell>{c.empty() ? Null() : T(c), std::isnan(v) ? Null() : N(v)});
  }
  return b.Finish();
}

// d (date) and v (number); an empty date and a NaN value are nulls.
parser::Table groupedDated(const std::vector<std::pair<std::string, double>>& rows) {
  parser::TableBuilder b({{"d", Type::kDate}, {"v", Type::kNumber}});
  for (const auto& [d, v] : rows) {
    b.AppendRow(std::vector<Cell>{d.empty() ? Null() : T(d), std::isnan(v) ? Null() : N(v)});
  }
  return b.Finish();
}

constexpr double kGroupedNaN = std::numeric_limits<double>::quiet_NaN();

// One expected line: label, n, value (NaN: absent), share (NaN: absent).
struct Line {
  std::string label;
  int64_t n;
  double value;
  double share;
};

void expectLines(const Result& r, const std::vector<Line>& want, const std::string& name) {
  SCOPED_TRACE(name);
  ASSERT_EQ(r.Groups.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const GroupStat& g = r.Groups[i];
    EXPECT_EQ(g.Label, want[i].label) << i;
    EXPECT_EQ(g.N, want[i].n) << i;
    EXPECT_EQ(g.Mean, 0) << i;
    ASSERT_EQ(g.Value.has_value(), !std::isnan(want[i].value)) << i;
    if (g.Value) {
      EXPECT_EQ(*g.Value, want[i].value) << i;
    }
    ASSERT_EQ(g.Share.has_value(), !std::isnan(want[i].share)) << i;
    if (g.Share) {
      EXPECT_NEAR(*g.Share, want[i].share, 1e-15) << i;
    }
  }
}

TEST(GroupStat, LinesValuesAndShares) {
  struct Case {
    std::string name;
    std::string agg;
    std::vector<std::pair<std::string, double>> rows;
    std::vector<Line> lines;
    int64_t nValid, nExcluded;
  };
  // b 5 + 3, a 8, c -1 + 2, a null category, a null measure in d.
  std::vector<std::pair<std::string, double>> base = {
      {"b", 5}, {"a", 8}, {"c", -1}, {"b", 3}, {"", 4}, {"c", 2}, {"d", kGroupedNaN}};
  std::vector<Case> cases = {
      // Equal sums 8 order by label; d has no value and comes last. Total 17.
      {"sum",
       "sum",
       base,
       {{"a", 1, 8, 8.0 / 17},
        {"b", 2, 8, 8.0 / 17},
        {"c", 2, 1, 1.0 / 17},
        {"d", 0, kGroupedNaN, kGroupedNaN}},
       5,
       2},
      {"count",
       "count",
       base,
       {{"b", 2, 2, 2.0 / 6}, {"c", 2, 2, 2.0 / 6}, {"a", 1, 1, 1.0 / 6}, {"d", 1, 1, 1.0 / 6}},
       6,
       1},
      {"mean without shares",
       "mean",
       base,
       {{"a", 1, 8, kGroupedNaN},
        {"b", 2, 4, kGroupedNaN},
        {"c", 2, 0.5, kGroupedNaN},
        {"d", 0, kGroupedNaN, kGroupedNaN}},
       5,
       2},
      {"min",
       "min",
       base,
       {{"a", 1, 8, kGroupedNaN},
        {"b", 2, 3, kGroupedNaN},
        {"c", 2, -1, kGroupedNaN},
        {"d", 0, kGroupedNaN, kGroupedNaN}},
       5,
       2},
      {"max",
       "max",
       base,
       {{"a", 1, 8, kGroupedNaN},
        {"b", 2, 5, kGroupedNaN},
        {"c", 2, 2, kGroupedNaN},
        {"d", 0, kGroupedNaN, kGroupedNaN}},
       5,
       2},
      // A negative group sum: no line has a share.
      {"negative sum",
       "sum",
       {{"a", 2}, {"b", -3}, {"a", 1}},
       {{"a", 2, 3, kGroupedNaN}, {"b", 1, -3, kGroupedNaN}},
       3,
       0},
      // Sums of 0 only: the total is not above 0.
      {"zero total",
       "sum",
       {{"a", 0}, {"b", 0}},
       {{"a", 1, 0, kGroupedNaN}, {"b", 1, 0, kGroupedNaN}},
       2,
       0},
      // Each sum is finite, their total is not: no shares rather than 0.
      {"overflowing total",
       "sum",
       {{"a", 1e308}, {"b", 1e308}, {"c", 1}},
       {{"a", 1, 1e308, kGroupedNaN}, {"b", 1, 1e308, kGroupedNaN}, {"c", 1, 1, kGroupedNaN}},
       3,
       0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> cols = {"c"};
    if (c.agg != "count") cols.push_back("v");
    Result r = Exec(categories(c.rows), Item("group_stat", cols, c.agg));
    EXPECT_TRUE(r.Available) << c.name;
    EXPECT_EQ(r.Reason, "") << c.name;
    expectLines(r, c.lines, c.name);
    EXPECT_EQ(r.NValid, c.nValid) << c.name;
    EXPECT_EQ(r.NExcluded, c.nExcluded) << c.name;
    EXPECT_EQ(r.Unit, "") << c.name;
    EXPECT_FALSE(r.Value.has_value()) << c.name;
  }
}

TEST(GroupStat, UnavailableAndFailing) {
  Result none = Exec(categories({{"", 1}, {"", 2}}), Item("group_stat", {"c", "v"}, "sum"));
  EXPECT_FALSE(none.Available);
  EXPECT_EQ(none.Reason, "group column has no non-null values in the sample");
  EXPECT_EQ(none.NValid, 0);
  EXPECT_EQ(none.NExcluded, 0);
  EXPECT_TRUE(none.Groups.empty());

  Result valueless = Exec(categories({{"a", kGroupedNaN}, {"b", kGroupedNaN}}),
                          Item("group_stat", {"c", "v"}, "mean"));
  EXPECT_FALSE(valueless.Available);
  EXPECT_EQ(valueless.Reason,
            "no group has a valid aggregate (no valid observations of the measure)");
  EXPECT_EQ(valueless.NValid, 0);
  EXPECT_EQ(valueless.NExcluded, 0);
  EXPECT_TRUE(valueless.Groups.empty());

  // One group's sum overflows: the pipeline's error, wrapped.
  AnalysisItem item = Item("group_stat", {"c", "v"}, "sum");
  auto got = ExecuteItem(categories({{"a", 1e308}, {"a", 1e308}}), item);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "results: group_stat: transform: aggregate sum_v in group [\"a\"]: sum(v) is not "
            "representable as a finite float64");
}

TEST(GroupStat, ListsTheTop30OfMoreGroupsWithSharesOfTheFullTotal) {
  // c01 .. c35 with sums 1 .. 35 (c35 twice, 17.5 each): total 630.
  std::vector<std::pair<std::string, double>> rows;
  for (int i = 1; i <= 35; ++i) {
    char label[8];
    std::snprintf(label, sizeof label, "c%02d", i);
    if (i == 35) {
      rows.emplace_back(label, 17.5);
      rows.emplace_back(label, 17.5);
    } else {
      rows.emplace_back(label, i);
    }
  }
  rows.emplace_back("", 1000);
  Result r = Exec(categories(rows), Item("group_stat", {"c", "v"}, "sum"));
  ASSERT_TRUE(r.Available);
  ASSERT_EQ(r.Groups.size(), 30u);
  EXPECT_EQ(r.Groups[0].Label, "c35");
  EXPECT_EQ(r.Groups[0].N, 2);
  EXPECT_NEAR(*r.Groups[0].Share, 35.0 / 630, 1e-15);
  EXPECT_EQ(r.Groups[29].Label, "c06");
  double shares = 0;
  for (const GroupStat& g : r.Groups) shares += *g.Share;
  EXPECT_NEAR(shares, (630.0 - 15) / 630, 1e-12);
  EXPECT_EQ(r.NValid, 36);
  EXPECT_EQ(r.NExcluded, 1);
  const std::string note =
      "; only the top 30 of 35 groups are listed; shares are of the full total over all groups";
  ASSERT_GT(r.Limit.size(), note.size());
  EXPECT_EQ(r.Limit.substr(r.Limit.size() - note.size()), note);
  EXPECT_EQ(r.Limit.substr(0, r.Limit.size() - note.size()),
            "share is given only for count/sum over non-negative totals; when more than 30 "
            "groups exist, only the top 30 by value are listed (shares stay of the full total)");
}

TEST(GroupStat, ThirtyGroupsAreNotCut) {
  std::vector<std::pair<std::string, double>> rows;
  for (int i = 0; i < 30; ++i) rows.emplace_back("g" + std::to_string(i), 1);
  Result r = Exec(categories(rows), Item("group_stat", {"c"}, "count"));
  EXPECT_EQ(r.Groups.size(), 30u);
  EXPECT_EQ(r.Limit.find("groups are listed"), std::string::npos);
}

TEST(PeriodStat, Labels) {
  using internal::periodLabel;
  auto at = [](const char* text) {
    std::optional<double> s = internal::dateValue(T(text));
    EXPECT_TRUE(s.has_value()) << text;
    return s.value_or(0);
  };
  Calendar fiscal4{.WeekStart = "", .FiscalYearStart = 4};
  Calendar fiscal1{.WeekStart = "mon", .FiscalYearStart = 1};
  Calendar sunday{.WeekStart = "sun", .FiscalYearStart = 0};
  Calendar upper{.WeekStart = "Sun", .FiscalYearStart = 0};
  struct Case {
    const char* date;
    const char* grain;
    const Calendar* cal;
    const char* want;
  };
  std::vector<Case> cases = {
      {"2024-03-15", "quarter", &fiscal4, "2023-FQ4"},
      {"2024-04-01", "quarter", &fiscal4, "2024-FQ1"},
      {"2024-12-31", "quarter", &fiscal4, "2024-FQ3"},
      {"2025-01-10", "quarter", &fiscal4, "2024-FQ4"},
      {"2024-03-15", "quarter", &fiscal1, "2024-Q1"},
      {"2024-03-15", "quarter", nullptr, "2024-Q1"},
      {"2024-10-01", "quarter", nullptr, "2024-Q4"},
      {"2024-01-03", "week", nullptr, "2024-01-01"},
      {"2024-01-03", "week", &sunday, "2023-12-31"},
      {"2024-01-03", "week", &upper, "2024-01-01"},
      {"2024-01-07", "week", nullptr, "2024-01-01"},
      {"2024-01-07", "week", &sunday, "2024-01-07"},
      {"2024-01-01", "week", nullptr, "2024-01-01"},
      {"2024-03-31T23:30:00-05:00", "month", nullptr, "2024-04"},
      {"2024-04-01T02:00:00+05:00", "month", nullptr, "2024-03"},
      {"2024-04-01T02:00:00+05:00", "week", nullptr, "2024-03-25"},
      {"2024-02-29", "day", nullptr, "2024-02"},
      {"1969-12-31T23:59:59Z", "month", nullptr, "1969-12"},
      {"1969-12-31T23:59:59Z", "week", nullptr, "1969-12-29"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(periodLabel(at(c.date), c.grain, c.cal), c.want) << c.date << " " << c.grain;
  }
}

TEST(PeriodStat, AggregatesByPeriodInChronologicalOrder) {
  std::vector<std::pair<std::string, double>> rows = {
      {"2024-02-10", 5}, {"2024-01-05", 1},   {"not a date", 7},   {"2024-02-20", kGroupedNaN},
      {"", 3},           {"2024-01-31", 2.5}, {"0001-01-01", 100}, {" 2024-03-01 ", 4}};
  struct Case {
    std::string agg;
    std::vector<Line> lines;
    int64_t nValid;
  };
  std::vector<Case> cases = {
      {"sum",
       {{"2024-01", 2, 3.5, 3.5 / 12.5}, {"2024-02", 1, 5, 5 / 12.5}, {"2024-03", 1, 4, 4 / 12.5}},
       4},
      {"mean",
       {{"2024-01", 2, 1.75, kGroupedNaN},
        {"2024-02", 1, 5, kGroupedNaN},
        {"2024-03", 1, 4, kGroupedNaN}},
       4},
      {"count", {{"2024-01", 2, 2, 0.4}, {"2024-02", 2, 2, 0.4}, {"2024-03", 1, 1, 0.2}}, 5},
  };
  for (const Case& c : cases) {
    std::vector<std::string> cols = {"d"};
    if (c.agg != "count") cols.push_back("v");
    Result r = Exec(groupedDated(rows), Item("period_stat", cols, c.agg, "month"));
    ASSERT_TRUE(r.Available) << c.agg;
    expectLines(r, c.lines, c.agg);
    EXPECT_EQ(r.NTotal, 8) << c.agg;
    EXPECT_EQ(r.NValid, c.nValid) << c.agg;
    EXPECT_EQ(r.NExcluded, 8 - c.nValid) << c.agg;
  }
}

TEST(PeriodStat, FiscalQuartersAndWeeksFromTheCalendar) {
  auto rows =
      groupedDated({{"2024-03-15", 1}, {"2024-04-01", 2}, {"2024-12-31", 3}, {"2025-01-10", 4}});
  AnalysisItem item = Item("period_stat", {"d", "v"}, "sum", "quarter");
  item.Calendar = Calendar{.WeekStart = "", .FiscalYearStart = 4};
  Result r = Exec(rows, item);
  expectLines(r,
              {{"2023-FQ4", 1, 1, 0.1},
               {"2024-FQ1", 1, 2, 0.2},
               {"2024-FQ3", 1, 3, 0.3},
               {"2024-FQ4", 1, 4, 0.4}},
              "fiscal");

  AnalysisItem week = Item("period_stat", {"d"}, "count", "week");
  week.Calendar = Calendar{.WeekStart = "sun", .FiscalYearStart = 0};
  Result w = Exec(groupedDated({{"2024-01-03", 1}, {"2024-01-06", 1}, {"2024-01-07", 1}}), week);
  expectLines(w, {{"2023-12-31", 2, 2, 2.0 / 3}, {"2024-01-07", 1, 1, 1.0 / 3}}, "week");
}

TEST(PeriodStat, ListsTheLatest30Periods) {
  // 40 months from 2021-01 to 2024-04, one row each, values 1 .. 40.
  std::vector<std::pair<std::string, double>> rows;
  for (int i = 0; i < 40; ++i) {
    char d[32];
    std::snprintf(d, sizeof d, "%04d-%02d-15", 2021 + i / 12, 1 + i % 12);
    rows.emplace_back(d, i + 1);
  }
  Result r = Exec(groupedDated(rows), Item("period_stat", {"d", "v"}, "sum", "month"));
  ASSERT_EQ(r.Groups.size(), 30u);
  EXPECT_EQ(r.Groups.front().Label, "2021-11");
  EXPECT_NEAR(*r.Groups.front().Share, 11.0 / 820, 1e-15);
  EXPECT_EQ(r.Groups.back().Label, "2024-04");
  EXPECT_EQ(r.NValid, 40);
  const std::string note = "; only the latest 30 of 40 periods are listed";
  EXPECT_EQ(r.Limit.substr(r.Limit.size() - note.size()), note);
}

TEST(PeriodStat, UnavailableAndFailing) {
  Result none = Exec(groupedDated({{"soon", 1}, {"", 2}, {"0001-01-01", 3}}),
                     Item("period_stat", {"d"}, "count", "month"));
  EXPECT_FALSE(none.Available);
  EXPECT_EQ(none.Reason, "no rows with a parseable date in the sample");
  EXPECT_EQ(none.NValid, 0);
  EXPECT_EQ(none.NExcluded, 0);

  Result valueless = Exec(groupedDated({{"2024-01-01", kGroupedNaN}}),
                          Item("period_stat", {"d", "v"}, "sum", "month"));
  EXPECT_FALSE(valueless.Available);
  EXPECT_EQ(valueless.Reason,
            "no period has a valid aggregate (no valid observations of the measure)");

  parser::Table clash = MakeTable({{"d", Type::kDate}, {"__orvinta_period", Type::kString}},
                                  {{T("2024-01-01"), T("x")}});
  AnalysisItem item = Item("period_stat", {"d"}, "count", "month");
  auto got = ExecuteItem(clash, item);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "results: period_stat: source column \"__orvinta_period\" collides with the internal "
            "period column");
  // Also when a filter keeps only other columns' rows.
  item.Filter = Leaf("d", "not_null", "null");
  got = ExecuteItem(clash, item);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Message().find("collides"), std::string::npos);
}

}  // namespace
}  // namespace orvinta::results
