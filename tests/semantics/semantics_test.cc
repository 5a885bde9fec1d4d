#include "semantics/semantics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jsonx/jsonx.h"
#include "semantics/internal/name_tokens.h"

namespace orvinta::semantics {
namespace {

using parser::Type;

profile::ColumnProf col(std::string name, Type type, int64_t count = 0, int64_t card = 0) {
  profile::ColumnProf c;
  c.Name = std::move(name);
  c.Type = type;
  c.Count = count;
  c.Card = card;
  return c;
}

ColumnSemantics classifyOne(const profile::ColumnProf& c) {
  profile::Profile p;
  p.Columns.push_back(c);
  return Semantics(p).at(0);
}

const char* const kIdHint = "name-hint: identifier-like token";
const char* const kUnlabeled = "numeric with no additive name-hint \u2014 sum is not assumed";

TEST(Semantics, EachRuleWithItsReason) {
  struct Case {
    profile::ColumnProf column;
    std::string_view role;
    std::vector<std::string> reasons;
  };
  const Case cases[] = {
      {col("OrderID", Type::kNumber), kIdentifier, {kIdHint}},
      {col("order_number", Type::kNumber), kIdentifier, {kIdHint}},
      {col("\u2116", Type::kNumber), kIdentifier, {kIdHint}},
      {col("\u2116 \u0437\u0430\u043a\u0430\u0437\u0430", Type::kString, 3, 1),
       kIdentifier,
       {kIdHint}},
      {col("\u041d\u043e\u043c\u0435\u0440", Type::kBoolean), kIdentifier, {kIdHint}},
      {col("sku_code", Type::kString, 5, 2), kIdentifier, {kIdHint}},
      {col("Revenue", Type::kNumber), kMeasureAdditive, {"name-hint: additive-like token"}},
      {col("\u0421\u0443\u043c\u043c\u0430 \u0437\u0430\u043a\u0430\u0437\u0430", Type::kNumber),
       kMeasureAdditive,
       {"name-hint: additive-like token"}},
      {col("Revenue2024", Type::kNumber), kMeasureUnlabeled, {kUnlabeled}},
      {col("Margin %", Type::kNumber),
       kMeasureNonadditivePct,
       {"name-hint: percent/rate/share-like"}},
      {col("conversion_rate", Type::kNumber),
       kMeasureNonadditivePct,
       {"name-hint: percent/rate/share-like"}},
      {col("\u0414\u043e\u043b\u044f", Type::kNumber),
       kMeasureNonadditivePct,
       {"name-hint: percent/rate/share-like"}},
      // Snapshot tokens are tried before additive ones, percent before both.
      {col("balance_total", Type::kNumber), kMeasureSnapshot, {"name-hint: balance/snapshot-like"}},
      {col("sales_share", Type::kNumber),
       kMeasureNonadditivePct,
       {"name-hint: percent/rate/share-like"}},
      {col("price", Type::kNumber), kMeasureUnlabeled, {kUnlabeled}},
      // Measure hints apply only to number columns.
      {col("count", Type::kString, 4, 2), kCategorical, {"type=string"}},
      {col("paid", Type::kBoolean, 4, 2), kCategorical, {"type=boolean"}},
      // Text columns whose every value differs, more than 10 of them.
      {col("email", Type::kString, 11, 11),
       kIdentifier,
       {"string column, all values unique and cardinality>10"}},
      {col("email", Type::kString, 10, 10), kCategorical, {"type=string"}},
      {col("email", Type::kString, 12, 11), kCategorical, {"type=string"}},
      {col("email", Type::kString, 0, 0), kCategorical, {"type=string"}},
      {col("flag", Type::kBoolean, 20, 20), kCategorical, {"type=boolean"}},
      // A date column is time whatever its name.
      {col("id", Type::kDate), kTime, {"type=date"}},
      // A type outside the four.
      {col("x", static_cast<Type>(9)), kUnknown, {"unclassified type"}},
      {col("id", static_cast<Type>(9)), kUnknown, {kIdHint, "unclassified type"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.column.Name);
    ColumnSemantics s = classifyOne(tc.column);
    EXPECT_EQ(s.Name, tc.column.Name);
    EXPECT_EQ(s.Role, tc.role);
    EXPECT_EQ(s.Reasons, tc.reasons);
    EXPECT_TRUE(s.Unit.empty());
    EXPECT_FALSE(s.Weight);
  }
}

TEST(NameTokens, Splits) {
  struct Case {
    std::string name;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"OrderID", {"order", "id"}},
      {"total_revenue", {"total", "revenue"}},
      {"Revenue2024", {"revenue2024"}},
      {"\u0421\u0443\u043c\u043c\u0430 \u0437\u0430\u043a\u0430\u0437\u0430",
       {"\u0441\u0443\u043c\u043c\u0430", "\u0437\u0430\u043a\u0430\u0437\u0430"}},
      {"HTTPServer", {"httpserver"}},
      {"getHTTPResponse", {"get", "httpresponse"}},
      {"a1B", {"a1", "b"}},
      {"__x--y__", {"x", "y"}},
      {"x\xffy", {"x", "y"}},
      {"\u00c4rger\u00d6l", {"\u00e4rger", "\u00f6l"}},
      {"", {}},
      {"%", {}},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(internal::nameTokens(tc.name), tc.tokens) << tc.name;
  }
}

TEST(Resolve, Overrides) {
  profile::Profile p;
  p.Columns = {col("amount", Type::kNumber), col("share", Type::kNumber), col("w", Type::kNumber),
               col("region", Type::kString, 3, 2), col("other", Type::kNumber)};
  Overrides o = {
      {"amount", {"measure_snapshot", "RUB", false}},
      {"share", {"weight", "%", true}},
      {"w", {"", "", true}},
      {"region", {"", "", false}},
      {"missing", {"identifier", "x", true}},
  };
  std::vector<ColumnSemantics> got = Resolve(p, o);
  std::vector<ColumnSemantics> want = {
      {"amount",
       std::string(kMeasureSnapshot),
       {"name-hint: additive-like token", "user metadata role override"},
       "RUB",
       false},
      {"share",
       std::string(kMeasureNonadditivePct),
       {"name-hint: percent/rate/share-like", "user metadata role rejected: unknown role"},
       "%",
       true},
      {"w", std::string(kMeasureUnlabeled), {kUnlabeled, "user metadata (unit/weight)"}, "", true},
      {"region",
       std::string(kCategorical),
       {"type=string", "user metadata (unit/weight)"},
       "",
       false},
      {"other", std::string(kMeasureUnlabeled), {kUnlabeled}, "", false},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(Resolve(p), Semantics(p));

  Roles roles = RoleMapOf(got);
  EXPECT_EQ(roles.size(), 5u);
  EXPECT_EQ(roles["amount"], kMeasureSnapshot);
  EXPECT_EQ(RoleMap(p).at("amount"), kMeasureAdditive);
}

TEST(ValidRole, ExactNames) {
  for (std::string_view r : RoleNames()) EXPECT_TRUE(ValidRole(r)) << r;
  EXPECT_EQ(RoleNames().size(), 8u);
  for (std::string_view r : {"", "weight", "Identifier", "time "}) EXPECT_FALSE(ValidRole(r)) << r;
}

TEST(ToJSON, OmitsEmptyMembersAndReadsBack) {
  std::vector<ColumnSemantics> list = {
      {"a<b", "identifier", {}, "", false},
      {"x", "measure_additive", {"r1", "r2"}, "RUB", true},
  };
  auto json = ToJSON(list);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(
      *json,
      R"([{"name":"a\u003cb","role":"identifier"},)"
      R"({"name":"x","role":"measure_additive","reasons":["r1","r2"],"unit":"RUB","weight":true}])");
  std::vector<ColumnSemantics> back;
  ASSERT_TRUE(jsonx::Unmarshal(*json, back).has_value());
  EXPECT_EQ(back, list);
  EXPECT_EQ(*ToJSON({}), "[]");
}

}  // namespace
}  // namespace orvinta::semantics
