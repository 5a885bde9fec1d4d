#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "transform/internal/filter_eval.h"
#include "transform/transform.h"

namespace orvinta::transform {
namespace {

using namespace testing;

parser::Table sample() {
  return MakeTable({{"region", Type::kString},
                    {"amount", Type::kNumber},
                    {"d", Type::kDate},
                    {"flag", Type::kBoolean}},
                   {
                       {T("North"), N(5), T("2024-03-01T00:00:00Z"), B(true)},
                       {T("South"), N(1000), T("2024-03-15"), B(false)},
                       {Null(), N(-0.0), T("2024-02-29"), Null()},
                       {T("North"), N(2500), T("2024-03-01"), B(true)},
                       {T("East"), Null(), Null(), B(false)},
                   });
}

const char* const kOpsHint = " (use eq/ne/in/not_in/lt/le/gt/ge/between/is_null/not_null)";

std::string inList(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? ",\"x" : "\"x") + std::to_string(i) + "\"";
  return s + "]";
}

Filter nested(int levels) {
  Filter f = Leaf("region", "eq", "\"North\"");
  // all -> any -> not -> all -> ... with the leaf at the bottom.
  for (int i = levels - 1; i >= 0; --i) {
    switch (i % 3) {
      case 0:
        f = AllOf({f});
        break;
      case 1:
        f = AnyOf({f});
        break;
      case 2:
        f = NotOf(f);
        break;
    }
  }
  return f;
}

TEST(ValidateFilter, Messages) {
  parser::Table t = sample();
  Filter both = Leaf("region", "eq", "\"North\"");
  both.All.push_back(Leaf("amount", "gt", "1"));
  Filter onlyValue;
  onlyValue.Value = V("3");
  std::vector<Filter> twelve, thirteen;
  for (int i = 0; i < 13; ++i) {
    (i < 12 ? twelve : thirteen).push_back(Leaf("amount", "gt", std::to_string(i)));
    if (i < 12) thirteen.push_back(Leaf("amount", "gt", std::to_string(i)));
  }
  struct Case {
    Filter f;
    std::string want;  // empty: valid
  } cases[] = {
      {both, "filter: a filter node must set exactly one of all/any/not or column+op"},
      {onlyValue, "filter: a filter node must set exactly one of all/any/not or column+op"},
      {Filter(), "filter: a filter node must set exactly one of all/any/not or column+op"},
      {AllOf({}), "filter: a filter node must set exactly one of all/any/not or column+op"},
      {Leaf("region", ""), std::string("filter.op: unknown filter op \"\"") + kOpsHint},
      {Leaf("", "eq", "1"), "filter.column: unknown filter column \"\""},
      {Leaf("region", "like", "\"N%\""),
       std::string("filter.op: unknown filter op \"like\"") + kOpsHint},
      {AllOf({Leaf("region", "eq", "\"North\""), Leaf("nope", "eq", "1")}),
       "filter.all[1].column: unknown filter column \"nope\""},
      {nested(4), "filter.all[0].any[0].not.all[0]: filter nesting deeper than 3 levels"},
      {nested(3), ""},
      {AllOf(twelve), ""},
      {AllOf(thirteen), "filter.all[12]: filter has more than 12 conditions"},
      {Leaf("region", "in", inList(20)), ""},
      {Leaf("region", "in", inList(21)), "filter.value: in array has 21 items, max 20"},
      {Leaf("region", "not_in", "[]"), "filter.value: not_in requires a non-empty array"},
      {Leaf("region", "in", "\"North\""), "filter.value: in requires an array of values"},
      {Leaf("amount", "in", "[1, \"x\"]"),
       "filter.value: x is not a number (column \"amount\" is number) — a number is required"},
      {Leaf("amount", "between", "[10, 1]"), "filter.value: between pair is inverted (10 > 1)"},
      {Leaf("amount", "between", "[1, 1]"), ""},
      {Leaf("amount", "between", "[1]"), "filter.value: between requires a pair [lo, hi]"},
      {Leaf("amount", "between", "{\"lo\": 1}"), "filter.value: between requires a pair [lo, hi]"},
      {Leaf("d", "between", "[\"2024-12-31\", \"2024-01-01\"]"), ""},
      {Leaf("region", "lt", "\"M\""),
       "filter.op: lt requires a number or date column, \"region\" is string"},
      {Leaf("flag", "between", "[true, false]"),
       "filter.op: between requires a number or date column, \"flag\" is boolean"},
      {Leaf("region", "eq", "5"), "filter.value: \"5\" is not a string (column \"region\")"},
      {Leaf("amount", "eq", "\"5\""),
       "filter.value: 5 is not a number (column \"amount\" is number) — a number is required"},
      {Leaf("amount", "eq", "1e400"),
       "filter.value: 1e400 is not a number (column \"amount\" is number) — a number is required"},
      {Leaf("amount", "eq", "[1, 2]"),
       "filter.value: [1 2] is not a number (column \"amount\" is number) — a number is required"},
      {Leaf("flag", "eq", "\"yes\""), "filter.value: \"yes\" is not a boolean (column \"flag\")"},
      {Leaf("d", "eq", "{\"a\": [1, \"q\\\"\"]}"),
       "filter.value: \"{a:[1 q\\\"]}\" is not a string (column \"d\")"},
      {Leaf("region", "eq"), "filter.value: null is not a comparable value — use is_null/not_null"},
      {Leaf("region", "is_null", "1"), "filter.value: is_null takes no value"},
      {Leaf("region", "not_null"), ""},
      {NotOf(Leaf("d", "ge", "\"not a date\"")), ""},
  };
  for (const auto& c : cases) {
    auto got = ValidateFilter(c.f, t);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.want;
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

// A tree far deeper than the limit, as a decoded document could hold, is
// refused without deep recursion and taken apart without it.
TEST(ValidateFilter, VeryDeepTree) {
  parser::Table t = sample();
  Filter root;
  Filter* at = &root;
  for (int i = 0; i < 200000; ++i) {
    at->Not = std::make_unique<Filter>();
    at = at->Not.get();
  }
  at->Column = "region";
  at->Op = "is_null";
  NormalizeFilterNumbers(root);
  auto got = ValidateFilter(root, t);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "filter.not.not.not.not: filter nesting deeper than 3 levels");
  (void)root.Match(t, 0);  // meaningless on an invalid tree; must only return
  EXPECT_TRUE(root.Describe().starts_with("NOT NOT NOT"));
}

TEST(NormalizeFilterNumbers, RewritesNumbersOnly) {
  Filter f = AllOf({Leaf("amount", "eq", "5.0"), Leaf("amount", "in", "[5e0, \"5\", 1e400, [1]]"),
                    NotOf(Leaf("amount", "ge", "1e400"))});
  NormalizeFilterNumbers(f);
  const jsonx::Value& eq = f.All[0].Value;
  EXPECT_TRUE(eq.IsNumber());
  EXPECT_EQ(eq.NumberText(), "");  // now a double
  EXPECT_EQ(*jsonx::AsFloat(eq), 5);
  const jsonx::Value& in = f.All[1].Value;
  ASSERT_EQ(in.Size(), 4u);
  EXPECT_EQ(in[0].NumberText(), "");
  EXPECT_TRUE(in[1].IsString());
  EXPECT_EQ(in[2].NumberText(), "1e400");  // too large for a double: kept
  EXPECT_TRUE(in[3].IsArray());
  EXPECT_EQ(f.All[2].Not->Value.NumberText(), "1e400");
  EXPECT_EQ(f.Describe(), "(amount eq 5 AND amount in [5 5 1e400 [1]] AND NOT amount ge 1e400)");
}

TEST(Filter, Match) {
  parser::Table t = sample();
  struct Case {
    Filter f;
    std::vector<size_t> want;
  } cases[] = {
      {Leaf("region", "eq", "\"North\""), {0, 3}},
      {Leaf("region", "ne", "\"North\""), {1, 4}},
      {Leaf("region", "in", "[\"North\", \"South\"]"), {0, 1, 3}},
      {Leaf("region", "not_in", "[\"North\"]"), {1, 4}},
      {Leaf("amount", "eq", "5"), {0}},
      {Leaf("amount", "eq", "5.0"), {0}},
      {Leaf("amount", "eq", "5e0"), {0}},
      {Leaf("amount", "eq", "0"), {2}},
      {Leaf("amount", "ne", "5"), {1, 2, 3}},
      {Leaf("amount", "ge", "1000"), {1, 3}},
      {Leaf("amount", "lt", "5"), {2}},
      {Leaf("amount", "le", "5"), {0, 2}},
      {Leaf("amount", "between", "[0, 1000]"), {0, 1, 2}},
      {Leaf("d", "ge", "\"2024-03-01\""), {0, 1, 3}},
      {Leaf("d", "gt", "\"2024-03-01\""), {1}},
      {Leaf("d", "lt", "\"2024-03-01T01:00:00+00:30\""), {0, 2, 3}},
      {Leaf("d", "lt", "\"2024-03-01T01:00:00+02:00\""), {2}},
      {Leaf("d", "between", "[\"2024-12-31\", \"2024-01-01\"]"), {}},
      {Leaf("d", "between", "[\"2024-02-29\", \"2024-03-01\"]"), {0, 2, 3}},
      // Not both dates: byte order ("2" < "a").
      {Leaf("d", "lt", "\"abc\""), {0, 1, 2, 3}},
      {Leaf("d", "eq", "\"2024-03-01\""), {3}},  // eq compares texts
      {Leaf("region", "is_null"), {2}},
      {Leaf("region", "not_null"), {0, 1, 3, 4}},
      {Leaf("flag", "eq", "true"), {0, 3}},
      {Leaf("flag", "ne", "true"), {1, 4}},
      {AllOf({Leaf("region", "eq", "\"North\""), Leaf("amount", "ge", "1000")}), {3}},
      {AnyOf({Leaf("region", "eq", "\"East\""), Leaf("amount", "ge", "2000")}), {3, 4}},
      {NotOf(Leaf("region", "eq", "\"North\"")), {1, 2, 4}},
      {NotOf(AnyOf({Leaf("amount", "is_null"), Leaf("flag", "is_null")})), {0, 1, 3}},
  };
  for (auto& c : cases) {
    NormalizeFilterNumbers(c.f);
    ASSERT_TRUE(ValidateFilter(c.f, t).has_value()) << c.f.Describe();
    internal::CompiledFilter compiled(c.f, t);
    std::vector<size_t> got, gotCompiled;
    for (size_t r = 0; r < t.RowCount(); ++r) {
      if (c.f.Match(t, r)) got.push_back(r);
      if (compiled.Match(r)) gotCompiled.push_back(r);
    }
    EXPECT_EQ(got, c.want) << c.f.Describe();
    EXPECT_EQ(gotCompiled, c.want) << c.f.Describe();
    EXPECT_EQ(MatchingRows(c.f, t), c.want) << c.f.Describe();
  }
}

TEST(Filter, MissingColumnIsFalseForEveryOp) {
  parser::Table other = MakeTable({{"x", Type::kNumber}}, {{Null()}});
  for (const char* op : {"is_null", "not_null", "eq", "ne", "not_in"}) {
    Filter f = Leaf("region", op, std::string(op) == "not_in" ? "[1]" : "null");
    EXPECT_FALSE(f.Match(other, 0)) << op;
    EXPECT_FALSE(internal::CompiledFilter(f, other).Match(0)) << op;
  }
}

TEST(Filter, Describe) {
  struct Case {
    Filter f;
    std::string want;
  } cases[] = {
      {AllOf({Leaf("region", "eq", "\"North\""), Leaf("amount", "ge", "1000")}),
       "(region eq North AND amount ge 1000)"},
      {Leaf("region", "in", "[\"North\", \"South\"]"), "region in [North South]"},
      {AnyOf({Leaf("a", "is_null"), Leaf("b", "not_null")}), "(a is null OR b is not null)"},
      {NotOf(Leaf("flag", "eq", "false")), "NOT flag eq false"},
      {Leaf("amount", "between", "[1, 2.50]"), "amount between 1 and 2.5"},
      {Leaf("amount", "ge", "1000000"), "amount ge 1e+06"},
      {Leaf("amount", "lt", "0.00001"), "amount lt 1e-05"},
      {Leaf("amount", "lt", "0.0001"), "amount lt 0.0001"},
      {Leaf("amount", "ge", "100000"), "amount ge 100000"},
  };
  for (auto& c : cases) {
    NormalizeFilterNumbers(c.f);
    EXPECT_EQ(c.f.Describe(), c.want);
  }
}

TEST(Filter, CopiesAreDeep) {
  Filter a = NotOf(AllOf({Leaf("x", "eq", "1")}));
  Filter b = a;
  b.Not->All[0].Column = "y";
  EXPECT_EQ(a.Not->All[0].Column, "x");
  b = a;
  EXPECT_EQ(b.Not->All[0].Column, "x");
}

TEST(FormatValue, JSONValues) {
  EXPECT_EQ(FormatValue(V("[1, \"a b\", true, null, [2.50], {\"k\": -0}]")),
            "[1 a b true null [2.50] {k:-0}]");
  EXPECT_EQ(FormatValue(jsonx::Value::Number(1e6)), "1e+06");
  EXPECT_EQ(FormatValue(V("[]")), "[]");
  std::string deep(50000, '[');
  deep += std::string(50000, ']');
  // Deeper than the JSON reader allows; build it directly.
  jsonx::ValueBuilder vb;
  for (int i = 0; i < 100000; ++i) vb.BeginArray();
  for (int i = 0; i < 100000; ++i) vb.EndArray();
  EXPECT_EQ(FormatValue(std::move(vb).Finish()).size(), 200000u);
}

}  // namespace
}  // namespace orvinta::transform
