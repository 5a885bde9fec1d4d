#include "transform/spec_json.h"

#include <gtest/gtest.h>

#include "jsonx/jsonx.h"

namespace orvinta::transform {
namespace {

TEST(SpecJSON, PartsRoundTrip) {
  Bin b;
  ASSERT_TRUE(jsonx::Unmarshal(R"({"column":"x","steps":5,"min":0})", b).has_value());
  EXPECT_EQ(b.Column, "x");
  EXPECT_EQ(b.Steps, 5);
  EXPECT_EQ(b.Min, 0);
  EXPECT_FALSE(b.Max.has_value());
  EXPECT_EQ(*jsonx::Marshal(b), R"({"column":"x","steps":5,"min":0})");
  EXPECT_EQ(*jsonx::Marshal(Bin{"x", 0, {}, {}}), R"({"column":"x"})");

  EXPECT_EQ(*jsonx::Marshal(Period{"", ""}), R"({"column":"","grain":""})");
  EXPECT_EQ(*jsonx::Marshal(Agg{"", "count", ""}), R"({"op":"count"})");
  EXPECT_EQ(*jsonx::Marshal(Agg{"revenue", "ratio_of_sums", "cost"}),
            R"({"column":"revenue","op":"ratio_of_sums","den":"cost"})");
  EXPECT_EQ(*jsonx::Marshal(SortRule{"count", false}), R"({"field":"count"})");
  EXPECT_EQ(*jsonx::Marshal(SortRule{"count", true}), R"({"field":"count","desc":true})");
  EXPECT_EQ(*jsonx::Marshal(CellStats{3, 2, 1, true}),
            R"({"rows":3,"n_valid":2,"n_missing":1,"available":true})");
  EXPECT_EQ(*jsonx::Marshal(Sample{5, 3, 2, "x ge 2"}),
            R"({"total":5,"included":3,"excluded":2,"filter":"x ge 2"})");

  Agg a;
  auto bad = jsonx::Unmarshal(R"({"op":"sum","col":"x"})", a);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Message().find("unknown field \"col\""), std::string::npos)
      << bad.error().Message();
}

}  // namespace
}  // namespace orvinta::transform
