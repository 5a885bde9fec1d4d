// Build against the plain profile on generated tables.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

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
    Cell row[2] = {Cell::Number(dist(rng)), i % 10 == 0 ? Cell::Null() : Cell::Number(i % 100)};
    b.AppendRow(row);
  }
  Table t = b.Finish();
  EXPECT_EQ(Build(t), reference::build(t));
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
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    parser::TableBuilder b({{"d", Type::kDate}});
    for (int i = 0; i < 40; ++i) {
      Cell c = rng() % 5 == 0 ? Cell::Null() : Cell::Text(kDates[rng() % std::size(kDates)]);
      b.AppendRow(std::span<const Cell>(&c, 1));
    }
    Table t = b.Finish();
    EXPECT_EQ(Build(t), reference::build(t)) << "seed " << seed;
  }
}

}  // namespace
}  // namespace orvinta::profile
