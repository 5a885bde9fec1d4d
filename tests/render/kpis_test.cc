#include "render/internal/kpis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/parallel.h"
#include "fixture.h"

namespace orvinta::render {
namespace {

using namespace testing;

plan::NamedTable kpisNamed(parser::Table t) {
  plan::NamedTable nt;
  nt.Name = "t";
  nt.Table = std::move(t);
  return nt;
}

// A table of the given size whose cells are all 1.
parser::Table filled(size_t rows, size_t cols) {
  std::vector<parser::Column> columns;
  for (size_t c = 0; c < cols; ++c) columns.push_back({"c" + std::to_string(c), Type::kNumber});
  parser::TableBuilder b(columns);
  std::vector<Cell> row(cols, N(1));
  for (size_t r = 0; r < rows; ++r) b.AppendRow(row);
  return b.Finish();
}

TEST(BuildKPIs, SumsRowsAndColumnsOfEveryTable) {
  const std::vector<plan::NamedTable> tables = {kpisNamed(filled(10, 3)), kpisNamed(filled(5, 4))};
  EXPECT_EQ(buildKPIs(tables, englishLabels()),
            (std::vector<kpiData>{{"Observations", "15", "across 2 dataset(s)"},
                                  {"Fields", "7", "across 2 dataset(s)"}}));
  EXPECT_EQ(buildKPIs(tables, russianLabels()),
            (std::vector<kpiData>{{"Наблюдения", "15", "в 2 датасетах"},
                                  {"Поля", "7", "в 2 датасетах"}}));
  const std::vector<plan::NamedTable> noRows = {kpisNamed(filled(0, 6))};
  EXPECT_EQ(buildKPIs(noRows, englishLabels()),
            (std::vector<kpiData>{{"Observations", "0", "across 1 dataset(s)"},
                                  {"Fields", "6", "across 1 dataset(s)"}}));
  EXPECT_TRUE(buildKPIs({}, englishLabels()).empty());
}

TEST(BuildKPIs, PeriodOfTheDateColumnsInUTC) {
  struct Case {
    std::string_view name;
    std::vector<std::vector<Cell>> cells;  // one date column; a second table when two
    std::string_view want;                 // empty: no period tile
  } cases[] = {
      {"earliest and latest, texts that are no date and nulls skipped",
       {{T("2024-03-01"), T("2023-12-31"), T("soon"), Null(), T("")}},
       "2023-12-31 — 2024-03-01"},
      {"one day", {{T("2024-02-29"), T("2024-02-29")}}, "2024-02-29"},
      {"two times of one UTC day",
       {{T("2024-01-05T10:00:00Z"), T("2024-01-05T11:00:00Z")}},
       "2024-01-05 — 2024-01-05"},
      {"an offset moves the date", {{T("2024-01-05T23:30:00-02:00")}}, "2024-01-06"},
      {"mixed forms compared by instant",
       {{T("2024-01-06"), T("2024-01-05T23:30:00-02:00"), T("2024-01-05T22:00:00+03:00")}},
       "2024-01-05 — 2024-01-06"},
      {"across tables",
       {{T("2020-05-05")}, {T("2019-01-01"), T("2021-07-07")}},
       "2019-01-01 — 2021-07-07"},
      {"no date read", {{T("tomorrow"), Null()}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<plan::NamedTable> tables;
    for (const std::vector<Cell>& column : c.cells) {
      parser::TableBuilder b({{"when", Type::kDate}, {"n", Type::kNumber}});
      for (const Cell& cell : column) {
        Cell row[] = {cell, N(1)};
        b.AppendRow(row);
      }
      tables.push_back(kpisNamed(b.Finish()));
    }
    std::vector<kpiData> tiles = buildKPIs(tables, englishLabels());
    if (c.want.empty()) {
      EXPECT_EQ(tiles.size(), 2u);
      continue;
    }
    ASSERT_EQ(tiles.size(), 3u);
    EXPECT_EQ(tiles[2], (kpiData{"Period", std::string(c.want), "dates found in source"}));
  }
  // Only date columns are read.
  const std::vector<plan::NamedTable> text = {
      kpisNamed(MakeTable({{"when", Type::kString}}, {{T("2024-01-01")}}))};
  EXPECT_EQ(buildKPIs(text, englishLabels()).size(), 2u);
}

// A column long enough to be read in several parts: the span is the same
// whichever part holds the ends and however many threads read them.
TEST(BuildKPIs, PeriodOfALongColumnOnAnyThreadCount) {
  constexpr size_t kRows = 300000;
  struct Case {
    std::string_view name;
    size_t earliestAt, latestAt;
  } cases[] = {
      {"ends in the last and the first part", kRows - 1, 0},
      {"ends inside two middle parts", 131072 + 5, 70000},
      {"ends on the borders of parts", 65536, 65535},
  };
  for (const Case& c : cases) {
    parser::TableBuilder b({{"when", Type::kDate}});
    for (size_t r = 0; r < kRows; ++r) {
      std::string day = r == c.earliestAt ? "2001-02-03"
                        : r == c.latestAt ? "2031-04-05T23:30:00-02:00"
                        : r % 7 == 0      ? "not a date"
                                          : "2020-01-" + std::to_string(10 + r % 19);
      Cell row[] = {T(day)};
      b.AppendRow(row);
    }
    const std::vector<plan::NamedTable> tables = {kpisNamed(b.Finish())};
    for (size_t threads : {1, 3, 8}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      base::ScopedThreadCount scoped(threads);
      std::vector<kpiData> tiles = buildKPIs(tables, englishLabels());
      ASSERT_EQ(tiles.size(), 3u);
      EXPECT_EQ(tiles[2].Value, "2001-02-03 — 2031-04-06");
    }
  }
}

TEST(FormatDateRange, WritesUTCDates) {
  const base::Time a = *base::ParseRFC3339("2024-12-31T23:00:00-05:00");
  const base::Time b = *base::ParseDate("2025-01-01");
  EXPECT_EQ(formatDateRange(a, a), "2025-01-01");
  EXPECT_EQ(formatDateRange(b, a), "2025-01-01 — 2025-01-01");
}

TEST(BuildValuesTable, ShowsAtMost200Rows) {
  const parser::Table t201 = filled(201, 1);
  const parser::Table t200 = filled(200, 1);
  auto v = buildValuesTable(t201, englishLabels());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Rows.size(), 200u);
  EXPECT_EQ(v->ShownNote, "Showing first (200 / 201)");
  EXPECT_EQ(buildValuesTable(t201, russianLabels())->ShownNote, "Показаны первые (200 / 201)");
  v = buildValuesTable(t200, englishLabels());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Rows.size(), 200u);
  EXPECT_EQ(v->ShownNote, "");
  EXPECT_FALSE(buildValuesTable(filled(0, 3), englishLabels()));
}

TEST(BuildValuesTable, WritesEveryCellAsText) {
  const double inf = std::numeric_limits<double>::infinity();
  const parser::Table t =
      MakeTable({{"a.b", Type::kNumber}, {"flag", Type::kBoolean}, {"name", Type::kString}},
                {{N(0.1), B(true), T("Север")},
                 {N(1e21), B(false), T("")},
                 {N(std::nan("")), Null(), T("x")},
                 {N(inf)},
                 {N(-inf), B(true)},
                 {N(std::ldexp(1.0, 60)), Null(), Null()},
                 {N(-0.0), Null(), T("1e5")},
                 {N(123456789.125)}});
  auto v = buildValuesTable(t, englishLabels());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Headers, (std::vector<std::string>{"a.b", "flag", "name"}));
  EXPECT_EQ(v->Rows, (std::vector<std::vector<std::string>>{
                         {"0.1", "true", "Север"},
                         {"1000000000000000000000", "false", ""},
                         {"NaN", "—", "x"},
                         {"+Inf", "—", "—"},
                         {"-Inf", "true", "—"},
                         {"1152921504606847000", "—", "—"},
                         {"-0", "—", "1e5"},
                         {"123456789.125", "—", "—"},
                     }));
}

}  // namespace
}  // namespace orvinta::render
