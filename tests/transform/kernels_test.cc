#include "transform/kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "fixture.h"
#include "transform/internal/kernels.h"

namespace orvinta::transform {
namespace {

using namespace testing;
using internal::combineMeans;
using internal::neumaierSum;
using internal::weightedMean;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kKernelMax = std::numeric_limits<double>::max();

TEST(FormatValue, DefaultTexts) {
  struct Case {
    Cell c;
    const char* want;
  } cases[] = {
      {T("North"), "North"}, {T(""), ""},           {B(true), "true"},
      {B(false), "false"},   {N(100000), "100000"}, {N(1e6), "1e+06"},
      {N(1.5e6), "1.5e+06"}, {N(0.0001), "0.0001"}, {N(1e-5), "1e-05"},
      {N(-0.0), "-0"},       {N(kNaN), "NaN"},      {N(kInf), "+Inf"},
      {N(-kInf), "-Inf"},    {N(-2.5), "-2.5"},     {N(0.1 + 0.2), "0.30000000000000004"},
      {N(1e21), "1e+21"},    {Null(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.c), c.want) << c.want;
}

TEST(FormatValue, Lists) {
  std::vector<Cell> cells = {T("North"), N(1e6), B(false), Null()};
  EXPECT_EQ(FormatValues(cells), "[North 1e+06 false null]");
  EXPECT_EQ(FormatValues({}), "[]");
}

TEST(NeumaierSum, CompensatesCancellation) {
  std::vector<double> v = {1e16, 1, -1e16};
  EXPECT_EQ(neumaierSum(v), 1);
  double plain = 0;
  for (double x : v) plain += x;
  EXPECT_EQ(plain, 0);
  EXPECT_EQ(neumaierSum({}), 0);
}

TEST(WeightedMean, PairwiseMean) {
  struct Case {
    std::vector<double> v;
    double want;
  } cases[] = {
      {{5}, 5},
      {{1, 2, 3, 10}, 4},
      {{-1, 1}, 0},
      {{kKernelMax, kKernelMax, kKernelMax}, kKernelMax},
      {{kKernelMax, -kKernelMax}, 0},
      {{1, 2}, 1.5},
  };
  for (const auto& c : cases) EXPECT_EQ(MeanOf(c.v), c.want);
  EXPECT_TRUE(std::isnan(MeanOf({})));
}

TEST(WeightedMean, CombineMeansForms) {
  EXPECT_EQ(combineMeans(3, 3, 0.25), 3);
  // Opposite signs: the weighted form.
  EXPECT_EQ(combineMeans(-kKernelMax, kKernelMax, 0.5), 0);
  // Same sign: the difference form, which cannot overflow.
  EXPECT_EQ(combineMeans(kKernelMax, kKernelMax / 2, 0.5),
            kKernelMax / 2 + (kKernelMax - kKernelMax / 2) * 0.5);
  // -0 counts as not negative.
  EXPECT_EQ(combineMeans(-0.0, 2, 0.5), 2 + (-0.0 - 2) * 0.5);
}

// The mean of a list split by the halving rule equals the mean computed by a
// plain recursive reference over the same halves, for many sizes.
TEST(WeightedMean, MatchesSpecifiedHalving) {
  std::function<double(const std::vector<double>&, size_t, size_t)> ref =
      [&](const std::vector<double>& v, size_t lo, size_t hi) -> double {
    size_t n = hi - lo;
    if (n == 1) return v[lo];
    size_t h = n / 2;
    double m1 = ref(v, lo, lo + h);
    double m2 = ref(v, lo + h, hi);
    double w = double(h) / double(n);
    if (m1 == m2) return m1;
    if ((m1 < 0) != (m2 < 0)) return m1 * w + m2 * (1 - w);
    return m2 + (m1 - m2) * w;
  };
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> d(-1e6, 1e6);
  for (size_t n = 1; n < 300; n += 7) {
    std::vector<double> v(n);
    for (double& x : v) x = d(rng);
    EXPECT_EQ(weightedMean(v), ref(v, 0, n)) << n;
  }
}

TEST(RatioOfSums, Kernels) {
  parser::Table t =
      MakeTable({{"n", Type::kNumber}, {"d", Type::kNumber}, {"s", Type::kString}},
                {{N(1e308), N(1), T("a")}, {N(1e308), N(1), Null()}, {Null(), N(5), T("b")}});
  RatioOfSumsDetail d = RatioOfSumsDetailed(t, "n", "d");
  EXPECT_EQ(d.Pairs, 2);
  EXPECT_TRUE(d.Ok);
  EXPECT_EQ(d.Ratio, 1e308);
  EXPECT_EQ(d.NumSum, kInf);  // the scaled sums are 2 and 2
  EXPECT_EQ(d.DenSum, 2);

  RatioOfSumsResult missing = RatioOfSums(t, "n", "nope");
  EXPECT_EQ(missing.Pairs, 0);
  EXPECT_FALSE(missing.Ok);

  parser::Table zeroDen =
      MakeTable({{"n", Type::kNumber}, {"d", Type::kNumber}}, {{N(1), N(0)}, {N(2), N(0)}});
  RatioOfSumsDetail z = RatioOfSumsDetailed(zeroDen, "n", "d");
  EXPECT_EQ(z.Pairs, 2);
  EXPECT_FALSE(z.Ok);
  EXPECT_EQ(z.Ratio, 0);

  parser::Table cancel =
      MakeTable({{"n", Type::kNumber}, {"d", Type::kNumber}}, {{N(1), N(1)}, {N(2), N(-1)}});
  EXPECT_FALSE(RatioOfSums(cancel, "n", "d").Ok);  // the denominators sum to 0

  parser::Table zeroNum =
      MakeTable({{"n", Type::kNumber}, {"d", Type::kNumber}}, {{N(0), N(3)}, {N(-0.0), N(1)}});
  RatioOfSumsResult zn = RatioOfSums(zeroNum, "n", "d");
  EXPECT_TRUE(zn.Ok);
  EXPECT_EQ(zn.Ratio, 0);

  // A ratio that overflows is not ok, and reports no sums.
  parser::Table huge =
      MakeTable({{"n", Type::kNumber}, {"d", Type::kNumber}}, {{N(1e308), N(1e-308)}});
  RatioOfSumsDetail h = RatioOfSumsDetailed(huge, "n", "d");
  EXPECT_EQ(h.Pairs, 1);
  EXPECT_FALSE(h.Ok);
  EXPECT_EQ(h.NumSum, 0);
}

TEST(WeightedMean, OverTable) {
  struct Case {
    std::vector<std::pair<Cell, Cell>> rows;  // value, weight
    int64_t pairs;
    bool ok;
    double mean;
  } cases[] = {
      {{{N(10), N(1)}, {N(20), N(3)}}, 2, true, 17.5},
      {{{N(10), N(1)}, {N(20), N(-1)}, {N(30), N(2)}}, 2, false, 0},
      {{{N(10), N(0)}, {N(20), N(0)}}, 2, false, 0},
      {{{N(10), Null()}, {T("x"), N(1)}}, 0, false, 0},
      // The products are summed unscaled, so huge values overflow: not ok.
      {{{N(1e308), N(1)}, {N(1e308), N(1)}}, 2, false, 0},
      {{{N(1), N(1e308)}, {N(3), N(1e308)}}, 2, true, 2},
  };
  for (const auto& c : cases) {
    parser::TableBuilder b({{"v", Type::kNumber}, {"w", Type::kNumber}});
    for (const auto& [v, w] : c.rows) {
      Cell row[] = {v, w};
      b.AppendRow(row);
    }
    parser::Table t = b.Finish();
    WeightedMeanResult r = WeightedMean(t, "v", "w");
    EXPECT_EQ(r.Pairs, c.pairs);
    EXPECT_EQ(r.Ok, c.ok);
    EXPECT_EQ(r.Mean, c.mean);
  }
  parser::Table t = MakeTable({{"v", Type::kNumber}}, {{N(1)}});
  EXPECT_EQ(WeightedMean(t, "v", "w").Pairs, 0);
}

TEST(EncodeRowKey, Encodings) {
  parser::Table t = MakeTable(
      {{"a", Type::kString}, {"b", Type::kBoolean}, {"c", Type::kNumber}, {"d", Type::kString}},
      {{Null(), B(true), N(1.5), T("ab")},
       {T("é"), B(false), N(-0.0), T("")},
       {T("é"), B(false), N(0), T("")}});
  EXPECT_EQ(EncodeRowKey(t.Row(0)), "zbtf3ff8000000000000s2:ab");
  EXPECT_EQ(EncodeRowKey(t.Row(1)),
            "s2:\xC3\xA9"
            "bff0000000000000000s0:");
  EXPECT_EQ(EncodeRowKey(t.Row(1)), EncodeRowKey(t.Row(2)));

  // Self-delimiting: texts that contain encodings do not collide.
  parser::Table u = MakeTable({{"a", Type::kString}, {"b", Type::kString}},
                              {{T("s1:a"), T("")}, {T(""), T("s1:a")}});
  EXPECT_NE(EncodeRowKey(u.Row(0)), EncodeRowKey(u.Row(1)));
  EXPECT_EQ(internal::encodeKeyValue(N(kNaN)), "f7ff8000000000000");
  size_t pos[] = {3, 0};
  EXPECT_EQ(internal::groupKey(t.Row(0), pos), "s2:abz");
  EXPECT_EQ(internal::groupKey(t.Row(0), {}), "");
}

TEST(CompareValues, Order) {
  struct Case {
    Cell a, b;
    int want;
  } cases[] = {
      {Null(), Null(), 0},     {Null(), N(1), -1},   {N(1), Null(), 1},   {N(1), N(2), -1},
      {N(2), N(1), 1},         {N(-0.0), N(0), 0},   {N(kNaN), N(1), 0},  {N(1), N(kNaN), 0},
      {T("a"), T("ab"), -1},   {T("b"), T("ab"), 1}, {T("é"), T("z"), 1}, {B(false), B(true), -1},
      {B(true), B(true), 0},   {N(3), T("3"), 0},    {N(10), T("9"), -1}, {B(true), N(1), 1},
      {N(1e6), T("1e+06"), 0}, {T(""), Null(), 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareValues(c.a, c.b), c.want) << FormatValue(c.a) << " vs " << FormatValue(c.b);
  }
}

}  // namespace
}  // namespace orvinta::transform
