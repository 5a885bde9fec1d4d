#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "fixture.h"
#include "parser/parser.h"
#include "transform/internal/stages.h"
#include "transform/transform.h"

namespace orvinta::transform {
namespace {

using namespace testing;

constexpr double kMax = std::numeric_limits<double>::max();

Bin mkBin(std::string col, int64_t steps = 0, std::optional<double> lo = std::nullopt,
          std::optional<double> hi = std::nullopt) {
  Bin b;
  b.Column = std::move(col);
  b.Steps = steps;
  b.Min = lo;
  b.Max = hi;
  return b;
}

parser::Table numbers(const std::vector<Cell>& cells) {
  parser::TableBuilder b({{"x", Type::kNumber}, {"i", Type::kNumber}});
  double i = 0;
  for (const Cell& c : cells) {
    Cell row[] = {c, N(i++)};
    b.AppendRow(row);
  }
  return b.Finish();
}

// The label of each row in input order, and the re-sorted row order.
struct Binned {
  std::vector<std::string> labels;  // by input row
  std::vector<int> order;           // input rows in bin order
};

Binned bin(const parser::Table& t, Bin b) {
  // Group by the bin column and its row number: one group per row, in bin
  // order, each carrying its label.
  Spec s;
  s.Bin = b;
  s.GroupBy = {"bin_x", "i"};
  s.Aggs = {Agg{"", "count", ""}};
  auto out = ApplyDetailed(t, s);
  Binned r;
  r.labels.assign(t.RowCount(), "null");
  if (!out) {
    ADD_FAILURE() << out.error().Message();
    return r;
  }
  // Rows with a null bin cell are left out of grouping; they sort last.
  for (size_t i = 0; i < out->Table.RowCount(); ++i) {
    int row = static_cast<int>(out->Table.At(i, 1).Number());
    r.labels[static_cast<size_t>(row)] = std::string(out->Table.At(i, 0).Text());
    r.order.push_back(row);
  }
  return r;
}

TEST(ValidateBin, Messages) {
  parser::Table t = MakeTable({{"x", Type::kNumber}, {"s", Type::kString}}, {});
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Bin b;
    std::string want;
  } cases[] = {
      {mkBin("nope"), "bin.column: unknown bin column \"nope\""},
      {mkBin("s"), "bin.column: bin requires a number column, \"s\" is string"},
      {mkBin("x", 0, inf), "bin.min: bin bound must be finite, got +Inf"},
      {mkBin("x", 0, std::nullopt, -inf), "bin.max: bin bound must be finite, got -Inf"},
      {mkBin("x", -1), "bin.steps: steps must be positive, got -1"},
      {mkBin("x", 51), "bin.steps: steps must be at most 50, got 51"},
      {mkBin("x", 50), ""},
      {mkBin("x", 0, 5, 1), "bin: bin bounds are inverted (min 5 > max 1)"},
      {mkBin("x", 0, 1.5e6, 1e6), "bin: bin bounds are inverted (min 1.5e+06 > max 1e+06)"},
      {mkBin("x", 0, 5, 5), ""},
  };
  for (const auto& c : cases) {
    auto got = ValidateBin(c.b, "bin", t);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.want;
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

TEST(Bin, NumberTexts) {
  struct Case {
    double x;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {7, "7"},
      {-5, "-5"},
      {0.5, "0.5"},
      {1.0 / 3, "0.3333333333"},
      {1e15, "1e+15"},
      {1e15 - 1, "999999999999999"},
      {123456789.123, "123456789.1"},
      {1e-5, "1e-05"},
      {2.5e9 + 0.5, "2500000000"},
      {-1e308, "-1e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::num(c.x), c.want) << c.want;
}

TEST(Bin, LabelsAtTheEdges) {
  struct Case {
    std::vector<Cell> values;
    Bin b;
    std::vector<std::string> want;  // per input row
  } cases[] = {
      {{N(0), N(2), N(5), N(10), N(8), N(7.999)},
       mkBin("x", 5),
       {"[0, 2)", "[2, 4)", "[4, 6)", "[8, 10]", "[8, 10]", "[6, 8)"}},
      {{N(7), N(7), N(7)}, mkBin("x"), {"= 7", "= 7", "= 7"}},
      {{N(-5), N(120), N(100), N(99.9), N(0), N(25)},
       mkBin("x", 4, 0, 100),
       {"< 0", "\u2265 100", "[75, 100]", "[75, 100]", "[0, 25)", "[25, 50)"}},
      {{N(3), N(3)}, mkBin("x", 0, 5), {"< 5", "< 5"}},
      {{N(5), N(4), N(6)}, mkBin("x", 3, 5, 5), {"= 5", "< 5", "\u2265 5"}},
      {{N(0), N(0.5), N(1.2), N(2)},
       mkBin("x", 4),
       {"[0, 0.5)", "[0.5, 1)", "[1, 1.5)", "[1.5, 2]"}},
      {{N(1), N(9)}, mkBin("x", 1), {"[1, 9]", "[1, 9]"}},
      {{N(0), N(1), N(2)},
       mkBin("x", 3),
       {"[0, 0.6666666667)", "[0.6666666667, 1.333333333)", "[1.333333333, 2]"}},
      {{N(0), N(20)}, mkBin("x"), {"[0, 1)", "[19, 20]"}},  // steps 0 means 20
      {{Null(), N(1), N(3)}, mkBin("x", 2), {"null", "[1, 2)", "[2, 3]"}},
      // A range wider than the largest double keeps finite, true labels.
      {{N(-1e308), N(0), N(1e308), N(-5.1e307)},
       mkBin("x", 4),
       {"[-1e+308, -5e+307)", "[0, 5e+307)", "[5e+307, 1e+308]", "[-1e+308, -5e+307)"}},
      {{N(-kMax), N(kMax)}, mkBin("x", 2), {"[-1.797693135e+308, 0)", "[0, 1.797693135e+308]"}},
      {{N(-kMax), N(kMax)},
       mkBin("x", 0, -kMax, kMax),
       {"[-1.797693135e+308, -1.617923821e+308)", "[1.617923821e+308, 1.797693135e+308]"}},
      // A range whose share underflows: one interval.
      {{N(0), N(5e-324)}, mkBin("x", 20), {"[0, 4.940656458e-324]", "[0, 4.940656458e-324]"}},
  };
  for (const auto& c : cases) {
    Binned got = bin(numbers(c.values), c.b);
    EXPECT_EQ(got.labels, c.want) << c.want[0];
  }
}

TEST(Bin, EveryLabelOfAHugeRangeIsFinite) {
  std::vector<Cell> values;
  for (int i = 0; i <= 100; ++i) values.push_back(N(-kMax * (1 - i / 100.0) + kMax * (i / 100.0)));
  Binned got = bin(numbers(values), mkBin("x", 50));
  ASSERT_EQ(got.order.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string& l = got.labels[i];
    // Each value lies inside the interval its label names (edges are
    // printed with 10 digits, so compare with that tolerance).
    double a = 0, b = 0;
    char close = 0;
    ASSERT_EQ(std::sscanf(l.c_str(), "[%lf, %lf%c", &a, &b, &close), 3) << l;
    // Ten digits of the largest double read back just above it.
    a = std::clamp(a, -kMax, kMax);
    b = std::clamp(b, -kMax, kMax);
    double v = values[i].Number();
    double tol = 1e-9 * kMax;
    EXPECT_LE(a - tol, v) << l;
    EXPECT_LE(v, b + tol) << l;
    EXPECT_EQ(close == ']', l == got.labels.back()) << l;
  }
  EXPECT_EQ(got.labels.front(), "[-1.797693135e+308, -1.725785409e+308)");
  EXPECT_EQ(got.labels[25], "[-9.348004301e+307, -8.628927047e+307)");
  EXPECT_EQ(got.labels.back(), "[1.725785409e+308, 1.797693135e+308]");
}

TEST(Bin, RowsComeInBinOrderNullsLast) {
  parser::Table t = numbers({N(9), Null(), N(1), N(-3), N(5), N(120), N(1)});
  Binned got = bin(t, mkBin("x", 2, 0, 10));
  // < 0, then [0, 5) rows in input order, then [5, 10], then ≥ 10; the null
  // row is left out of grouping.
  EXPECT_EQ(got.order, (std::vector<int>{3, 2, 6, 0, 4, 5}));
}

TEST(Bin, ColumnNameCollision) {
  // An existing bin_x gains a namesake; the new bin column wins by name.
  parser::Table t =
      MakeTable({{"bin_x", Type::kNumber}, {"x", Type::kNumber}}, {{N(1), N(0)}, {N(2), N(10)}});
  Spec s;
  s.Bin = mkBin("x", 2);
  s.GroupBy = {"bin_x"};
  s.Aggs = {Agg{"", "count", ""}};
  auto out = ApplyDetailed(t, s);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(Texts(out->Table),
            (std::vector<std::vector<std::string>>{{"[0, 5)", "1"}, {"[5, 10]", "1"}}));
  EXPECT_EQ(out->Table.Columns()[0].Type, Type::kString);
}

TEST(Period, Labels) {
  struct Case {
    const char* date;
    const char* month;
    const char* quarter;
  } cases[] = {
      {"2024-02-15", "2024-02", "2024-Q1"},
      {"2024-03-31", "2024-03", "2024-Q1"},
      {"2024-04-01", "2024-04", "2024-Q2"},
      {"2024-06-30", "2024-06", "2024-Q2"},
      {"2024-07-01", "2024-07", "2024-Q3"},
      {"2024-10-01", "2024-10", "2024-Q4"},
      {"2024-12-31", "2024-12", "2024-Q4"},
      {"0007-01-01", "0007-01", "7-Q1"},
      {"2024-11-30T23:30:00-05:00", "2024-11", "2024-Q4"},  // in its own zone
  };
  for (const auto& c : cases) {
    auto t = parser::TryParseDate(c.date);
    ASSERT_TRUE(t.has_value()) << c.date;
    EXPECT_EQ(PeriodLabel(*t, "month"), c.month);
    EXPECT_EQ(PeriodLabel(*t, "quarter"), c.quarter);
    EXPECT_EQ(PeriodLabel(*t, "anything"), c.month);
  }
  EXPECT_EQ(internal::periodLabelOf(-1, 12, false), "-0001-12");
  EXPECT_EQ(internal::periodLabelOf(10000, 1, false), "10000-01");
  EXPECT_TRUE(ValidPeriodGrain("month"));
  EXPECT_TRUE(ValidPeriodGrain("quarter"));
  EXPECT_FALSE(ValidPeriodGrain("week"));
  EXPECT_FALSE(ValidPeriodGrain("Month"));
}

TEST(Period, StageTakesTheDateInUTC) {
  parser::Table t = MakeTable({{"d", Type::kDate}, {"v", Type::kNumber}},
                              {{T("2024-11-30T23:30:00-05:00"), N(1)},
                               {T("2024-02-15"), N(2)},
                               {T("Feb 2024"), N(4)},
                               {Null(), N(8)},
                               {T("2024-12-01"), N(16)},
                               {T("2024-02-01T00:00:00+01:00"), N(32)}});
  for (auto [grain, want] : {std::pair{"month",
                                       std::vector<std::vector<std::string>>{
                                           {"2024-01", "32"}, {"2024-02", "2"}, {"2024-12", "17"}}},
                             std::pair{"quarter", std::vector<std::vector<std::string>>{
                                                      {"2024-Q1", "34"}, {"2024-Q4", "17"}}}}) {
    Spec s;
    s.Period = Period{"d", grain};
    s.GroupBy = {"d"};
    s.Aggs = {Agg{"v", "sum", ""}};
    auto out = ApplyDetailed(t, s);
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    EXPECT_EQ(Texts(out->Table), want) << grain;  // ascending by label
    EXPECT_EQ(out->NullKeyRows, 2);
    EXPECT_EQ(out->Table.Columns()[0], (parser::Column{"d", Type::kString}));
  }
}

}  // namespace
}  // namespace orvinta::transform

namespace orvinta::transform {
namespace {

TEST(DateInstant, AgreesWithTheDateReader) {
  const char* texts[] = {"2024-03-01",
                         "2024-02-29",
                         "2023-02-29",
                         "0001-01-01",
                         "9999-12-31",
                         "2024-13-01",
                         "2024-3-01",
                         " 2024-03-01",
                         "2024-03-01T01:00:00+02:00",
                         "2024-03-01T01:00:00Z",
                         "2024-03-01T01:00:00.25-05:30",
                         "2024-03-01T24:00:00Z",
                         "",
                         "x"};
  for (const char* text : texts) {
    int64_t seconds = -1;
    int32_t nanos = -1;
    std::optional<base::Time> want = parser::TryParseDate(text);
    ASSERT_EQ(DateInstant(text, seconds, nanos), want.has_value()) << text;
    if (want) {
      EXPECT_EQ(seconds, want->UnixSeconds()) << text;
      EXPECT_EQ(nanos, want->Nanos()) << text;
    }
  }
}

}  // namespace
}  // namespace orvinta::transform
