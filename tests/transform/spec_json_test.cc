/*
 * Checks that the transform spec types encode and decode through jsonx::Marshal and
 * jsonx::Unmarshal. Decoding then encoding reproduces the input text exactly, and empty optional
 * parts are left out of the output. Unknown or repeated keys make decoding fail with a message
 * that gives the JSON path. A filter tree 5000 levels deep still decodes and encodes back in full.
 */
#include "transform/spec_json.h"

#include <gtest/gtest.h>

#include "jsonx/jsonx.h"

namespace orvinta::transform {
namespace {

TEST(SpecJSON, PartsRoundTrip) {
  Bin b;
  // Unmarshal returns an expected-style result, so has_value() means decoding succeeded.
  ASSERT_TRUE(jsonx::Unmarshal(R"({"column":"x","steps":5,"min":0})", b).has_value());
  EXPECT_EQ(b.Column, "x");
  EXPECT_EQ(b.Steps, 5);
  EXPECT_EQ(b.Min, 0);
  // A "max" key absent from the input leaves Max empty, so re-marshalling writes back only the
  // keys that were given.
  EXPECT_FALSE(b.Max.has_value());
  EXPECT_EQ(*jsonx::Marshal(b), R"({"column":"x","steps":5,"min":0})");
  // Zero steps and an empty min and max are all omitted, but the column key is still written.
  EXPECT_EQ(*jsonx::Marshal(Bin{"x", 0, {}, {}}), R"({"column":"x"})");

  // Period writes both keys even when they are empty, unlike Agg, which drops an empty column and
  // den.
  EXPECT_EQ(*jsonx::Marshal(Period{"", ""}), R"({"column":"","grain":""})");
  EXPECT_EQ(*jsonx::Marshal(Agg{"", "count", ""}), R"({"op":"count"})");
  EXPECT_EQ(*jsonx::Marshal(Agg{"revenue", "ratio_of_sums", "cost"}),
            R"({"column":"revenue","op":"ratio_of_sums","den":"cost"})");
  // A false desc is omitted; only a true desc is written.
  EXPECT_EQ(*jsonx::Marshal(SortRule{"count", false}), R"({"field":"count"})");
  EXPECT_EQ(*jsonx::Marshal(SortRule{"count", true}), R"({"field":"count","desc":true})");
  EXPECT_EQ(*jsonx::Marshal(CellStats{3, 2, 1, true}),
            R"({"rows":3,"n_valid":2,"n_missing":1,"available":true})");
  EXPECT_EQ(*jsonx::Marshal(Sample{5, 3, 2, "x ge 2"}),
            R"({"total":5,"included":3,"excluded":2,"filter":"x ge 2"})");

  Agg a;
  // "col" is not an Agg key, so decoding fails and the message names the rejected field.
  auto bad = jsonx::Unmarshal(R"({"op":"sum","col":"x"})", a);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Message().find("unknown field \"col\""), std::string::npos)
      << bad.error().Message();
}

TEST(SpecJSON, SpecAndFilterTrees) {
  const char* text =
      R"({"filter":{"all":[{"column":"region","op":"in","value":["North","South"]},)"
      R"({"not":{"column":"price","op":"is_null"}},{"any":[{"column":"price","op":"ge","value":0.10}]}]},)"
      R"("bin":{"column":"price","steps":4},"groupBy":["bin_price"],)"
      R"("aggs":[{"op":"count"},{"column":"price","op":"sum"}],"sort":[{"field":"count","desc":true}],)"
      R"("limit":3,"other":true})";
  Spec s;
  ASSERT_TRUE(jsonx::Unmarshal(text, s).has_value());
  ASSERT_TRUE(s.Filter.has_value());
  // The three children are the "in" leaf, the "not" wrapper and the "any" group.
  ASSERT_EQ(s.Filter->All.size(), 3u);
  ASSERT_NE(s.Filter->All[1].Not, nullptr);
  EXPECT_EQ(s.Filter->All[1].Not->Op, "is_null");
  EXPECT_EQ(s.Filter->All[2].Any[0].Value.NumberText(), "0.10");  // exact until normalised
  // Key order and the original number text are both kept, so the output matches the input byte for
  // byte.
  EXPECT_EQ(*jsonx::Marshal(s), text);

  // Without aggregates "aggs" is still written, as null; other empty parts are left out.
  EXPECT_EQ(*jsonx::Marshal(Spec{}), R"({"aggs":null})");
  Spec none;
  // A null "aggs" decodes to an empty vector, and "other" is still read.
  ASSERT_TRUE(jsonx::Unmarshal(R"({"aggs":null,"other":true})", none).has_value());
  EXPECT_TRUE(none.Aggs.empty());
  EXPECT_TRUE(none.Other);

  // Each case pairs bad input with its full error text, which includes the JSON path and, for
  // unknown fields, the keys allowed at that level.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"filter":{"all":[{"colum":"x","op":"eq","value":1}]},"aggs":null})",
       "invalid JSON: json: unknown field \"colum\" at $.filter.all[0].colum (allowed keys here: "
       "all, any, not, column, op, value)"},
      {R"({"filter":{"not":{"not":{"op":"eq","op":"ne"}}},"aggs":null})",
       "invalid JSON: duplicate key \"op\" at $.filter.not.not.op"},
      {R"({"aggs":[{"op":"sum","column":"x","weight":"w"}]})",
       "invalid JSON: json: unknown field \"weight\" at $.aggs[0].weight (allowed keys here: "
       "column, op, den)"},
  };
  for (const auto& c : cases) {
    Spec bad;
    auto got = jsonx::Unmarshal(c.in, bad);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.want);
  }

  // A filter nested far beyond what validation accepts still decodes and is
  // refused by validation, not by the stack.
  std::string deep = R"({"filter":)";
  for (int i = 0; i < 5000; ++i) deep += R"({"not":)";
  deep += R"({"column":"x","op":"is_null"})";
  for (int i = 0; i < 5000; ++i) deep += "}";
  deep += R"(,"aggs":null})";
  Spec d;
  ASSERT_TRUE(jsonx::Unmarshal(deep, d).has_value());
  // Equal lengths show that every one of the 5000 levels is written back out.
  EXPECT_EQ(jsonx::Marshal(d)->size(), deep.size());
}

}  // namespace
}  // namespace orvinta::transform
