// Chart choice: profiles against the plans they give.

#include "heuristics/heuristics.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "heuristics/internal/builders.h"
#include "jsonx/jsonx.h"
#include "parser/parser.h"
#include "plan/plan.h"
#include "support/table_fixture.h"

namespace orvinta::heuristics {
namespace {

using parser::Type;

// Builds one column profile for the fixtures. Cardinality defaults to 3, and Min and Max stay
// empty unless passed, so only Revenue (0 to 900), Score (-5 to 5) and the lowercase revenue case
// carry a range.
profile::ColumnProf colOf(std::string name, Type type, int64_t card = 3,
                          std::optional<double> min = std::nullopt,
                          std::optional<double> max = std::nullopt) {
  profile::ColumnProf c;
  c.Name = std::move(name);
  c.Type = type;
  c.Card = card;
  c.Min = min;
  c.Max = max;
  return c;
}

// Every profile made here claims 10 rows, whatever its columns. The first test therefore turns on
// column types, cardinalities, ranges and roles, never on the row count.
profile::Profile prof(std::vector<profile::ColumnProf> cols) {
  profile::Profile p;
  p.Rows = 10;
  p.Columns = std::move(cols);
  return p;
}

// "mark|title|signature" of a plan.
std::string summary(const plan::Plan& p) {
  // Builds the compact form the cases compare against: the mark name, then the spec's title, then
  // groupBySig, joined by bars.
  std::string out = plan::MarkName(*p.Spec) + "|";
  auto t = p.Spec->find("title");
  // A spec with no "title" key leaves the middle field empty rather than failing.
  if (t != p.Spec->end()) out += t->second.String();
  // The signature can be empty, as for the scatter plans, which leaves a trailing bar: "point|Y vs
  // X|".
  return out + "|" + groupBySig(p);
}

// Keeps plan order, so each case's expected list is checked position by position. Its first entry
// is the primary plan.
std::vector<std::string> summaries(const std::vector<plan::Plan>& plans) {
  std::vector<std::string> out;
  for (const plan::Plan& p : plans) out.push_back(summary(p));
  return out;
}

// Shared column fixtures. Region (4 values) and City (12) are both text but differ in cardinality.
// Revenue's range does not go below zero, while Score's spans it.
const auto kDay = colOf("Day", Type::kDate);
const auto kRegion = colOf("Region", Type::kString, 4);
const auto kCity = colOf("City", Type::kString, 12);
const auto kPaid = colOf("Paid", Type::kBoolean, 2);
const auto kRevenue = colOf("Revenue", Type::kNumber, 40, 0, 900);
const auto kScore = colOf("Score", Type::kNumber, 40, -5, 5);

// Marks only Revenue as additive. Any other column in a profile paired with this map gets no role
// entry.
const semantics::Roles kRevenueAdditive = {{"Revenue", "measure_additive"}};

// Each case lists every plan BuildCutsWithRoles must return, in order. The same cases also fix
// what BuildWithRoles returns, which is the first of them.
TEST(Choice, ProfilesAgainstPlans) {
  struct Case {
    std::string name;
    profile::Profile profile;
    std::optional<semantics::Roles> roles;  // absent: derived from the profile
    std::vector<std::string> plans;
  } cases[] = {
      {"one text column", prof({kRegion}), std::nullopt, {"bar|Count by Region|Region,count:,"}},
      {"two numbers",
       prof({colOf("X", Type::kNumber), colOf("Y", Type::kNumber)}),
       semantics::Roles{},
       {"point|Y vs X|"}},
      {"a snapshot number beside a text",
       prof({kRegion, colOf("Stock", Type::kNumber, 5)}),
       semantics::Roles{{"Stock", "measure_snapshot"}},
       {"bar|Count by Stock|Stock,count:,", "bar|Count by Region|Region,count:,"}},
      {"D, M, S1, S2, B",
       prof({kDay, kRevenue, kRegion, kCity, kPaid}),
       kRevenueAdditive,
       {"line|Sum of Revenue by Day|Day,sum:Revenue,",
        "line|sum of Revenue by month (Day)|Day,sum:Revenue,period:month:Day",
        "bar|Sum of Revenue by City|City,sum:Revenue,", "bar|Count by Paid|Paid,count:,"}},
      {"D, M, S1, S2",
       prof({kDay, kRevenue, kRegion, kCity}),
       kRevenueAdditive,
       {"line|Sum of Revenue by Day|Day,sum:Revenue,",
        "line|sum of Revenue by month (Day)|Day,sum:Revenue,period:month:Day",
        "bar|Sum of Revenue by City|City,sum:Revenue,",
        "arc|Sum of Revenue by Region|Region,sum:Revenue,"}},
      {"a column named count",
       prof({kDay, kRegion, kPaid, colOf("count", Type::kNumber)}),
       semantics::Roles{{"count", "measure_snapshot"}},
       {"line|Count by Day|Day,count:,"}},
      {"sum_ and the first measure",
       prof({kDay, kRevenue, kRegion, kPaid, colOf("sum_Revenue", Type::kNumber)}),
       kRevenueAdditive,
       {"line|Sum of Revenue by Day|Day,sum:Revenue,", "bar|Count by Paid|Paid,count:,"}},
      {"additive and unlabeled measures",
       prof({kRegion, colOf("Margin", Type::kNumber), kCity, kRevenue}),
       semantics::Roles{{"Margin", "measure_unlabeled"}, {"Revenue", "measure_additive"}},
       {"arc|Sum of Revenue by Region|Region,sum:Revenue,",
        "bar|Sum of Revenue by City|City,sum:Revenue,"}},
      {"an unlabeled measure alone",
       prof({kDay, kScore, kRegion}),
       semantics::Roles{{"Score", "measure_unlabeled"}},
       {"line|Average of Score by Day|Day,avg:Score,",
        "line|avg of Score by month (Day)|Day,avg:Score,period:month:Day",
        "bar|Average of Score by Region|Region,avg:Score,"}},
      {"every number a snapshot",
       prof({kDay, kRevenue, kScore, kRegion}),
       semantics::Roles{{"Revenue", "measure_snapshot"}, {"Score", "measure_snapshot"}},
       {"line|Count by Day|Day,count:,", "line|Count by month (Day)|Day,count:,period:month:Day",
        "bar|Count by Region|Region,count:,"}},
      {"a boolean before the text columns",
       prof({kPaid, kRegion, kRevenue}),
       kRevenueAdditive,
       {"arc|Sum of Revenue by Paid|Paid,sum:Revenue,", "bar|Count by Paid|Paid,count:,",
        "arc|Sum of Revenue by Region|Region,sum:Revenue,"}},
      {"a boolean count primary",
       prof({kPaid, kRegion}),
       std::nullopt,
       {"bar|Count by Paid|Paid,count:,", "bar|Count by Region|Region,count:,"}},
      {"two dates",
       prof({kDay, colOf("Shipped", Type::kDate)}),
       std::nullopt,
       {"line|Count by Day|Day,count:,", "line|Count by month (Day)|Day,count:,period:month:Day"}},
      {"a plain number beside a text: value frequencies",
       prof({kRegion, kScore}),
       semantics::Roles{},
       {"bar|Count by Score|bin_Score,count:,", "bar|Count by Region|Region,count:,"}},
      {"roles from the profile",
       prof({kRegion, colOf("revenue", Type::kNumber, 3, 1, 2)}),
       std::nullopt,
       {"arc|Sum of revenue by Region|Region,sum:revenue,"}},
      {"a second text column counts without a cut",
       prof({kRegion, colOf("Street", Type::kString, 400)}),
       std::nullopt,
       {"bar|Count by Region|Region,count:,", "bar|Count by Street|Street,count:,"}},
  };
  for (const Case& c : cases) {
    // An empty Roles, as in "two numbers", still passes a non-null pointer. That differs from
    // nullopt, which passes nullptr and leaves the builder to work from the profile alone.
    const semantics::Roles* roles = c.roles ? &*c.roles : nullptr;
    auto plans = BuildCutsWithRoles(c.profile, roles);
    // gtest streams the message only when the assertion fails, so error() is read only when plans
    // holds an error.
    ASSERT_TRUE(plans) << c.name << ": " << plans.error().Message();
    EXPECT_EQ(summaries(*plans), c.plans) << c.name;
    // The single-plan entry point must agree with the head of the full list. Indexing c.plans[0]
    // requires every case to list at least one plan.
    auto first = BuildWithRoles(c.profile, roles);
    ASSERT_TRUE(first) << c.name;
    EXPECT_EQ(summary(*first), c.plans[0]) << c.name;
  }
}

// A chart's aggregate output may bear the name of its grouping column: a
// column named "count" under a count, "sum_x" under a sum of x, "avg_x"
// under an average of x. Every plan of such a table passes the chart
// validation its page applies, and a count cut still never stands beside a
// column named "count".
TEST(Choice, OutputNamesThatAreGroupingColumns) {
  using testsupport::B;
  using testsupport::N;
  using testsupport::T;
  // additive and unlabeled give x the two measure roles the sum_x and avg_x cases pair with it.
  // plain marks a numeric column named count as a snapshot.
  const semantics::Roles additive = {{"x", "measure_additive"}};
  const semantics::Roles unlabeled = {{"x", "measure_unlabeled"}};
  const semantics::Roles plain = {{"count", "measure_snapshot"}};
  // One number column named count holding the forty distinct values 0 to 39. With plain roles its
  // case expects a binned plan (bin_count), whereas the three-row column with values 1, 2, 2
  // expects a count per value.
  parser::TableBuilder manyCounts({{"count", Type::kNumber}});
  for (int i = 0; i < 40; ++i) manyCounts.AppendRow(std::vector<parser::Cell>{N(i)});
  struct Case {
    std::string name;
    parser::Table table;
    std::optional<semantics::Roles> roles;  // absent: derived from the profile
    std::vector<std::string> plans;
    std::string countAxis;  // the value channel of the primary, when it counts rows
  } cases[] = {
      {"a text column named count",
       testsupport::MakeTable({{"count", Type::kString}}, {{T("red")}, {T("green")}, {T("red")}}),
       std::nullopt,
       {"bar|Count by count|count,count_valid:count,"},
       R"({"field":"count_valid_count","title":"count of rows","type":"quantitative"})"},
      {"count before a text column: no count cut beside it",
       testsupport::MakeTable({{"count", Type::kString}, {"region", Type::kString}},
                              {{T("red"), T("a")}, {T("green"), T("b")}, {T("red"), T("a")}}),
       std::nullopt,
       {"bar|Count by count|count,count_valid:count,"},
       R"({"field":"count_valid_count","title":"count of rows","type":"quantitative"})"},
      {"count after a text column",
       testsupport::MakeTable({{"region", Type::kString}, {"count", Type::kString}},
                              {{T("a"), T("red")}, {T("b"), T("green")}}),
       std::nullopt,
       {"bar|Count by region|region,count:,"},
       R"({"field":"count","type":"quantitative"})"},
      {"a boolean column named count",
       testsupport::MakeTable({{"count", Type::kBoolean}}, {{B(true)}, {B(false)}, {B(true)}}),
       std::nullopt,
       {"bar|Count by count|count,count_valid:count,"},
       R"({"field":"count_valid_count","title":"count of rows","type":"quantitative"})"},
      {"a date column named count: no month count cut",
       testsupport::MakeTable({{"count", Type::kDate}},
                              {{T("2024-01-05")}, {T("2024-02-07")}, {T("2024-02-07")}}),
       std::nullopt,
       {"line|Count by count|count,count_valid:count,"},
       R"({"field":"count_valid_count","title":"count of rows","type":"quantitative"})"},
      {"a number column named count, as values",
       testsupport::MakeTable({{"count", Type::kNumber}}, {{N(1)}, {N(2)}, {N(2)}}),
       plain,
       {"bar|Count by count|count,count_valid:count,"},
       R"({"field":"count_valid_count","title":"count of rows","type":"quantitative"})"},
      {"a number column named count, binned",
       manyCounts.Finish(),
       plain,
       {"bar|Count by count|bin_count,count:,"},
       R"({"field":"count","type":"quantitative"})"},
      {"a number column named count beside a text column",
       testsupport::MakeTable({{"region", Type::kString}, {"count", Type::kNumber}},
                              {{T("a"), N(1)}, {T("b"), N(2)}}),
       plain,
       {"bar|Count by count|count,count_valid:count,"},
       R"({"field":"count_valid_count","title":"count of rows","type":"quantitative"})"},
      {"two numbers, one named count",
       testsupport::MakeTable({{"count", Type::kNumber}, {"x", Type::kNumber}},
                              {{N(1), N(2)}, {N(3), N(4)}}),
       semantics::Roles{},
       {"point|x vs count|"}},
      {"sum_x as text beside an additive x",
       testsupport::MakeTable({{"sum_x", Type::kString}, {"x", Type::kNumber}},
                              {{T("a"), N(1)}, {T("b"), N(2)}}),
       additive,
       {"bar|Count by x|x,count:,"},
       R"({"field":"count","type":"quantitative"})"},
      {"avg_x as text beside an unlabeled x",
       testsupport::MakeTable({{"avg_x", Type::kString}, {"x", Type::kNumber}},
                              {{T("a"), N(1.5)}, {T("b"), N(2.5)}}),
       unlabeled,
       {"bar|Count by x|x,count:,"},
       R"({"field":"count","type":"quantitative"})"},
      {"sum_x as text, an additive x and an unlabeled y",
       testsupport::MakeTable(
           {{"sum_x", Type::kString}, {"x", Type::kNumber}, {"y", Type::kNumber}},
           {{T("a"), N(1), N(0.5)}, {T("b"), N(2), N(1.5)}}),
       semantics::Roles{{"x", "measure_additive"}, {"y", "measure_unlabeled"}},
       {"bar|Average of y by sum_x|sum_x,avg:y,"}},
      {"sum_x as a date beside an additive x",
       testsupport::MakeTable({{"sum_x", Type::kDate}, {"x", Type::kNumber}},
                              {{T("2024-01-05"), N(1)}, {T("2024-02-07"), N(2)}}),
       additive,
       {"line|Count by sum_x|sum_x,count:,"},
       R"({"field":"count","type":"quantitative"})"},
      {"avg_x as a date beside an unlabeled x",
       testsupport::MakeTable({{"avg_x", Type::kDate}, {"x", Type::kNumber}},
                              {{T("2024-01-05"), N(1.5)}, {T("2024-02-07"), N(2.5)}}),
       unlabeled,
       {"line|Count by avg_x|avg_x,count:,"},
       R"({"field":"count","type":"quantitative"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Unlike the first test, the profile comes from a real table, so the validation below sees the
    // same columns the builder planned from.
    const profile::Profile p = profile::Build(c.table);
    // The roles are copied into a local so that one address serves both the builder and every
    // ValidateWithRoles call. When absent, they are derived with RoleMap from this profile.
    const semantics::Roles roles = c.roles ? *c.roles : semantics::RoleMap(p);
    auto plans = BuildCutsWithRoles(p, &roles);
    ASSERT_TRUE(plans) << plans.error().Message();
    EXPECT_EQ(summaries(*plans), c.plans);
    // Every cut, not just the primary, must pass validation against the table with the same roles
    // and profile.
    for (const plan::Plan& cut : *plans) {
      auto ok = plan::ValidateWithRoles(c.table, cut, &roles, &p);
      EXPECT_TRUE(ok) << summary(cut) << ": " << ok.error().Message();
    }
    // Cases that leave countAxis empty, such as the scatter case, skip the channel check.
    if (!c.countAxis.empty()) {
      // The channel that shows the primary's aggregate.
      const plan::Plan& first = plans->front();
      // The name of the primary's first aggregate. For example, it is "count_valid_count" when the
      // grouping column is itself named count, and plain "count" otherwise.
      const std::string output = first.Transform.Aggs.at(0).Name();
      std::string shown;
      // Each encoding channel whose field equals that output is marshalled into shown, so the last
      // match wins. If no channel matches, shown stays empty and the comparison fails.
      for (const jsonx::Member& m : first.Spec->at("encoding").Members()) {
        if (m.value.Find("field")->String() == output) shown = jsonx::Marshal(m.value).value();
      }
      EXPECT_EQ(shown, c.countAxis);
    }
  }
}

// Street has 400 distinct values, yet the second plan's transform marshals to nothing but its
// group-by and a bare count, with no further step.
TEST(Choice, TheCountOfASecondTextColumnIsNeverCut) {
  auto plans = BuildCutsWithRoles(prof({kRegion, colOf("Street", Type::kString, 400)}), nullptr);
  ASSERT_TRUE(plans);
  ASSERT_EQ(plans->size(), 2u);
  EXPECT_EQ(jsonx::Marshal((*plans)[1].Transform).value(),
            R"({"groupBy":["Street"],"aggs":[{"op":"count"}]})");
}

// Each failing profile must give the identical message from both entry points, whether the roles
// pointer is null or points at kRevenueAdditive. The type-9 column fails the build even though
// usable Day and Revenue columns come before it.
TEST(Choice, Failures) {
  struct Case {
    std::string name;
    profile::Profile profile;
    std::string error;
  } cases[] = {
      {"no columns", prof({}), "heuristics: profile has no columns"},
      {"an unknown type after usable columns",
       prof({kDay, kRevenue, colOf("odd", static_cast<Type>(9))}),
       "heuristics: unsupported column type \"9\""},
  };
  for (const Case& c : cases) {
    auto one = BuildWithRoles(c.profile, nullptr);
    ASSERT_FALSE(one) << c.name;
    EXPECT_EQ(one.error().Message(), c.error);
    auto all = BuildCutsWithRoles(c.profile, &kRevenueAdditive);
    ASSERT_FALSE(all) << c.name;
    EXPECT_EQ(all.error().Message(), c.error);
  }
}

// Builds twice from the same inputs. It then checks that neither input changed and that Same holds
// for no pair of spec values, whether across the two runs at one index or between different plans
// of one run.
TEST(Choice, PlansShareNothingAndLeaveTheirInputs) {
  const profile::Profile p = prof({kDay, kRevenue, kRegion, kCity, kPaid});
  const profile::Profile before = p;
  const semantics::Roles roles = kRevenueAdditive;
  auto a = BuildCutsWithRoles(p, &roles);
  auto b = BuildCutsWithRoles(p, &roles);
  ASSERT_TRUE(a && b);
  // Both inputs are compared with copies taken before building, so any write through the const
  // references would show here.
  EXPECT_EQ(p, before);
  EXPECT_EQ(roles, kRevenueAdditive);
  // Indexing b by i and calling at(key) rely on the two runs giving the same number of plans with
  // the same spec keys. The first EXPECT line guarantees the former.
  for (size_t i = 0; i < a->size(); ++i) {
    for (const auto& [key, v] : *(*a)[i].Spec) {
      EXPECT_FALSE(v.Same((*b)[i].Spec->at(key)));
      for (size_t j = 0; j < a->size(); ++j) {
        // Other plans of the same run may lack a key, so contains guards the at lookup.
        if (j != i && (*a)[j].Spec->contains(key)) {
          EXPECT_FALSE(v.Same((*a)[j].Spec->at(key)));
        }
      }
    }
  }
}

}  // namespace
}  // namespace orvinta::heuristics
