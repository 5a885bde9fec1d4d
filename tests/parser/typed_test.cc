/*
 * Checks BuildTyped, which takes declared columns (a name and a type name string) plus raw rows
 * and returns a typed table or an error. The helpers build declarations and RawRows, where
 * BeginRow opens a row and the following Append calls fill it. The tests pin the size limits, the
 * order in which checks report errors, how raw values become cells for each declared type, and how
 * a date column becomes a string column when any of its texts is not a date.
 */
#include <gtest/gtest.h>

#include "parser/parser.h"

namespace orvinta::parser {
namespace {

std::vector<DeclaredColumn> cols(std::vector<std::pair<std::string, std::string>> spec) {
  std::vector<DeclaredColumn> out;
  for (auto& [n, t] : spec) out.push_back({n, t});
  return out;
}

// Each inner vector becomes one row. An inner vector with fewer values than there are columns
// gives a short row, which the value-count check reports.
RawRows rowsOf(std::vector<std::vector<RawValue>> rows) {
  RawRows out;
  for (const auto& r : rows) {
    out.BeginRow();
    for (const auto& v : r) out.Append(v);
  }
  return out;
}

// Success maps to "ok", so passing and failing calls compare as plain strings.
std::string errorOf(const std::vector<DeclaredColumn>& c, const RawRows& rows) {
  auto t = BuildTyped(c, rows);
  return t ? std::string("ok") : t.error().Message();
}

// 65 columns fail and 64 pass. 65 blank names still report the count, and an empty declaration has
// its own message.
TEST(BuildTyped, LimitsAtTheirBoundaries) {
  std::vector<DeclaredColumn> many;
  for (int i = 0; i < 65; ++i) many.push_back({"c" + std::to_string(i), "number"});
  RawRows none;
  EXPECT_EQ(errorOf(many, none), "parser: too many columns (65, max 64)");
  many.pop_back();
  EXPECT_EQ(errorOf(many, none), "ok");
  // The column count is checked before the names.
  std::vector<DeclaredColumn> blank(65, DeclaredColumn{" ", "number"});
  EXPECT_EQ(errorOf(blank, none), "parser: too many columns (65, max 64)");
  EXPECT_EQ(errorOf({}, none), "parser: no columns declared");

  auto one = cols({{"n", "number"}});
  RawRows rows;
  // 10000 rows pass. One more gives 10001, and the row limit is reported even though "Number" is
  // an unknown type name. The error also matches the ErrTooManyRows sentinel.
  for (int i = 0; i < 10000; ++i) {
    rows.BeginRow();
    rows.Append(RawValue::Int(i));
  }
  auto t = BuildTyped(one, rows);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->RowCount(), 10000u);
  rows.BeginRow();
  rows.Append(RawValue::Int(1));
  // The row count is checked before the types.
  auto bad = cols({{"n", "Number"}});
  auto over = BuildTyped(bad, rows);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "parser: too many rows (10001, max 10000)");
  EXPECT_TRUE(over.error().Is(ErrTooManyRows()));

  // "ж" takes two bytes in UTF-8, so 16384 of them is 32768 bytes yet exactly at the limit. One
  // more fails, which shows that length is counted in runes, not bytes.
  std::string cyr;
  for (int i = 0; i < 16384; ++i) cyr += "ж";
  auto text = cols({{"s", "string"}});
  EXPECT_EQ(errorOf(text, rowsOf({{RawValue::Text(cyr)}})), "ok");
  cyr += "ж";
  EXPECT_EQ(errorOf(text, rowsOf({{RawValue::Text(cyr)}})),
            "parser: row 0, column \"s\": value too long (max 16384 runes)");
}

// Each case trips one check. Column positions in messages start at 1 and row indexes at 0. Type
// names are case sensitive, and only the first unknown one, "Number" in column b, is reported
// although "integer" is unknown too. Row 0's "12" fits, so the failure names row 1's "1,5". The
// Decimal "2024" and the 20-digit Decimal fail a date column with different messages.
TEST(BuildTyped, MessagesInOrder) {
  struct Case {
    std::vector<DeclaredColumn> columns;
    std::vector<std::vector<RawValue>> rows;
    std::string error;
  } cases[] = {
      {cols({{"a", "number"}, {"a", "string"}}),
       {},
       "parser: duplicate column name \"a\" (columns 1 and 2) — rename one of the columns in the "
       "source data"},
      {cols({{"a", "number"}, {"", "string"}}), {}, "parser: column 2 has an empty name"},
      {cols({{"a", "string"}, {"b", "Number"}, {"c", "integer"}}),
       {},
       "parser: column \"b\": unknown type \"Number\""},
      {cols({{"a", "number"}, {"b", "string"}}),
       {{RawValue::Int(1), RawValue::Text("x")}, {RawValue::Int(2)}},
       "parser: row 1: 1 values for 2 columns"},
      {cols({{"d", "date"}}),
       {{RawValue::Decimal("2024")}},
       "parser: row 0, column \"d\": value 2024 does not fit declared type \"date\""},
      {cols({{"n", "number"}}),
       {{RawValue::Text("12")}, {RawValue::Text("1,5")}},
       "parser: row 1, column \"n\": value 1,5 does not fit declared type \"number\""},
      {cols({{"n", "string"}}),
       {{RawValue::Other("{\"x\":1}")}},
       "parser: row 0, column \"n\": cannot interpret value {\"x\":1}"},
      {cols({{"d", "date"}}),
       {{RawValue::Decimal("12345678901234567890")}},
       "parser: row 0, column \"d\": value \"12345678901234567890\" is not an ISO date "
       "(YYYY-MM-DD)"},
      {cols({{"b", "boolean"}}),
       {{RawValue::Text("yes")}},
       "parser: row 0, column \"b\": value yes does not fit declared type \"boolean\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(c.columns, rowsOf(c.rows)), c.error);
  }
}

// Date texts are trimmed, and a UTC-midnight Time becomes a bare date. Text "12" and Decimal "-3"
// become numbers, and Missing becomes null. In the string column a float, a bool and an int become
// their texts. " false " is trimmed to false in the boolean column. Inference stays empty when
// every declared type holds.
TEST(BuildTyped, CellsAndDateDemotion) {
  auto c = cols({{"d", "date"}, {"n", "number"}, {"s", "string"}, {"b", "boolean"}});
  base::Time t = base::Time::FromCivil(2024, 3, 1, 0, 0, 0, 0, 0, "UTC");
  auto table = BuildTyped(
      c, rowsOf({
             {RawValue::Text(" 2024-01-31 "), RawValue::Text("12"), RawValue::Float(1.5),
              RawValue::Bool(true)},
             {RawValue::Text("2024-02-29T10:00:00Z"), RawValue::Decimal("-3"),
              RawValue::Bool(false), RawValue::Text(" false ")},
             {RawValue::Time(&t), RawValue::Missing(), RawValue::Int(7), RawValue::Missing()},
         }));
  ASSERT_TRUE(table) << table.error().Message();
  EXPECT_TRUE(table->Inference().empty());
  EXPECT_EQ(table->Columns()[0].Type, Type::kDate);
  EXPECT_EQ(table->At(0, 0), Cell::Text("2024-01-31"));
  EXPECT_EQ(table->At(1, 0), Cell::Text("2024-02-29T10:00:00Z"));
  EXPECT_EQ(table->At(2, 0), Cell::Text("2024-03-01"));
  EXPECT_EQ(table->At(0, 1), Cell::Number(12));
  EXPECT_EQ(table->At(1, 1), Cell::Number(-3));
  EXPECT_TRUE(table->At(2, 1).IsNull());
  EXPECT_EQ(table->At(0, 2), Cell::Text("1.5"));
  EXPECT_EQ(table->At(1, 2), Cell::Text("false"));
  EXPECT_EQ(table->At(2, 2), Cell::Text("7"));
  EXPECT_EQ(table->At(1, 3), Cell::Bool(false));

  // One text that is not a date, anywhere, makes the whole column text with
  // its texts unchanged; numbers never demote a column.
  for (std::string_view odd : {"Q1 2024", " "}) {
    auto d = cols({{"d", "date"}});
    auto demoted = BuildTyped(
        d, rowsOf({{RawValue::Text(" 2024-01-31")}, {RawValue::Missing()}, {RawValue::Text(odd)}}));
    ASSERT_TRUE(demoted);
    EXPECT_EQ(demoted->Columns()[0].Type, Type::kString);
    EXPECT_EQ(demoted->At(0, 0), Cell::Text(" 2024-01-31"));
    EXPECT_EQ(demoted->At(2, 0), Cell::Text(odd));
  }

  // With no rows the declared column still exists.
  auto empty = BuildTyped(cols({{"a", "number"}}), RawRows());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->ColumnCount(), 1u);
  EXPECT_EQ(empty->RowCount(), 0u);
}

// Demotion shows only in the result. The caller's declaration still reads "date".
TEST(BuildTyped, LeavesTheDeclarationAlone) {
  auto c = cols({{"d", "date"}});
  auto t = BuildTyped(c, rowsOf({{RawValue::Text("soon")}}));
  ASSERT_TRUE(t);
  EXPECT_EQ(c[0].Type, "date");
  EXPECT_EQ(t->Columns()[0].Type, Type::kString);
}

}  // namespace
}  // namespace orvinta::parser
