#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fixture.h"
#include "transform/transform.h"

namespace orvinta::transform {
namespace {

using namespace testing;
using Rows = std::vector<std::vector<std::string>>;

Agg agg(std::string op, std::string column = "", std::string den = "") {
  return Agg{std::move(column), std::move(op), std::move(den)};
}

// region, x, name, d, flag, count
parser::Table sales() {
  return MakeTable({{"region", Type::kString},
                    {"x", Type::kNumber},
                    {"name", Type::kString},
                    {"d", Type::kDate},
                    {"flag", Type::kBoolean},
                    {"count", Type::kNumber}},
                   {
                       {T("North"), N(1), T("a"), T("2024-01-05"), B(true), N(0)},
                       {T("South"), N(2), T("b"), T("2024-02-10"), B(false), N(0)},
                       {Null(), N(4), T("c"), T("2024-01-20"), B(true), N(0)},
                       {T("North"), Null(), T("d"), T("2024-03-01"), Null(), N(0)},
                       {T("East"), N(8), Null(), T("2024-02-01"), B(true), N(0)},
                   });
}

TEST(ApplyDetailed, Errors) {
  struct Case {
    Spec s;
    std::string want;
  };
  auto spec = [](auto&& fill) {
    Spec s;
    fill(s);
    return s;
  };
  std::vector<Case> cases = {
      {spec([](Spec& s) { s.Filter = Leaf("region", "eq", "\"North\""); }),
       "transform: spec has no aggregates"},
      {spec([](Spec& s) {
         s.Filter = Leaf("nope", "eq", "1");
         s.GroupBy = {"also-nope"};
       }),
       "filter.column: unknown filter column \"nope\""},
      {spec([](Spec& s) {
         s.Period = Period{"d", "week"};
         s.Filter = Leaf("nope", "eq", "1");
       }),
       "transform: period grain \"week\" must be month or quarter"},
      {spec([](Spec& s) {
         s.Period = Period{"d", "month"};
         s.GroupBy = {"region"};
         s.Aggs = {agg("count")};
       }),
       "transform: sort field \"d\" is not a result column"},
      {spec([](Spec& s) {
         s.Period = Period{"nope", "month"};
         s.Aggs = {agg("count")};
       }),
       "transform: unknown period column \"nope\""},
      {spec([](Spec& s) {
         s.Period = Period{"region", "quarter"};
         s.Aggs = {agg("count")};
       }),
       "transform: period column \"region\" must be a date column, got string"},
      {spec([](Spec& s) {
         s.Bin = Bin{"x", 51, {}, {}};
         s.Aggs = {agg("count")};
       }),
       "bin.steps: steps must be at most 50, got 51"},
      {spec([](Spec& s) {
         s.Bin = Bin{"x", 2, {}, {}};
       }),
       "transform: spec has no aggregates"},
      {spec([](Spec& s) { s.Limit = 3; }), "transform: spec has no aggregates"},
      {spec([](Spec& s) {
         s.GroupBy = {"nope"};
         s.Aggs = {agg("count")};
       }),
       "transform: unknown groupBy column \"nope\""},
      {spec([](Spec& s) { s.Aggs = {agg("median", "x")}; }),
       "transform: unknown aggregate op \"median\""},
      {spec([](Spec& s) { s.Aggs = {agg("sum", "nope")}; }),
       "transform: unknown aggregate column \"nope\""},
      {spec([](Spec& s) { s.Aggs = {agg("avg", "name")}; }),
       "transform: avg aggregate requires a number column, \"name\" is string"},
      {spec([](Spec& s) { s.Aggs = {agg("count_valid", "nope")}; }),
       "transform: unknown count_valid column \"nope\""},
      {spec([](Spec& s) { s.Aggs = {agg("count", "", "x")}; }),
       "transform: aggregate count takes no \"den\" — only ratio_of_sums is a two-column "
       "aggregate"},
      {spec([](Spec& s) { s.Aggs = {agg("sum", "x", "x")}; }),
       "transform: aggregate sum takes no \"den\" — only ratio_of_sums is a two-column aggregate"},
      {spec([](Spec& s) { s.Aggs = {agg("ratio_of_sums", "nope")}; }),
       "transform: ratio_of_sums requires \"den\" — the denominator column"},
      {spec([](Spec& s) { s.Aggs = {agg("ratio_of_sums", "nope", "x")}; }),
       "transform: unknown aggregate column \"nope\""},
      {spec([](Spec& s) { s.Aggs = {agg("ratio_of_sums", "x", "name")}; }),
       "transform: ratio_of_sums requires number columns, \"name\" is string"},
      {spec([](Spec& s) { s.Aggs = {agg("ratio_of_sums", "flag", "x")}; }),
       "transform: ratio_of_sums requires number columns, \"flag\" is boolean"},
      {spec([](Spec& s) {
         s.GroupBy = {"region", "name", "region"};
         s.Aggs = {agg("count")};
       }),
       "transform: duplicate result column \"region\" in groupBy"},
      {spec([](Spec& s) {
         s.Aggs = {agg("sum", "x"), agg("avg", "x"), agg("sum", "x")};
       }),
       "transform: duplicate result column \"sum_x\" from aggs[0] and aggs[2]"},
      {spec([](Spec& s) {
         s.GroupBy = {"count"};
         s.Aggs = {agg("count")};
       }),
       "transform: duplicate result column \"count\" from groupBy and aggs[0]"},
      {spec([](Spec& s) {
         s.Aggs = {agg("count")};
         s.Sort = {SortRule{"count", false}, SortRule{"x", true}};
       }),
       "transform: sort field \"x\" is not a result column"},
  };
  parser::Table t = sales();
  for (auto& c : cases) {
    auto got = ApplyDetailed(t, c.s);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(ApplyDetailed, PassThrough) {
  parser::Table t = sales();
  Spec s;
  s.Other = true;
  auto out = ApplyDetailed(t, s);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->Table, t);
  EXPECT_FALSE(out->Sample || out->Coverage);
  EXPECT_TRUE(out->AggStats.empty());
}

TEST(ApplyDetailed, NullKeysAndMissingCells) {
  parser::Table t = sales();
  Spec s;
  s.GroupBy = {"region"};
  s.Aggs = {agg("sum", "x"), agg("count"), agg("count_valid", "name"), agg("count_valid", "x")};
  auto out = ApplyDetailed(t, s);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(Texts(out->Table), (Rows{{"North", "1", "2", "2", "1"},
                                     {"South", "2", "1", "1", "1"},
                                     {"East", "8", "1", "0", "1"}}));
  EXPECT_EQ(out->NullKeyRows, 1);
  EXPECT_EQ(
      out->AggStats[0],
      (std::vector<CellStats>{{2, 1, 1, true}, {2, 0, 0, true}, {2, 0, 0, true}, {2, 1, 1, true}}));
  EXPECT_EQ(out->AggStats[2][2], (CellStats{1, 0, 1, true}));
  std::vector<std::string> names;
  for (const auto& c : out->Table.Columns()) names.push_back(c.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"region", "sum_x", "count", "count_valid_name",
                                             "count_valid_x"}));

  // Without groupBy nobody is left out.
  Spec all;
  all.Aggs = {agg("sum", "x")};
  out = ApplyDetailed(t, all);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(Texts(out->Table), (Rows{{"15"}}));
  EXPECT_EQ(out->NullKeyRows, 0);
  EXPECT_EQ(out->AggStats[0][0], (CellStats{5, 4, 1, true}));
}

TEST(ApplyDetailed, GroupWithoutValues) {
  parser::Table t = MakeTable({{"g", Type::kString}, {"x", Type::kNumber}},
                              {{T("A"), Null()}, {T("A"), Null()}, {T("B"), N(3)}});
  Spec s;
  s.GroupBy = {"g"};
  s.Aggs = {agg("sum", "x"),
            agg("avg", "x"),
            agg("min", "x"),
            agg("max", "x"),
            agg("ratio_of_sums", "x", "x"),
            agg("count")};
  auto out = ApplyDetailed(t, s);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(Texts(out->Table), (Rows{{"A", "null", "null", "null", "null", "null", "2"},
                                     {"B", "3", "3", "3", "3", "1", "1"}}));
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(out->AggStats[0][i], (CellStats{2, 0, 2, false}));
  EXPECT_EQ(out->AggStats[0][4], (CellStats{2, 0, 2, false}));
  EXPECT_EQ(out->AggStats[0][5], (CellStats{2, 0, 0, true}));
}

TEST(ApplyDetailed, NoRows) {
  parser::Table t = sales();
  Spec s;
  s.Filter = Leaf("region", "eq", "\"West\"");
  s.Aggs = {agg("sum", "x"), agg("count")};
  auto out = ApplyDetailed(t, s);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(out->Table.RowCount(), 0u);
  EXPECT_EQ(out->Table.ColumnCount(), 2u);
  EXPECT_EQ(*out->Sample, (Sample{5, 0, 5, "region eq West"}));
}

TEST(ApplyDetailed, KeysByKindAndBits) {
  parser::TableBuilder b({{"k", Type::kString}});
  for (Cell c : {T("1"), N(1), N(-0.0), T("1"), N(0), B(true), N(1)}) {
    Cell row[] = {c};
    b.AppendRow(row);
  }
  parser::Table t = b.Finish();  // a column of mixed kinds
  Spec s;
  s.GroupBy = {"k"};
  s.Aggs = {agg("count")};
  auto out = ApplyDetailed(t, s);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(Texts(out->Table), (Rows{{"1", "2"}, {"1", "2"}, {"-0", "2"}, {"true", "1"}}));
  EXPECT_TRUE(out->Table.At(0, 0).IsText());
  EXPECT_TRUE(out->Table.At(1, 0).IsNumber());

  // The number fast path: -0 and 0 are one group keyed by the first cell.
  parser::Table nums = MakeTable({{"k", Type::kNumber}}, {{N(0)}, {N(-0.0)}, {N(2)}});
  out = ApplyDetailed(nums, s);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(Texts(out->Table), (Rows{{"0", "2"}, {"2", "1"}}));
}

TEST(ApplyDetailed, AggregateFailures) {
  parser::Table t = MakeTable({{"g", Type::kString}, {"x", Type::kNumber}, {"y", Type::kNumber}},
                              {{T("A"), N(1e308), N(1e-308)}, {T("A"), N(1e308), N(1e-308)}});
  struct Case {
    std::vector<std::string> groupBy;
    Agg a;
    std::string want, cause;
  } cases[] = {
      {{"g"},
       agg("sum", "x"),
       "transform: aggregate sum_x in group [\"A\"]: sum(x) is not representable as a finite "
       "float64",
       "sum(x) is not representable as a finite float64"},
      {{},
       agg("sum", "x"),
       "transform: aggregate sum_x in group (all rows): sum(x) is not representable as a finite "
       "float64",
       "sum(x) is not representable as a finite float64"},
      {{"g", "y"},
       agg("ratio_of_sums", "x", "y"),
       "transform: aggregate ratio_x_y in group [\"A\", 1e-308]: ratio_of_sums(x, y) is not "
       "representable as a finite float64",
       "ratio_of_sums(x, y) is not representable as a finite float64"},
  };
  for (const auto& c : cases) {
    Spec s;
    s.GroupBy = c.groupBy;
    s.Aggs = {c.a};
    auto out = ApplyDetailed(t, s);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Message(), c.want);
    ASSERT_EQ(out.error().Causes().size(), 1u);
    EXPECT_EQ(out.error().Causes()[0].Message(), c.cause);
  }
  // The mean and the ratio of huge values stay finite.
  Spec s;
  s.Aggs = {agg("avg", "x"), agg("ratio_of_sums", "x", "x")};
  auto out = ApplyDetailed(t, s);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(Texts(out->Table), (Rows{{"1e+308", "1"}}));
}

TEST(ApplyDetailed, NonFiniteCellsCountNowhere) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  parser::Table t =
      MakeTable({{"x", Type::kNumber}, {"s", Type::kString}},
                {{N(nan), N(1)}, {N(inf), T("a")}, {N(2), B(true)}, {Null(), Null()}});
  Spec s;
  s.Aggs = {agg("sum", "x"), agg("count_valid", "x"), agg("min", "x"), agg("count_valid", "s")};
  auto out = ApplyDetailed(t, s);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(Texts(out->Table), (Rows{{"2", "1", "2", "3"}}));
  EXPECT_EQ(out->AggStats[0][0], (CellStats{4, 1, 1, true}));
  EXPECT_EQ(out->AggStats[0][3], (CellStats{4, 1, 1, true}));  // one finite number in s
}

TEST(ApplyDetailed, MinMaxKeepTheFirstOfEquals) {
  parser::Table t = MakeTable({{"x", Type::kNumber}}, {{N(0)}, {N(-0.0)}});
  Spec s;
  s.Aggs = {agg("min", "x"), agg("max", "x")};
  auto out = ApplyDetailed(t, s);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(Texts(out->Table), (Rows{{"0", "0"}}));
}

TEST(ApplyDetailed, RatioOfSumsPerGroup) {
  parser::Table t = MakeTable({{"g", Type::kString}, {"n", Type::kNumber}, {"d", Type::kNumber}},
                              {{T("A"), N(1), N(2)},
                               {T("A"), N(3), Null()},
                               {T("A"), N(5), N(6)},
                               {T("B"), N(1), N(0)},
                               {T("C"), N(0), N(4)}});
  Spec s;
  s.GroupBy = {"g"};
  s.Aggs = {agg("ratio_of_sums", "n", "d")};
  auto out = ApplyDetailed(t, s);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(Texts(out->Table), (Rows{{"A", "0.75"}, {"B", "null"}, {"C", "0"}}));
  EXPECT_EQ(out->AggStats[0][0], (CellStats{3, 2, 1, true}));
  EXPECT_EQ(out->AggStats[1][0], (CellStats{1, 1, 0, false}));
  EXPECT_EQ(out->Table.Columns()[1].Name, "ratio_n_d");
}

TEST(Agg, NameAndDisplay) {
  struct Case {
    Agg a;
    const char* name;
    const char* display;
  } cases[] = {
      {agg("count", "x"), "count", "count()"},
      {agg("count_valid", "x"), "count_valid_x", "count_valid(x)"},
      {agg("sum", "price"), "sum_price", "sum(price)"},
      {agg("ratio_of_sums", "revenue", "cost"), "ratio_revenue_cost",
       "ratio_of_sums(revenue, cost)"},
      {agg("median", "x"), "median_x", "median(x)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.Name(), c.name);
    EXPECT_EQ(c.a.Display(), c.display);
  }
}

// ---- Sort, limit and the residual group ----

// Groups A..E of sizes 4, 3, 2, 1, 1 with x = 1 each, plus y per row.
parser::Table fiveGroups() {
  parser::TableBuilder b({{"g", Type::kString}, {"x", Type::kNumber}, {"n", Type::kNumber}});
  const char* keys[] = {"E", "A", "A", "B", "A", "C", "B", "D", "A", "C", "B"};
  double n = 0;
  for (const char* k : keys) {
    Cell row[] = {T(k), N(1), N(n++)};
    b.AppendRow(row);
  }
  return b.Finish();
}

Spec topSpec(int64_t limit, bool other) {
  Spec s;
  s.GroupBy = {"g"};
  s.Aggs = {agg("count"), agg("avg", "n")};
  s.Sort = {SortRule{"count", true}, SortRule{"g", false}};
  s.Limit = limit;
  s.Other = other;
  return s;
}

TEST(Limit, CutWithoutResidual) {
  parser::Table t = fiveGroups();
  Spec s = topSpec(3, false);
  auto out = ApplyDetailed(t, s);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(Texts(out->Table),
            (Rows{{"A", "4", "3.75"}, {"B", "3", "6.333333333333334"}, {"C", "2", "7"}}));
  EXPECT_EQ(*out->Coverage, (Coverage{5, 3, false, "", 0, 11, 9}));
  EXPECT_EQ(out->AggStats.size(), 3u);
}

TEST(Limit, CutWithResidual) {
  parser::Table t = fiveGroups();
  Spec s = topSpec(3, true);
  auto out = ApplyDetailed(t, s);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  // The residual mean pools rows 7 (D) and 0 (E): group after group in
  // sorted order (D before E), so (7 + 0) / 2.
  EXPECT_EQ(Texts(out->Table), (Rows{{"A", "4", "3.75"},
                                     {"B", "3", "6.333333333333334"},
                                     {"C", "2", "7"},
                                     {"Other", "2", "3.5"}}));
  EXPECT_EQ(*out->Coverage, (Coverage{5, 4, true, "Other", 2, 11, 11}));
  ASSERT_EQ(out->AggStats.size(), 4u);
  EXPECT_EQ(out->AggStats[3][0], (CellStats{2, 0, 0, true}));
  EXPECT_EQ(out->AggStats[3][1], (CellStats{2, 2, 0, true}));
}

TEST(Limit, NoCut) {
  for (int64_t limit : {0, -1, 5, 6}) {
    parser::Table t = fiveGroups();
    Spec s = topSpec(limit, true);
    s.GroupBy = {"g", "x"};  // would fail "other" if it were tested
    s.Sort = {SortRule{"count", true}};
    auto out = ApplyDetailed(t, s);
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    EXPECT_FALSE(out->Coverage.has_value());
    EXPECT_EQ(out->Table.RowCount(), 5u);
  }
}

TEST(Limit, ResidualMeanIsPooled) {
  parser::Table t = MakeTable({{"g", Type::kString}, {"x", Type::kNumber}}, {{T("big"), N(100)},
                                                                             {T("big"), N(100)},
                                                                             {T("big"), N(100)},
                                                                             {T("big"), N(100)},
                                                                             {T("p"), N(1)},
                                                                             {T("p"), N(2)},
                                                                             {T("p"), N(3)},
                                                                             {T("q"), N(10)}});
  Spec s;
  s.GroupBy = {"g"};
  s.Aggs = {agg("avg", "x"), agg("count")};
  s.Sort = {SortRule{"count", true}};
  s.Limit = 1;
  s.Other = true;
  auto out = ApplyDetailed(t, s);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(Texts(out->Table), (Rows{{"big", "100", "4"}, {"Other", "4", "4"}}));
}

TEST(Limit, ResidualLabel) {
  struct Case {
    std::vector<std::string> taken;
    std::string want;
  } cases[] = {
      {{}, "Other"},
      {{"Other"}, "Other (aggregate)"},
      {{"Other", "Other (aggregate)", "Other (residual groups)"}, "Other (residual groups 2)"},
      {{"Other", "Other (aggregate)", "Other (residual groups)", "Other (residual groups 2)"},
       "Other (residual groups 3)"},
  };
  for (const auto& c : cases) {
    parser::TableBuilder b({{"g", Type::kString}});
    // The taken labels are big groups (kept or not), then two small ones.
    for (const std::string& l : c.taken) {
      for (int i = 0; i < 3; ++i) {
        Cell row[] = {T(l)};
        b.AppendRow(row);
      }
    }
    for (const char* l : {"x", "y"}) {
      Cell row[] = {T(l)};
      b.AppendRow(row);
    }
    parser::Table t = b.Finish();
    Spec s;
    s.GroupBy = {"g"};
    s.Aggs = {agg("count")};
    s.Sort = {SortRule{"count", true}};
    s.Limit = 1;
    s.Other = true;
    auto out = ApplyDetailed(t, s);
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    EXPECT_EQ(out->Coverage->OtherLabel, c.want);
    EXPECT_EQ(out->Table.At(1, 0).Text(), c.want);
  }
}

TEST(Limit, ResidualNeedsOneStringColumn) {
  parser::Table t = fiveGroups();
  Spec s = topSpec(2, true);
  s.GroupBy = {"n"};
  s.Sort = {};
  auto out = ApplyDetailed(t, s);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(),
            "transform: \"other\" residual group needs a string groupBy column, \"n\" is number — "
            "aggregate numeric/date/boolean dimensions differently");
  s.GroupBy = {"g", "n"};
  out = ApplyDetailed(t, s);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(),
            "transform: \"other\" residual group requires exactly one groupBy column (got 2) — "
            "merge the extra dimensions first");
  // A bin column is a string column.
  s.GroupBy = {"bin_n"};
  s.Bin = Bin{"n", 5, {}, {}};
  out = ApplyDetailed(t, s);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(out->Coverage->OtherGroups, 3);
}

TEST(Sort, OrderRules) {
  parser::TableBuilder b({{"k", Type::kString}, {"v", Type::kNumber}});
  // A mixed column: texts, a number, a null key is left out; v per key.
  struct R {
    Cell k;
    Cell v;
  } rows[] = {{T("9"), N(1)}, {N(10), N(2)}, {T("b"), Null()}, {T("a"), N(2)}, {T("c"), N(1)}};
  for (const R& r : rows) {
    Cell row[] = {r.k, r.v};
    b.AppendRow(row);
  }
  parser::Table t = b.Finish();
  struct Case {
    std::vector<SortRule> rules;
    std::vector<std::string> keys;
  } cases[] = {
      {{}, {"9", "10", "b", "a", "c"}},
      // The number 10 orders before the text "9": "10" < "9" byte by byte.
      {{{"k", false}}, {"10", "9", "a", "b", "c"}},
      {{{"k", true}}, {"c", "b", "a", "9", "10"}},
      // Nulls first ascending, last descending; ties keep group order.
      {{{"min_v", false}}, {"b", "9", "c", "10", "a"}},
      {{{"min_v", true}}, {"10", "a", "9", "c", "b"}},
      {{{"min_v", true}, {"k", true}}, {"a", "10", "c", "9", "b"}},
  };
  for (const auto& c : cases) {
    Spec s;
    s.GroupBy = {"k"};
    s.Aggs = {agg("min", "v")};
    s.Sort = c.rules;
    auto out = ApplyDetailed(t, s);
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    std::vector<std::string> keys;
    for (size_t i = 0; i < out->Table.RowCount(); ++i)
      keys.push_back(FormatValue(out->Table.At(i, 0)));
    EXPECT_EQ(keys, c.keys);
  }
}

TEST(Sort, NaNKeysStayInBounds) {
  parser::TableBuilder b({{"k", Type::kNumber}});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int i = 0; i < 200; ++i) {
    Cell row[] = {N(i % 3 == 0 ? nan : static_cast<double>((i * 37) % 101))};
    b.AppendRow(row);
  }
  parser::Table t = b.Finish();
  Spec s;
  s.GroupBy = {"k"};
  s.Aggs = {agg("count")};
  s.Sort = {SortRule{"k", false}};
  auto out = ApplyDetailed(t, s);
  ASSERT_TRUE(out.has_value());
  int64_t rows = 0;
  for (const auto& st : out->AggStats) rows += st[0].Rows;
  EXPECT_EQ(rows, 200);
}

TEST(ApplyDetailed, FilterNormalisesTheCallersTree) {
  parser::Table t = sales();
  Spec s;
  s.Filter = Leaf("x", "ge", "2.0");
  s.Aggs = {agg("count")};
  auto out = ApplyDetailed(t, s);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(s.Filter->Value.NumberText(), "");
  EXPECT_EQ(*out->Sample, (Sample{5, 3, 2, "x ge 2"}));
  EXPECT_EQ(Texts(out->Table), (Rows{{"3"}}));
}

}  // namespace
}  // namespace orvinta::transform
