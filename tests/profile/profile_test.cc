#include "profile/profile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "base/big_alloc.h"
#include "base/parallel.h"
#include "reference.h"

namespace orvinta::profile {
namespace {

using parser::Cell;
using parser::Column;
using parser::Table;
using parser::Type;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

Table MakeTable(std::vector<Column> cols, const std::vector<std::vector<Cell>>& rows) {
  parser::TableBuilder b(std::move(cols));
  for (const auto& r : rows) b.AppendRow(r);
  return b.Finish();
}

Table NumberColumn(const std::vector<double>& values) {
  std::vector<std::vector<Cell>> rows;
  for (double v : values) rows.push_back({Cell::Number(v)});
  return MakeTable({{"x", Type::kNumber}}, rows);
}

Table TextColumn(const std::vector<std::string>& values, Type type = Type::kString) {
  parser::TableBuilder b({{"t", type}});
  for (const std::string& v : values) {
    Cell c = Cell::Text(v);
    b.AppendRow(std::span<const Cell>(&c, 1));
  }
  return b.Finish();
}

struct NumberCase {
  const char* name;
  std::vector<double> values;
  double mean, median, q1, q3, iqr, stddev, mad;
};

TEST(Build, DescriptivesAtSmallN) {
  const NumberCase cases[] = {
      {"one value", {5}, 5, 5, 5, 5, 0, 0, 0},
      {"two values", {3, 1}, 2, 2, 1.5, 2.5, 1, 1, 1},
      {"three values",
       {10, 1, 2},
       13.0 / 3,
       2,
       1.5,
       6,
       4.5,
       std::sqrt(((10 - 13.0 / 3) * (10 - 13.0 / 3) + (1 - 13.0 / 3) * (1 - 13.0 / 3) +
                  (2 - 13.0 / 3) * (2 - 13.0 / 3)) /
                 3),
       1},
      {"four values", {1, 2, 3, 4}, 2.5, 2.5, 1.75, 3.25, 1.5, std::sqrt(1.25), 1},
      {"repeated", {7, 7, 7}, 7, 7, 7, 7, 0, 0, 0},
  };
  for (const NumberCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Profile p = Build(NumberColumn(tc.values));
    ASSERT_EQ(p.Columns.size(), 1u);
    const ColumnProf& c = p.Columns[0];
    EXPECT_EQ(c.Count, static_cast<int64_t>(tc.values.size()));
    EXPECT_EQ(c.Mean, tc.mean);
    EXPECT_EQ(c.Median, tc.median);
    EXPECT_EQ(c.Q1, tc.q1);
    EXPECT_EQ(c.Q3, tc.q3);
    EXPECT_EQ(c.IQR, tc.iqr);
    EXPECT_EQ(c.StdDev, tc.stddev);
    EXPECT_EQ(c.MAD, tc.mad);
    EXPECT_TRUE(c.Top.empty());
    EXPECT_FALSE(c.TopComplete);
  }
}

TEST(Build, NonFiniteNumbersCountNowhere) {
  Table t = MakeTable({{"x", Type::kNumber}}, {{Cell::Number(kNaN)},
                                               {Cell::Number(kInf)},
                                               {Cell::Number(-kInf)},
                                               {Cell::Null()},
                                               {Cell::Number(2)}});
  ColumnProf c = Build(t).Columns[0];
  EXPECT_EQ(c.Count, 1);
  EXPECT_EQ(c.Nulls, 1);
  EXPECT_EQ(c.Card, 1);
  EXPECT_EQ(c.Min, 2);
  EXPECT_EQ(c.Max, 2);
  EXPECT_EQ(c.Mean, 2);

  Table none = MakeTable({{"x", Type::kNumber}}, {{Cell::Number(kNaN)}, {Cell::Null()}});
  c = Build(none).Columns[0];
  EXPECT_EQ(c.Count, 0);
  EXPECT_EQ(c.Card, 0);
  EXPECT_FALSE(c.Min || c.Max || c.Mean || c.Median || c.Q1 || c.Q3 || c.StdDev || c.IQR || c.MAD);
  EXPECT_EQ(*ToJSON(Build(none)),
            R"({"rows":2,"cols":[{"name":"x","type":"number","count":0,"nulls":1,"card":0}],)"
            R"("missing_patterns":[{"columns":["x"],"rows":1}]})");
}

TEST(Build, ExtremeValuesStayFinite) {
  const double big = std::numeric_limits<double>::max();
  ColumnProf c = Build(NumberColumn({-big, -big, big, big})).Columns[0];
  EXPECT_EQ(c.Min, -big);
  EXPECT_EQ(c.Max, big);
  ASSERT_TRUE(c.Mean);
  EXPECT_TRUE(std::isfinite(*c.Mean));
  EXPECT_FALSE(c.StdDev);  // the squared deviations overflow
  EXPECT_FALSE(c.IQR);     // q3 - q1 overflows
  EXPECT_EQ(c.Q1, -big);
  EXPECT_EQ(c.Q3, big);
  EXPECT_TRUE(ToJSON(Build(NumberColumn({-big, -big, big, big}))).has_value());
}

TEST(Build, NegativeZeroAndZeroAreTwoValues) {
  Table t = MakeTable({{"x", Type::kNumber}},
                      {{Cell::Number(0.0)}, {Cell::Number(-0.0)}, {Cell::Number(0.0)}});
  EXPECT_EQ(Build(t).Columns[0].Card, 2);

  // In a text column that holds numbers, they are keys of their own text.
  Table mixed = MakeTable({{"s", Type::kString}}, {{Cell::Number(-0.0)},
                                                   {Cell::Number(0.0)},
                                                   {Cell::Number(-0.0)},
                                                   {Cell::Text("0")},
                                                   {Cell::Bool(true)},
                                                   {Cell::Text("true")}});
  ColumnProf c = Build(mixed).Columns[0];
  EXPECT_EQ(c.Card, 3);
  EXPECT_EQ(c.Top, (std::vector<KV>{{"-0", 2}, {"0", 2}, {"true", 2}}));
  EXPECT_TRUE(c.TopComplete);
  // Rows of -0 and 0 are the same row.
  EXPECT_EQ(Build(t).FullDuplicates, 2);
}

TEST(Build, TopValuesOrderAndTies) {
  struct Case {
    const char* name;
    std::vector<std::string> cells;
    std::vector<KV> top;
    bool complete;
  };
  const Case cases[] = {
      {"ties keep first appearance",
       {"a", "b", "c", "a", "b", "a", "b"},
       {{"a", 3}, {"b", 3}, {"c", 1}},
       true},
      {"a later higher count moves up", {"x", "y", "y"}, {{"y", 2}, {"x", 1}}, true},
      {"nine values keep eight",
       {"v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9"},
       {{"v1", 1}, {"v2", 1}, {"v3", 1}, {"v4", 1}, {"v5", 1}, {"v6", 1}, {"v7", 1}, {"v8", 1}},
       false},
      {"a late value with a higher count displaces the last",
       {"v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9", "v9"},
       {{"v9", 2}, {"v1", 1}, {"v2", 1}, {"v3", 1}, {"v4", 1}, {"v5", 1}, {"v6", 1}, {"v7", 1}},
       false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ColumnProf c = Build(TextColumn(tc.cells)).Columns[0];
    EXPECT_EQ(c.Top, tc.top);
    EXPECT_EQ(c.TopComplete, tc.complete);
  }
}

// Texts that differ in one byte anywhere, at every length around the sizes
// that compare by words, are different values.
TEST(Build, DistinctTextsOfEveryLength) {
  for (size_t len = 0; len <= 40; ++len) {
    std::vector<std::string> texts;
    const std::string base(len, 'a');
    texts.push_back(base);
    for (size_t i = 0; i < len; ++i) {
      std::string v = base;
      v[i] = 'b';
      texts.push_back(v);
    }
    std::vector<std::string> cells;
    for (int rep = 0; rep < 3; ++rep) cells.insert(cells.end(), texts.begin(), texts.end());
    Table t = TextColumn(cells);
    ColumnProf c = Build(t).Columns[0];
    EXPECT_EQ(c.Card, static_cast<int64_t>(texts.size())) << len;
    EXPECT_EQ(c, reference::build(t).Columns[0]) << len;
  }
  std::vector<std::string> lengths;
  for (size_t len = 0; len <= 40; ++len) lengths.push_back(std::string(len, 'a'));
  lengths.insert(lengths.end(), lengths.begin(), lengths.end());
  EXPECT_EQ(Build(TextColumn(lengths)).Columns[0].Card, 41);
}

TEST(Build, TruncatesLongTopValuesByCharacters) {
  const std::string cyr24 =
      "\xd0\xb0\xd0\xb1\xd0\xb2\xd0\xb3\xd0\xb4\xd0\xb5\xd0\xb6\xd0\xb7\xd0\xb8\xd0\xb9\xd0\xba"
      "\xd0\xbb\xd0\xbc\xd0\xbd\xd0\xbe\xd0\xbf\xd1\x80\xd1\x81\xd1\x82\xd1\x83\xd1\x84\xd1\x85"
      "\xd1\x86\xd1\x87";  // 24 Cyrillic letters, 48 bytes
  struct Case {
    const char* name;
    std::string in, out;
  };
  const Case cases[] = {
      {"24 characters stay", cyr24, cyr24},
      {"25 characters become 23 and an ellipsis", cyr24 + "x", cyr24.substr(0, 46) + "\u2026"},
      {"24 ASCII characters stay", std::string(24, 'a'), std::string(24, 'a')},
      {"25 ASCII characters", std::string(25, 'a'), std::string(23, 'a') + "\u2026"},
      {"invalid bytes count as one and become U+FFFD", std::string(30, '\xff'),
       [] {
         std::string s;
         for (int i = 0; i < 23; ++i) s += "\ufffd";
         return s + "\u2026";
       }()},
      {"an emoji is one character", std::string(22, 'a') + "\U0001F600\U0001F600x",
       std::string(22, 'a') + "\U0001F600\u2026"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ColumnProf c = Build(TextColumn({tc.in})).Columns[0];
    ASSERT_EQ(c.Top.size(), 1u);
    EXPECT_EQ(c.Top[0].V, tc.out);
  }
}

TEST(Build, BooleanColumns) {
  Table t =
      MakeTable({{"b", Type::kBoolean}},
                {{Cell::Bool(true)}, {Cell::Null()}, {Cell::Bool(false)}, {Cell::Bool(false)}});
  ColumnProf c = Build(t).Columns[0];
  EXPECT_EQ(c.Count, 3);
  EXPECT_EQ(c.Nulls, 1);
  EXPECT_EQ(c.Card, 2);
  EXPECT_EQ(c.Top, (std::vector<KV>{{"false", 2}, {"true", 1}}));
  EXPECT_TRUE(c.TopComplete);
}

TEST(Build, DateRange) {
  struct Case {
    const char* name;
    std::vector<std::string> cells;
    std::vector<std::string> dates;
  };
  const Case cases[] = {
      {"one date everywhere", {"2024-01-05", "2024-01-05"}, {"2024-01-05"}},
      {"earliest then latest",
       {"2024-03-01", "2023-12-31", "2024-01-01"},
       {"2023-12-31", "2024-03-01"}},
      // By time, not by text: 10:00+03:00 is 07:00Z.
      {"offsets compare in time",
       {"2024-01-05T08:00:00Z", "2024-01-05T10:00:00+03:00"},
       {"2024-01-05T10:00:00+03:00", "2024-01-05T08:00:00Z"}},
      // The same instant in another text keeps the first.
      {"equal instants keep the first", {"2024-01-05", "2024-01-05T00:00:00Z"}, {"2024-01-05"}},
      {"a text that is no date compares by bytes",
       {"2024-01-05", "unknown"},
       {"2024-01-05", "unknown"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ColumnProf c = Build(TextColumn(tc.cells, Type::kDate)).Columns[0];
    EXPECT_EQ(c.Dates, tc.dates);
    EXPECT_TRUE(c.Top.empty());
  }
  Table allNull = MakeTable({{"d", Type::kDate}}, {{Cell::Null()}});
  EXPECT_TRUE(Build(allNull).Columns[0].Dates.empty());
}

// A profile that runs out of memory at any of its big allocations fails
// with that exception on any number of threads: no thread is left waiting
// for work another one gave up (a text column counted in parts, a sort
// that the threads share), and nothing else goes wrong.
TEST(Build, RunningOutOfMemoryAnywhereFailsTheBuild) {
  constexpr size_t kRows = 140000;
  parser::TableBuilder b({{"id", Type::kString}, {"x", Type::kNumber}});
  for (size_t r = 0; r < kRows; ++r) {
    const size_t s = (r * 7919) % kRows;
    const std::string id = "id" + std::to_string(s);
    const Cell row[] = {Cell::Text(id), Cell::Number(static_cast<double>(s % 100003) / 8)};
    b.AppendRow(row);
  }
  const Table t = b.Finish();
  const Profile want = Build(t);
  for (size_t threads : {1, 2, 8}) {
    base::ScopedThreadCount count(threads);
    size_t failures = 0;
    for (size_t after = 0;; ++after) {
      ASSERT_LT(after, 100u) << threads;
      std::optional<Profile> got;
      try {
        base::ScopedBigAllocFailure failing(after);
        got = Build(t);
      } catch (const std::bad_alloc&) {
        ++failures;
        continue;
      }
      EXPECT_EQ(*got, want) << threads;
      break;
    }
    EXPECT_GT(failures, 0u) << threads;
  }
}

TEST(Build, EmptyTables) {
  Table t = MakeTable({{"s", Type::kString}, {"n", Type::kNumber}, {"b", Type::kBoolean}}, {});
  Profile p = Build(t);
  EXPECT_EQ(*ToJSON(p),
            R"({"rows":0,"cols":[)"
            R"({"name":"s","type":"string","count":0,"nulls":0,"card":0,"top_complete":true},)"
            R"({"name":"n","type":"number","count":0,"nulls":0,"card":0},)"
            R"({"name":"b","type":"boolean","count":0,"nulls":0,"card":0,"top_complete":true}]})");
  EXPECT_EQ(*ToJSON(Build(Table())), R"({"rows":0,"cols":[]})");
  // Rows without columns are all the same (empty) row.
  Table noColumns = *Table::Make({}, {}, {}, 3);
  p = Build(noColumns);
  EXPECT_EQ(p.Rows, 3);
  EXPECT_EQ(p.FullDuplicates, 2);
  EXPECT_TRUE(p.MissingPatterns.empty());
}

TEST(Build, FullDuplicates) {
  Table t =
      MakeTable({{"a", Type::kString}, {"b", Type::kNumber}}, {{Cell::Text("x"), Cell::Number(1)},
                                                               {Cell::Text("x"), Cell::Number(1)},
                                                               {Cell::Text("y"), Cell::Number(1)},
                                                               {Cell::Text("x"), Cell::Number(1)},
                                                               {Cell::Null(), Cell::Null()},
                                                               {Cell::Null(), Cell::Null()},
                                                               {Cell::Text("1"), Cell::Null()},
                                                               {Cell::Number(1), Cell::Null()}});
  EXPECT_EQ(Build(t).FullDuplicates, 3);

  // A text column unique in every row rules out repeats; one that misses a
  // row does not.
  for (bool withNull : {false, true}) {
    SCOPED_TRACE(withNull ? "id with a null" : "unique id");
    std::vector<std::vector<Cell>> rows;
    const std::string ids[] = {"a", "b", "c", "d"};
    for (int i = 0; i < 4; ++i) {
      Cell id = withNull && i >= 2 ? Cell::Null() : Cell::Text(ids[i]);
      rows.push_back({Cell::Number(1), Cell::Bool(true), id});
    }
    Table u = MakeTable({{"n", Type::kNumber}, {"b", Type::kBoolean}, {"id", Type::kString}}, rows);
    EXPECT_EQ(Build(u).FullDuplicates, withNull ? 1 : 0);
    EXPECT_EQ(Build(u), reference::build(u));
  }
}

// A column that rises strictly from row to row rules out repeats at once;
// one that only seems to (-0 then 0, a NaN, a null, a fall) leaves them to
// the row keys.
TEST(Build, FullDuplicatesBesideRisingColumns) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<Cell> ids;
    int64_t want;
  };
  const Case cases[] = {
      {"rising numbers", {Cell::Number(-1), Cell::Number(0), Cell::Number(2.5)}, 0},
      {"rising texts", {Cell::Text("a"), Cell::Text("ab"), Cell::Text("b")}, 0},
      {"-0 then 0", {Cell::Number(-0.0), Cell::Number(0.0), Cell::Number(1)}, 1},
      {"a NaN between", {Cell::Number(1), Cell::Number(nan), Cell::Number(nan)}, 1},
      {"a null at the end", {Cell::Number(1), Cell::Number(2), Cell::Null()}, 0},
      {"falling but unique", {Cell::Number(3), Cell::Number(2), Cell::Number(1)}, 0},
      {"a repeat", {Cell::Text("a"), Cell::Text("b"), Cell::Text("b")}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<Cell>> rows;
    for (const Cell& id : c.ids) rows.push_back({Cell::Text("x"), Cell::Number(1), id});
    Table t = MakeTable({{"s", Type::kString}, {"n", Type::kNumber}, {"id", Type::kNumber}}, rows);
    EXPECT_EQ(Build(t).FullDuplicates, c.want);
    EXPECT_EQ(Build(t), reference::build(t));
  }
}

TEST(Build, MissingPatternsOrderAndOther) {
  // Ten patterns over the columns c0..c9: pattern k (missing just ck) on
  // 10 - k rows, except that c3 and c4 tie and keep first appearance; the
  // pattern of b and a lists a first.
  std::vector<Column> cols;
  for (int i = 0; i < 10; ++i) cols.push_back({"c" + std::to_string(i), Type::kNumber});
  cols.push_back({"b", Type::kNumber});
  cols.push_back({"a", Type::kNumber});
  std::vector<std::vector<Cell>> rows;
  auto row = [&](std::vector<int> nullCols) {
    std::vector<Cell> r(cols.size(), Cell::Number(1));
    for (int c : nullCols) r[static_cast<size_t>(c)] = Cell::Null();
    rows.push_back(r);
  };
  row({});
  for (int rep = 0; rep < 6; ++rep) row({4});
  for (int rep = 0; rep < 6; ++rep) row({3});
  for (int k : {0, 1, 2, 5, 6, 7, 8}) {
    for (int rep = 0; rep < 10 - k; ++rep) row({k});
  }
  row({10, 11});
  row({10, 11});
  row({11, 10});
  Profile p = Build(MakeTable(cols, rows));
  std::vector<MissingPattern> want = {
      {{"c0"}, 10}, {{"c1"}, 9}, {{"c2"}, 8}, {{"c4"}, 6},
      {{"c3"}, 6},  {{"c5"}, 5}, {{"c6"}, 4}, {{"c7"}, 3},
  };
  EXPECT_EQ(p.MissingPatterns, want);
  EXPECT_EQ(p.MissingPatternsOther, 2 + 3);  // c8, then a+b
  EXPECT_EQ(p, reference::build(MakeTable(cols, rows)));

  std::vector<std::vector<Cell>> few = {{Cell::Null(), Cell::Null()}};
  Profile q = Build(MakeTable({{"b", Type::kString}, {"a", Type::kString}}, few));
  ASSERT_EQ(q.MissingPatterns.size(), 1u);
  EXPECT_EQ(q.MissingPatterns[0].Columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(q.MissingPatternsOther, 0);
}

TEST(Build, WideTablesUseEveryColumnForPatterns) {
  std::vector<Column> cols;
  for (int i = 0; i < 130; ++i) cols.push_back({"k" + std::to_string(1000 + i), Type::kString});
  std::vector<std::vector<Cell>> rows;
  for (int r = 0; r < 40; ++r) {
    std::vector<Cell> row(cols.size(), Cell::Text("v"));
    row[static_cast<size_t>((r * 37) % 130)] = Cell::Null();
    if (r % 3 == 0) row[129] = Cell::Null();
    rows.push_back(row);
  }
  Table t = MakeTable(cols, rows);
  EXPECT_EQ(Build(t), reference::build(t));

  // More columns than the distinct-key table has generations.
  std::vector<Column> many;
  for (int i = 0; i < 600; ++i) many.push_back({"m" + std::to_string(i), Type::kString});
  std::vector<std::vector<Cell>> manyRows;
  const std::string texts[] = {"x", "y", "z"};
  for (int r = 0; r < 5; ++r) {
    std::vector<Cell> row;
    for (int i = 0; i < 600; ++i) row.push_back(Cell::Text(texts[(r * i) % 3]));
    manyRows.push_back(row);
  }
  Table wide = MakeTable(many, manyRows);
  EXPECT_EQ(Build(wide), reference::build(wide));
}

TEST(ToJSON, KeysAndOmissions) {
  Table t = MakeTable({{"n<", Type::kNumber}, {"s", Type::kString}, {"d", Type::kDate}},
                      {{Cell::Number(1e21), Cell::Text("a&b"), Cell::Text("2024-01-02")},
                       {Cell::Number(1e-7), Cell::Null(), Cell::Text("2024-01-01")},
                       {Cell::Number(1e21), Cell::Text("a&b"), Cell::Text("2024-01-02")}});
  std::string json = *ToJSON(Build(t));
  EXPECT_EQ(json,
            R"({"rows":3,"cols":[{"name":"n\u003c","type":"number","count":3,"nulls":0,"card":2,)"
            R"("min":1e-7,"max":1e+21,"mean":666666666666666600000,"median":1e+21,)"
            R"("q1":500000000000000000000,"q3":1e+21,"stddev":471404520791031700000,)"
            R"("iqr":500000000000000000000,"mad":0},)"
            R"({"name":"s","type":"string","count":2,"nulls":1,"card":1,)"
            R"("top":[{"v":"a\u0026b","n":2}],"top_complete":true},)"
            R"({"name":"d","type":"date","count":3,"nulls":0,"card":2,)"
            R"("dates":["2024-01-01","2024-01-02"]}],)"
            R"("full_duplicates":1,"missing_patterns":[{"columns":["s"],"rows":1}]})");
}

TEST(DataLanguage, ShareOfCyrillicCharacters) {
  struct Case {
    const char* name;
    std::vector<std::string> columnNames;
    std::vector<std::string> cells;
    std::string_view want;
  };
  const Case cases[] = {
      {"exactly 0.2", {"abcd"}, {"\xd0\xb6"}, "ru"},  // 1 Cyrillic, 4 Latin
      {"just below 0.2", {"abcde"}, {"\xd0\xb6"}, "en"},
      {"numbers only", {"123"}, {"4,5"}, "en"},
      {"no script at all", {"_"}, {"\xe4\xb8\xad"}, "en"},  // a Han character counts for neither
      // Cyrillic and Latin characters count whether letters or not: U+0483
      // is a Cyrillic combining mark, U+02B0 a Latin modifier letter.
      {"Cyrillic marks count", {"abcd"}, {"\xd2\x83"}, "ru"},
      {"Latin letters outside ASCII",
       {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
       {"\xd0\xb6"},
       "en"},
      {"digits and punctuation are neither", {"a-1"}, {"\xd0\xb6.2"}, "ru"},
      // U+0485 lies in the Cyrillic block but belongs to no script of its own.
      {"an inherited mark in the Cyrillic block", {"abcd"}, {"\xd2\x85"}, "en"},
      {"three-byte Cyrillic", {"abcd"}, {"\xe2\xb7\xa0"}, "ru"},       // U+2DE0
      {"three-byte Latin", {"abcd\xe1\xb8\x80"}, {"\xd0\xb6"}, "en"},  // U+1E00
      {"a cut sequence is no character", {"abcd"}, {"\xd0", "\xd0\xb6"}, "ru"},
      {"an overlong form is no character", {"abcd"}, {"\xc1\x81\xd0\xb6"}, "ru"},
      // Eight ASCII bytes are counted at once: the bytes just outside A-Z
      // and a-z are no letters in either case.
      {"letters among their neighbours, 8 of 16 bytes",
       {"aB@[`{zZxy12Yy[`"},
       {"\xd0\xb6", "\xd0\xb6"},
       "ru"},
      {"one letter more", {"aB@[`{zZxy12Yy[`q"}, {"\xd0\xb6", "\xd0\xb6"}, "en"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<Column> cols;
    for (const std::string& n : tc.columnNames) cols.push_back({n, Type::kString});
    std::vector<std::vector<Cell>> rows;
    for (const std::string& v : tc.cells) rows.push_back({Cell::Text(v)});
    Table t = MakeTable(cols, rows);
    EXPECT_EQ(DataLanguage(std::span<const Table>(&t, 1)), tc.want);
  }
  EXPECT_EQ(DataLanguage({}), "en");
}

// Cells that share one copy of their text count once each, as cells with
// copies of their own do: at the threshold one cell more turns the result.
TEST(DataLanguage, CellsSharingOneCopyCountEach) {
  for (int cyrillic : {25, 26}) {
    SCOPED_TRACE(cyrillic);
    auto heap = base::ShareString("\xd0\xb6,abcd");
    const std::string_view zhe = std::string_view(*heap).substr(0, 2);
    const std::string_view abcd = std::string_view(*heap).substr(3, 4);
    parser::ColumnBuilder b(Type::kString, heap);
    b.InternTexts();
    std::vector<std::vector<Cell>> rows;
    for (int i = 0; i < 26; ++i) {
      if (i < cyrillic) {
        b.AppendText(zhe);
        rows.push_back({Cell::Text(zhe)});
      }
      b.AppendText(abcd);
      rows.push_back({Cell::Text(abcd)});
    }
    Table shared = *Table::Make({{"_", Type::kString}}, {b.Finish()});
    Table copied = MakeTable({{"_", Type::kString}}, rows);
    // 4 * 26 Latin characters against 25 or 26 Cyrillic ones.
    const std::string_view want = cyrillic == 26 ? "ru" : "en";
    EXPECT_EQ(DataLanguage(std::span<const Table>(&shared, 1)), want);
    EXPECT_EQ(DataLanguage(std::span<const Table>(&copied, 1)), want);
  }
}

// Every ASCII byte, in texts long enough to be read eight bytes at a time:
// four Latin letters beside one Cyrillic one make exactly 0.2, five do not.
TEST(DataLanguage, EveryASCIIByte) {
  for (int b = 1; b < 0x80; ++b) {
    const char c = static_cast<char>(b);
    const bool letter = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
    for (int copies : {4, 5}) {
      std::string text = std::string(static_cast<size_t>(copies), c) + "0123456789012";
      Table t = MakeTable({{"\xd0\xb6", Type::kString}}, {{Cell::Text(text)}});
      std::string_view want = letter && copies == 5 ? "en" : "ru";
      EXPECT_EQ(DataLanguage(std::span<const Table>(&t, 1)), want) << b << " x" << copies;
    }
  }
}

TEST(DataLanguage, CountsAcrossTablesAndDateTexts) {
  Table latin =
      MakeTable({{"ab", Type::kDate}}, {{Cell::Text("2024-01-05T10:00:00Z")}});  // a, b, T, Z
  Table cyr = MakeTable({{"\xd0\xb6", Type::kNumber}}, {{Cell::Number(1)}});
  std::vector<Table> both = {latin, cyr};
  EXPECT_EQ(DataLanguage(both), "ru");
  Table more = MakeTable({{"x", Type::kString}}, {{Cell::Text("y")}});
  both.push_back(more);
  EXPECT_EQ(DataLanguage(both), "en");
}

}  // namespace
}  // namespace orvinta::profile
