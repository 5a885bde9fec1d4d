// Build against the plain profile on generated tables.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/parallel.h"
#include "profile/profile.h"
#include "reference.h"

namespace orvinta::profile {
namespace {

using parser::Cell;
using parser::Column;
using parser::Table;
using parser::Type;

// Cells drawn from small pools, so that values, rows and missing patterns
// repeat; "foreign" cells of other kinds appear in some columns.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  Table Make(size_t rows, size_t cols, bool foreign) {
    std::vector<Column> columns;
    for (size_t c = 0; c < cols; ++c) {
      Type t = static_cast<Type>(pick(4));
      columns.push_back({"col" + std::to_string((c * 7) % cols) + "_" + std::to_string(c), t});
    }
    parser::TableBuilder b(columns);
    std::vector<Cell> row(cols);
    std::vector<Cell> previous;
    for (size_t r = 0; r < rows; ++r) {
      if (!previous.empty() && pick(5) == 0) {
        b.AppendRow(previous);
        continue;
      }
      for (size_t c = 0; c < cols; ++c) {
        Type t = columns[c].Type;
        if (foreign && pick(9) == 0) t = static_cast<Type>(pick(4));
        row[c] = pick(6) == 0 ? Cell::Null() : cell(t);
      }
      b.AppendRow(row);
      previous = row;
    }
    return b.Finish();
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  Cell cell(Type t) {
    static const double kNumbers[] = {0.0,
                                      -0.0,
                                      1,
                                      -1.5,
                                      2.25,
                                      1e21,
                                      1e-7,
                                      1e6,
                                      std::numeric_limits<double>::quiet_NaN(),
                                      std::numeric_limits<double>::infinity(),
                                      -std::numeric_limits<double>::infinity(),
                                      3,
                                      3,
                                      7.125};
    static const char* kTexts[] = {
        "a",     "b",        "",    "1",    "true",
        "1e+06", "\xd0\xb6", "x y", "\xff", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
        "-0",    "0"};
    static const char* kDates[] = {"2024-01-05",
                                   "2023-12-31",
                                   "2024-01-05T10:00:00+03:00",
                                   "2024-01-05T07:00:00Z",
                                   "2024-02-30",
                                   "zzz",
                                   ""};
    switch (t) {
      case Type::kNumber:
        return Cell::Number(kNumbers[pick(std::size(kNumbers))]);
      case Type::kBoolean:
        return Cell::Bool(pick(2) == 1);
      case Type::kString:
        return Cell::Text(kTexts[pick(std::size(kTexts))]);
      case Type::kDate:
        return Cell::Text(kDates[pick(std::size(kDates))]);
    }
    return Cell::Null();
  }

  std::mt19937 rng_;
};

TEST(Build, EqualsThePlainProfile) {
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    Generator g(seed);
    const size_t rows = seed % 7 == 0 ? 0 : 1 + (seed * 37) % 300;
    const size_t cols = 1 + seed % 9;
    Table t = g.Make(rows, cols, seed % 2 == 0);
    SCOPED_TRACE("seed " + std::to_string(seed));
    Profile got = Build(t);
    Profile want = reference::build(t);
    ASSERT_EQ(got.Columns.size(), want.Columns.size());
    for (size_t c = 0; c < got.Columns.size(); ++c) {
      EXPECT_EQ(got.Columns[c], want.Columns[c]) << "column " << c;
    }
    EXPECT_EQ(got, want);
  }
}

TEST(Build, EqualsThePlainProfileOnLargeDistinctNumbers) {
  std::mt19937_64 rng(42);
  std::normal_distribution<double> dist(100, 50);
  parser::TableBuilder b({{"x", Type::kNumber}, {"y", Type::kNumber}});
  for (int i = 0; i < 5001; ++i) {
    double x = dist(rng) - 100;
    if (i % 97 == 0) x = i % 2 == 0 ? 0.0 : -0.0;
    if (i % 1000 == 0) x = i % 3 == 0 ? -1e308 : 1e308;
    Cell row[2] = {Cell::Number(x), i % 10 == 0 ? Cell::Null() : Cell::Number(i % 100 - 50)};
    b.AppendRow(row);
  }
  Table t = b.Finish();
  EXPECT_EQ(Build(t), reference::build(t));
}

// Numbers already in order skip the sort; those in reverse order take it
// with the values' own storage as its second buffer.
TEST(Build, EqualsThePlainProfileOnOrderedNumbers) {
  parser::TableBuilder b({{"up", Type::kNumber}, {"down", Type::kNumber}});
  for (int i = 0; i < 6000; ++i) {
    Cell row[2] = {Cell::Number(i * 0.5 - 1000), Cell::Number(1e6 - i * 3.25)};
    b.AppendRow(row);
  }
  Table t = b.Finish();
  EXPECT_EQ(Build(t), reference::build(t));
}

// Texts that rise in byte order for a while, then repeat or fall.
TEST(Build, EqualsThePlainProfileOnRisingTexts) {
  const std::vector<std::vector<std::string>> columns = {
      {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"},
      {"a", "b", "c", "b", "d", "a", "e"},
      {"a", "b", "c", "a0", "c", "c"},
      {"", "a", "a", "b"},
      {"b", "a"},
      {"2024-01-01", "2024-01-02T00:00:00Z", "2024-01-03", "2024-01-01T12:00:00+14:00"},
  };
  for (const auto& texts : columns) {
    for (Type type : {Type::kString, Type::kDate}) {
      parser::TableBuilder b({{"t", type}, {"n", Type::kNumber}});
      for (size_t i = 0; i < texts.size(); ++i) {
        Cell row[2] = {i % 4 == 3 ? Cell::Null() : Cell::Text(texts[i]), Cell::Number(1)};
        b.AppendRow(row);
        if (i == 2) {
          Cell again[2] = {Cell::Text(texts[i]), Cell::Number(1)};
          b.AppendRow(again);
        }
      }
      Table t = b.Finish();
      EXPECT_EQ(Build(t), reference::build(t)) << texts.size() << " " << parser::TypeName(type);
    }
  }
  // Strictly rising all along, and a thousand of them.
  parser::TableBuilder b({{"id", Type::kString}});
  std::vector<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.push_back("id" + std::to_string(10000 + i));
  for (const std::string& id : ids) {
    Cell c = Cell::Text(id);
    b.AppendRow(std::span<const Cell>(&c, 1));
  }
  Table t = b.Finish();
  Profile p = Build(t);
  EXPECT_EQ(p, reference::build(t));
  EXPECT_EQ(p.Columns[0].Card, 1000);
}

// Date columns whose every text is a date, many of them the same instant in
// other words.
TEST(Build, EqualsThePlainProfileOnDates) {
  const char* kDates[] = {"2024-01-05",
                          "2024-01-05T00:00:00Z",
                          "2024-01-05T03:00:00+03:00",
                          "2023-12-31T23:59:59Z",
                          "2024-01-01",
                          "2024-01-04T21:00:00-03:00",
                          "2024-01-05T00:00:00.5Z",
                          "2023-12-31T23:59:59.000Z"};
  // One layout throughout, some of the texts no valid date.
  const char* kPlain[] = {"2024-13-01", "2024-02-30", "2024-01-05", "2023-12-31", "0000-00-00"};
  const char* kUTC[] = {"2024-01-05T10:00:00Z", "2024-01-05T25:00:00Z", "2024-01-05T09:59:59Z",
                        "2023-02-29T00:00:00Z"};
  const std::vector<std::vector<const char*>> pools = {
      {std::begin(kDates), std::end(kDates)},
      {std::begin(kPlain), std::end(kPlain)},
      {std::begin(kUTC), std::end(kUTC)},
      {kPlain[0], kPlain[2], kUTC[0], kUTC[1]},
  };
  for (const auto& pool : pools) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
      std::mt19937 rng(seed);
      parser::TableBuilder b({{"d", Type::kDate}});
      for (int i = 0; i < 40; ++i) {
        Cell c = rng() % 5 == 0 ? Cell::Null() : Cell::Text(pool[rng() % pool.size()]);
        b.AppendRow(std::span<const Cell>(&c, 1));
      }
      Table t = b.Finish();
      EXPECT_EQ(Build(t), reference::build(t)) << "seed " << seed << " pool " << pool[0];
    }
  }
}

std::string jsonAt(const Table& t, size_t threads) {
  base::ScopedThreadCount count(threads);
  return *ToJSON(Build(t));
}

Table makeTable(std::vector<Column> cols, const std::vector<std::vector<Cell>>& rows) {
  parser::TableBuilder b(std::move(cols));
  for (const auto& r : rows) b.AppendRow(r);
  return b.Finish();
}

// A number column is summarised from its own storage until its first gap (a
// null or NaN), and from a copy of its numbers from there; a large column
// that must be sorted takes its turn with the other threads. Wherever the
// first gap lies, the profile is the plain one on any number of threads.
TEST(Build, EqualsThePlainProfileWhereverTheFirstGapLies) {
  auto make = [](size_t rows) {
    const Cell gaps[] = {Cell::Null(), Cell::Number(std::numeric_limits<double>::quiet_NaN())};
    const size_t at[] = {0, rows / 2, rows - 1};
    std::vector<Column> cols = {{"none", Type::kNumber}};
    for (size_t g = 0; g < std::size(gaps); ++g) {
      for (size_t r : at)
        cols.push_back({std::to_string(g) + " at " + std::to_string(r), Type::kNumber});
    }
    parser::TableBuilder b(cols);
    std::mt19937_64 rng(5);
    std::vector<Cell> row(cols.size());
    for (size_t r = 0; r < rows; ++r) {
      for (size_t c = 0; c < cols.size(); ++c) {
        // More distinct numbers than are counted without a sort.
        row[c] = Cell::Number(static_cast<double>(rng() % 100000) / 8);
        if (c > 0 && r == at[(c - 1) % std::size(at)]) row[c] = gaps[(c - 1) / std::size(at)];
      }
      b.AppendRow(row);
    }
    return b.Finish();
  };
  const Table small = make(4500);
  const Profile want = reference::build(small);
  for (size_t threads : {1, 8}) {
    base::ScopedThreadCount count(threads);
    Profile got = Build(small);
    ASSERT_EQ(got.Columns.size(), want.Columns.size());
    for (size_t c = 0; c < got.Columns.size(); ++c) {
      EXPECT_EQ(got.Columns[c], want.Columns[c]) << small.Columns()[c].Name << " on " << threads;
    }
    EXPECT_EQ(got, want) << threads;
  }
  // Past the size of a sort that takes turns: the same as on one thread.
  const Table large = make(70000);
  EXPECT_EQ(jsonAt(large, 8), jsonAt(large, 1));
}

// Columns are profiled on several threads at once, and repeated rows and
// missing patterns are found chunk by chunk and partition by partition; the
// profile must be byte for byte the plain one on any number of threads.
TEST(Build, SameProfileOnAnyNumberOfThreads) {
  struct Case {
    std::string name;
    Table table;
  };
  std::vector<Case> cases;
  Generator g(7);
  cases.push_back({"no rows", g.Make(0, 5, false)});
  cases.push_back({"one row", g.Make(1, 7, true)});
  cases.push_back({"repeats and nulls in many chunks", g.Make(20000, 6, false)});
  cases.push_back({"other kinds in many chunks", g.Make(9000, 9, true)});
  cases.push_back({"more columns than a mask word", g.Make(3000, 130, true)});
  {
    // Rows that differ only by -0 and 0 repeat; a text column that holds a
    // different text in every row, not in order, rules repeats out.
    std::vector<std::vector<Cell>> zeros, unique;
    std::vector<std::string> ids;
    for (int i = 0; i < 12000; ++i) ids.push_back("id" + std::to_string((i * 7919) % 12000));
    for (int i = 0; i < 12000; ++i) {
      const double z = i % 2 == 0 ? 0.0 : -0.0;
      zeros.push_back({Cell::Number(z), Cell::Text(i % 3 == 0 ? "a" : "b"),
                       i % 5 == 0 ? Cell::Null() : Cell::Bool(i % 4 == 0)});
      unique.push_back({Cell::Number(z), Cell::Text(ids[static_cast<size_t>(i)]),
                        i % 5 == 0 ? Cell::Null() : Cell::Bool(true)});
    }
    const std::vector<Column> cols = {
        {"z", Type::kNumber}, {"t", Type::kString}, {"b", Type::kBoolean}};
    cases.push_back({"-0 and 0", makeTable(cols, zeros)});
    cases.push_back({"a unique text column", makeTable(cols, unique)});
  }
  {
    // Dates and texts that rise for a while.
    parser::TableBuilder b({{"d", Type::kDate}, {"s", Type::kString}, {"n", Type::kNumber}});
    for (int i = 0; i < 5000; ++i) {
      char date[16];
      std::snprintf(date, sizeof date, "2024-%02d-%02d", 1 + (i / 28) % 12, 1 + i % 28);
      const std::string text = "s" + std::to_string(i < 4000 ? i : i % 7);
      Cell row[3] = {Cell::Text(date), Cell::Text(text),
                     Cell::Number(i % 100 == 0 ? 1e300 : i * 0.25)};
      b.AppendRow(row);
    }
    cases.push_back({"dates and rising texts", b.Finish()});
  }
  {
    // Identifiers in row order: texts, long texts, numbers in a string
    // column, and as few rows as the top values list.
    std::vector<std::string> ids, longIds;
    for (int i = 0; i < 3000; ++i) {
      ids.push_back("ORD-" + std::to_string(100000 + i));
      longIds.push_back("\xd0\x96" + std::string(30, 'x') + std::to_string(100000 + i));
    }
    for (size_t rows : {size_t{3000}, kMaxTopValues, kMaxTopValues + 1}) {
      parser::TableBuilder b({{"id", Type::kString},
                              {"long", Type::kString},
                              {"n", Type::kString},
                              {"d", Type::kDate},
                              {"x", Type::kNumber}});
      for (size_t i = 0; i < rows; ++i) {
        Cell row[5] = {Cell::Text(ids[i]), Cell::Text(longIds[i]),
                       Cell::Number(static_cast<double>(i)), Cell::Text(ids[i]),
                       Cell::Number(static_cast<double>(i % 3))};
        b.AppendRow(row);
      }
      cases.push_back({"identifiers in row order, rows " + std::to_string(rows), b.Finish()});
    }
    // Rising numbers stored as numbers under a string column.
    parser::ColumnBuilder numbers(Type::kNumber);
    for (int i = 0; i < 20; ++i) numbers.AppendNumber(i * 1.5);
    cases.push_back({"rising numbers of a string column",
                     *Table::Make({{"s", Type::kString}}, {numbers.Finish()})});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = *ToJSON(reference::build(c.table));
    for (size_t threads : {1, 2, 8}) EXPECT_EQ(jsonAt(c.table, threads), want) << threads;
  }
}

// Columns this long whose first texts all differ are counted by several
// threads at once, in chunks of rows and partitions of texts, and large
// sorts are shared by the threads; the profile must be the plain one
// whatever the thread count: ties broken by first appearance across
// chunks, every distinct text once, texts of other kinds, dates by byte
// order and by instant.
TEST(Build, SameProfileOfLargeColumnsOnAnyNumberOfThreads) {
  constexpr size_t kRows = 144000;  // three chunks, the last a short one
  // A column's cell of row r; a text lies in buf until the row is added.
  using CellAt = std::function<Cell(size_t r, std::string & buf)>;
  struct Col {
    std::string name;
    Type type;
    CellAt at;
    bool ownFirstRows = false;  // else different texts in the sampled rows
  };
  auto text = [](std::string& buf, std::string s) {
    buf = std::move(s);
    return Cell::Text(buf);
  };
  // Different texts in the rows the plan samples, so that a column is
  // split; the case itself in the rows after.
  constexpr size_t kFirst = 2304;
  auto distinctFirst = [&](Type type, CellAt at) -> CellAt {
    return [type, at](size_t r, std::string& buf) {
      if (r >= kFirst) return at(r, buf);
      if (type == Type::kString) {
        buf = "first" + std::to_string(r);
      } else {
        char d[16];
        std::snprintf(d, sizeof d, "%04zu-%02zu-%02zu", 2000 + r / 336, 1 + (r / 28) % 12,
                      1 + r % 28);
        buf = d;
      }
      return Cell::Text(buf);
    };
  };
  const std::vector<std::string> kDatePool = {"2024-01-05",
                                              "2024-01-05T00:00:00Z",
                                              "2024-01-05T03:00:00+03:00",
                                              "2023-12-31T23:59:59Z",
                                              "2024-01-01",
                                              "2024-01-04T21:00:00-03:00",
                                              "zzz",
                                              ""};
  const std::vector<Col> texts = {
      // Twelve texts first seen in the first rows and six first seen in a
      // later chunk, all as frequent, but one of the first fewer and one of
      // the later more.
      {"ties", Type::kString,
       [&](size_t r, std::string& buf) {
         if (r == 96001) return text(buf, "late0");
         if (r < 96000) {
           if (r % 12 == 2 && r % 7 == 0) return Cell::Null();
           return text(buf, "early" + std::to_string(r % 12));
         }
         return text(buf, "late" + std::to_string(r % 6));
       }},
      {"distinct", Type::kString,
       [&](size_t r, std::string& buf) {
         return text(buf, "id" + std::to_string((r * 7919) % kRows));
       },
       true},
      {"long", Type::kString,
       [&](size_t r, std::string& buf) {
         return text(buf, "\xd0\x96" + std::string(30, 'x') + std::to_string((r * 31) % 2000));
       }},
      {"missing", Type::kString, [](size_t, std::string&) { return Cell::Null(); }},
      {"one", Type::kString, [&](size_t, std::string& buf) { return text(buf, "same"); }},
      {"mixed", Type::kString,
       [&](size_t r, std::string& buf) {
         if (r % 50 == 0) return Cell::Number(static_cast<double>(r % 7));
         if (r % 77 == 0) return Cell::Bool(r % 2 == 0);
         return text(buf, "m" + std::to_string(r % 30));
       }},
      {"day", Type::kDate,
       [&](size_t r, std::string& buf) {
         if (r % 9 == 0) return Cell::Null();
         char d[16];
         std::snprintf(d, sizeof d, "20%02zu-%02zu-%02zu", 10 + r % 15, 1 + r % 12, 1 + r % 28);
         return text(buf, d);
       }},
      {"instant", Type::kDate,
       [&](size_t r, std::string& buf) { return text(buf, kDatePool[(r * 13) % 6]); }},
      {"not a date", Type::kDate,
       [&](size_t r, std::string& buf) { return text(buf, kDatePool[(r * 13) % 8]); }},
      {"date or number", Type::kDate,
       [&](size_t r, std::string& buf) {
         return r % 1000 == 5 ? Cell::Number(1) : text(buf, kDatePool[r % 2 == 0 ? 0 : 4]);
       }},
      // Nearly every text different, in one layout, some no valid time.
      {"utc", Type::kDate,
       [&](size_t r, std::string& buf) {
         const size_t s = (r * 7919) % kRows;
         char d[32];
         std::snprintf(d, sizeof d, "2024-%02zu-%02zuT%02zu:%02zu:%02zuZ", 1 + s % 12,
                       1 + (s / 12) % 31, (s / 372) % 25, s % 60, (s / 7) % 60);
         return text(buf, d);
       },
       true},
  };
  // No column unique, so that repeated rows are looked for.
  const std::vector<Col> repeats = {
      {"pair", Type::kString,
       [&](size_t r, std::string& buf) { return text(buf, "p" + std::to_string(r % 40)); }, true},
      {"name", Type::kString,
       [&](size_t r, std::string& buf) { return text(buf, "n" + std::to_string(r % 5000)); }},
      {"code", Type::kString,
       [&](size_t r, std::string& buf) { return text(buf, "c" + std::to_string((r * 7) % 3001)); },
       true},
      {"flag", Type::kBoolean, [](size_t r, std::string&) { return Cell::Bool(r % 3 == 0); }},
      {"x", Type::kNumber,
       [](size_t r, std::string&) {
         if (r % 97 == 0) return Cell::Null();
         if (r % 101 == 0) return Cell::Number(r % 2 == 0 ? 0.0 : -0.0);
         return Cell::Number(static_cast<double>((r * 7919) % 100003) / 8 - 5000);
       }},
      {"y", Type::kNumber,
       [](size_t r, std::string&) {
         if (r == 70000) return Cell::Number(std::numeric_limits<double>::quiet_NaN());
         return Cell::Number(std::ldexp(1.0, static_cast<int>(r % 60)) +
                             static_cast<double>((r * 31) % 1000));
       }},
  };
  auto make = [&](const std::vector<Col>& cols, size_t every) {
    std::vector<Column> columns;
    std::vector<CellAt> at;
    for (const Col& c : cols) {
      columns.push_back({c.name, c.type});
      at.push_back(c.ownFirstRows || c.type == Type::kNumber || c.type == Type::kBoolean
                       ? c.at
                       : distinctFirst(c.type, c.at));
    }
    parser::TableBuilder b(columns);
    std::vector<Cell> row(cols.size());
    std::vector<std::string> bufs(cols.size());
    for (size_t r = 0; r < kRows; ++r) {
      // Every so often a row repeats the one before.
      if (every == 0 || r < kFirst || r % every != 1) {
        for (size_t c = 0; c < cols.size(); ++c) row[c] = at[c](r, bufs[c]);
      }
      b.AppendRow(row);
    }
    return b.Finish();
  };
  const std::vector<std::pair<std::string, Table>> tables = {{"texts", make(texts, 0)},
                                                             {"repeats", make(repeats, 5)}};
  for (const auto& [name, t] : tables) {
    SCOPED_TRACE(name);
    const Profile want = reference::build(t);
    for (size_t threads : {1, 2, 8}) {
      Profile got;
      {
        base::ScopedThreadCount count(threads);
        got = Build(t);
      }
      ASSERT_EQ(got.Columns.size(), want.Columns.size());
      for (size_t c = 0; c < got.Columns.size(); ++c) {
        EXPECT_EQ(got.Columns[c], want.Columns[c]) << t.Columns()[c].Name << " on " << threads;
      }
      EXPECT_EQ(got, want) << threads;
      EXPECT_EQ(*ToJSON(got), *ToJSON(want)) << threads;
    }
  }
}

// Very many columns: each costs its own scan and nothing more, and missing
// patterns span thousands of mask words.
TEST(Build, SameProfileOfVeryWideTablesOnAnyNumberOfThreads) {
  constexpr size_t kCols = 300000;
  std::vector<Column> cols;
  cols.reserve(kCols);
  for (size_t i = 0; i < kCols; ++i) {
    cols.push_back({"c" + std::to_string(i), static_cast<Type>(i % 4)});
  }
  Table headerOnly = *Table::Make(cols, [&] {
    std::vector<parser::ColumnPtr> data;
    for (const Column& c : cols) data.push_back(parser::ColumnBuilder(c.Type).Finish());
    return data;
  }());
  Profile p;
  {
    base::ScopedThreadCount count(8);
    p = Build(headerOnly);
  }
  EXPECT_EQ(*ToJSON(p), jsonAt(headerOnly, 1));
  ASSERT_EQ(p.Columns.size(), kCols);
  EXPECT_EQ(p.Columns[kCols - 1].Name, "c299999");
  EXPECT_EQ(p.Columns[kCols - 1].TopComplete, false);  // a date column
  EXPECT_EQ(p.Columns[kCols - 2].TopComplete, true);   // a boolean column
  EXPECT_EQ(p.FullDuplicates, 0);
  EXPECT_TRUE(p.MissingPatterns.empty());
  EXPECT_EQ(DataLanguage(std::span<const Table>(&headerOnly, 1)), "en");

  std::vector<Column> some(cols.begin(), cols.begin() + 20000);
  std::vector<std::vector<Cell>> rows(4);
  const std::string dates[] = {"2024-01-01", "2024-01-02", "2024-01-03"};
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t i = 0; i < some.size(); ++i) {
      const bool null = (i * (r + 1)) % 7 == 0 || (r == 3 && i % 2 == 0);
      Cell cell;
      switch (some[i].Type) {
        case Type::kString:
        case Type::kDate:
          cell = Cell::Text(dates[(i + r) % 3]);
          break;
        case Type::kNumber:
          cell = Cell::Number(static_cast<double>((i + r) % 3));
          break;
        case Type::kBoolean:
          cell = Cell::Bool(r % 2 == 0);
          break;
      }
      rows[r].push_back(null ? Cell::Null() : cell);
    }
  }
  rows.push_back(rows[1]);
  Table wide = makeTable(some, rows);
  const std::string want = *ToJSON(reference::build(wide));
  for (size_t threads : {1, 8}) EXPECT_EQ(jsonAt(wide, threads), want) << threads;
}

// The counts of all cells, each counted once on whatever thread: at the
// threshold one Latin letter more in any column turns the result. Many short
// columns, and a few columns long enough to be cut into parts.
TEST(DataLanguage, SameOnAnyNumberOfThreads) {
  struct Shape {
    int cols, rows;
  };
  for (Shape shape : {Shape{40, 50}, Shape{2, 140000}})
    for (int extra : {0, 1}) {
      // One Cyrillic and four Latin letters per cell, and in one cell a Latin
      // letter more.
      const std::string texts[] = {
          "\xd0\xb6"
          "abcd",
          "\xd0\xb6"
          "abcde"};
      std::vector<Column> cols;
      std::vector<std::vector<Cell>> rows(shape.rows);
      for (int c = 0; c < shape.cols; ++c) {
        cols.push_back({"_" + std::to_string(c), Type::kString});
        for (int r = 0; r < shape.rows; ++r) {
          const bool last = c == shape.cols - 1 && r == shape.rows - 1;
          rows[r].push_back(Cell::Text(texts[extra == 1 && last ? 1 : 0]));
        }
      }
      Table t = makeTable(cols, rows);
      for (size_t threads : {1, 2, 8}) {
        base::ScopedThreadCount count(threads);
        EXPECT_EQ(DataLanguage(std::span<const Table>(&t, 1)), extra == 0 ? "ru" : "en")
            << shape.cols << "x" << shape.rows << " " << extra << " " << threads;
      }
    }
}

}  // namespace
}  // namespace orvinta::profile
