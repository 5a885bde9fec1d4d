// The brief computations against values worked out by hand, and the fast
// threshold and rank paths against plain versions of the same rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/parallel.h"
#include "jsonx/value.h"
#include "parser/table.h"
#include "plan/plan.h"
#include "report/brief.h"
#include "report/internal/brief.h"

namespace orvinta::report {
namespace {

using parser::Cell;
using parser::Type;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// A cell given in a test: a number, a text, a boolean, or null.
struct c {
  // Holds a number or boolean cell, or stays default-constructed for the null case; get() ignores
  // it when isText is set.
  Cell cell;
  std::string text;  // the bytes of a text cell
  bool isText = false;
  c(double v) : cell(Cell::Number(v)) {}       // NOLINT: cells read as values
  // An integer literal such as 100 converts equally well to double and to bool, so without this
  // exact-match overload brace lists of whole numbers would be ambiguous.
  c(int v) : cell(Cell::Number(v)) {}          // NOLINT
  c(const char* s) : text(s), isText(true) {}  // NOLINT
  c(bool b) : cell(Cell::Bool(b)) {}           // NOLINT
  c(std::nullptr_t) {}                         // NOLINT
  // A text cell is built from the owned string only when asked for, so every call yields a fresh
  // Cell::Text over this object's bytes.
  Cell get() const { return isText ? Cell::Text(text) : cell; }
};

// Builds a table from typed columns and literal rows. Cells need not match their column's type,
// which lets tests put texts, booleans and nulls into number columns to check exclusion.
parser::Table table(std::vector<parser::Column> cols, const std::vector<std::vector<c>>& rows) {
  parser::TableBuilder b(std::move(cols));
  for (const auto& row : rows) {
    std::vector<Cell> cells;
    for (const c& x : row) cells.push_back(x.get());
    b.AppendRow(cells);
  }
  return b.Finish();
}

// Two number columns, load then latency, which thresholdOf names as the x and y of the threshold
// step.
parser::Table loadTable(const std::vector<std::vector<c>>& rows) {
  return table({{"load", Type::kNumber}, {"latency", Type::kNumber}}, rows);
}

// A threshold_step computation with ID "cap" over load (x) and latency (y); the ExecuteBrief tests
// reuse it as a valid starting point and edit single fields.
plan::BriefComputation thresholdOf(double t) {
  return plan::BriefComputation{.ID = "cap",
                                .Op = "threshold_step",
                                .Columns = {"load", "latency"},
                                .Threshold = plan::BriefThreshold{.Value = t, .Unit = "ms"}};
}

// Runs the threshold executor directly and returns its result even when it fails, so later checks
// report on an empty result rather than stopping. gtest evaluates the streamed done.error() only
// when the expectation fails, so a successful result's error is never read.
BriefResult runThreshold(const parser::Table& t, double threshold) {
  BriefResult r;
  auto done = execThresholdStep(t, thresholdOf(threshold), r);
  EXPECT_TRUE(done.has_value()) << done.error().Message();
  return r;
}

// Reads a number from the result's value tree by path. A missing path or a non-number gives NaN,
// which never compares equal, so an EXPECT_EQ against an absent field always fails.
double num(const BriefResult& r, std::string_view path) {
  auto v = ResolveBriefValue(r.Value, path);
  if (!v || !v->IsNumber()) return kNaN;
  return *jsonx::AsFloat(*v);
}

bool has(const BriefResult& r, std::string_view path) {
  return ResolveBriefValue(r.Value, path).has_value();
}

// ---- threshold_step ----

TEST(BriefThresholdStep, HandWorkedCases) {
  // Expected observations are written as BriefObservation{row, load, latency}, the same field
  // order plainThreshold uses.
  struct tc {
    std::string name;
    std::vector<std::vector<c>> rows;
    double threshold;
    std::optional<BriefObservation> within, next;
    // nValid counts rows with both cells finite, nExcluded the rest, so together they always equal
    // the row count.
    int64_t nWithin, nValid, nExcluded;
  };
  // First case traced: with threshold 200, loads 100 (latency 150) and 200 (latency 200) are
  // within and 300 (latency 250) is not, so Within is load 200 at row 1, Next is load 300 at row
  // 2, and nWithin is 2.
  const std::vector<tc> cases = {
      {"a value at the threshold is within",
       {{100, 150}, {200, 200}, {300, 250}},
       200,
       BriefObservation{1, 200, 200},
       BriefObservation{2, 300, 250},
       2,
       3,
       0},
      {"not monotone: the largest load within wins",
       {{1, 5}, {2, 20}, {3, 8}, {4, 30}},
       10,
       BriefObservation{2, 3, 8},
       BriefObservation{3, 4, 30},
       2,
       4,
       0},
      {"every load within: no next",
       {{3, 1}, {1, 2}, {2, 3}},
       10,
       BriefObservation{0, 3, 1},
       std::nullopt,
       3,
       3,
       0},
      {"rows in any order; next is the smallest load above",
       {{50, 99}, {10, 1}, {30, 40}, {20, 2}},
       5,
       BriefObservation{3, 20, 2},
       BriefObservation{2, 30, 40},
       2,
       4,
       0},
      {"a load with 10 and 30 against 20 is not within; its representative is 30",
       {{1, 5}, {5, 10}, {5, 30}},
       20,
       BriefObservation{0, 1, 5},
       BriefObservation{2, 5, 30},
       1,
       3,
       0},
      {"the same value twice: the first row represents",
       {{1, 5}, {2, 7}, {2, 7}},
       10,
       BriefObservation{1, 2, 7},
       std::nullopt,
       2,
       3,
       0},
      {"0 and -0 are one load",
       {{0.0, 1}, {-0.0, 2}, {1, 50}},
       2,
       BriefObservation{1, 0, 2},
       BriefObservation{2, 1, 50},
       1,
       3,
       0},
      {"null, text and boolean cells are excluded but keep their row numbers",
       {{nullptr, 1}, {1, "slow"}, {true, 1}, {2, 3}, {kNaN, 1}, {kInf, 1}, {4, 9}},
       5,
       BriefObservation{3, 2, 3},
       BriefObservation{6, 4, 9},
       1,
       2,
       5},
  };
  // Each case checks the typed struct and the value tree built from it, so the two renderings must
  // agree field by field.
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    BriefResult r = runThreshold(loadTable(t.rows), t.threshold);
    ASSERT_TRUE(r.ThresholdStep);
    const BriefThresholdStep& s = *r.ThresholdStep;
    EXPECT_EQ(s.Within, t.within);
    EXPECT_EQ(s.Next, t.next);
    EXPECT_EQ(s.NWithin, t.nWithin);
    EXPECT_EQ(s.NValid, t.nValid);
    EXPECT_EQ(s.NExcluded, t.nExcluded);
    EXPECT_EQ(s.Threshold, t.threshold);
    EXPECT_EQ(r.Insufficient, "");
    EXPECT_EQ(num(r, "n_within"), static_cast<double>(t.nWithin));
    EXPECT_EQ(num(r, "threshold.value"), t.threshold);
    // Every case here sets within, so t.within is dereferenced without a check.
    EXPECT_EQ(num(r, "within.load"), t.within->X);
    EXPECT_EQ(num(r, "within.latency"), t.within->Y);
    EXPECT_EQ(num(r, "within_row"), static_cast<double>(t.within->RowIndex));
    // The next and next_row keys appear exactly when Next exists, never as nulls.
    EXPECT_EQ(has(r, "next"), t.next.has_value());
    EXPECT_EQ(has(r, "next_row"), t.next.has_value());
    if (t.next) {
      EXPECT_EQ(num(r, "next.load"), t.next->X);
      EXPECT_EQ(num(r, "next.latency"), t.next->Y);
      EXPECT_EQ(num(r, "next_row"), static_cast<double>(t.next->RowIndex));
    }
  }
}

// Load 9 has latency 4 twice and load 2 has 1, 3, 3, while -0 and 0 together have 8 and 7. Only
// loads whose latencies differ are listed, in ascending load order, each with its latencies sorted
// and equal latencies kept in row order (rows 1 then 4 for the two 3s).
TEST(BriefThresholdStep, AmbiguousLoadsAscendingWithTiesInRowOrder) {
  BriefResult r =
      runThreshold(loadTable({{9, 4}, {2, 3}, {2, 1}, {9, 4}, {2, 3}, {-0.0, 8}, {0.0, 7}}), 5);
  ASSERT_TRUE(r.ThresholdStep);
  const std::vector<BriefAmbiguity> want = {
      {.X = 0, .Ys = {7, 8}, .Rows = {6, 5}},
      {.X = 2, .Ys = {1, 3, 3}, .Rows = {2, 1, 4}},
  };
  EXPECT_EQ(r.ThresholdStep->Ambiguous, want);
  // The merged zero load is reported as +0 even though its first row holds -0.
  EXPECT_FALSE(std::signbit(r.ThresholdStep->Ambiguous[0].X));
  // 9 is measured twice with 4: within, and not ambiguous.
  EXPECT_EQ(r.ThresholdStep->Within, (BriefObservation{0, 9, 4}));
}

// When nothing qualifies, the result still carries a ThresholdStep and a value tree with n_within
// and threshold.value; it marks the lack through Insufficient and leaves out within.
TEST(BriefThresholdStep, TooLittleData) {
  {
    SCOPED_TRACE("no row with two numbers");
    BriefResult r = runThreshold(loadTable({{nullptr, 1}, {"x", 2}}), 200);
    EXPECT_EQ(r.Insufficient,
              "нет строк с обеими валидными координатами — вычисление не имеет базы");
    ASSERT_TRUE(r.ThresholdStep);
    EXPECT_EQ(r.ThresholdStep->NExcluded, 2);
    EXPECT_EQ(num(r, "n_within"), 0);
    EXPECT_EQ(num(r, "threshold.value"), 200);
    EXPECT_FALSE(has(r, "within"));
  }
  {
    SCOPED_TRACE("no load within");
    // Both latencies exceed 1.5e6, so no load is within. The message embeds the threshold as
    // 1.5e+06, the same form the formatBriefNumber cases expect for that number.
    BriefResult r = runThreshold(loadTable({{1, 2e6}, {2, 3e6}}), 1.5e6);
    EXPECT_EQ(r.Insufficient,
              "ни одна измеренная нагрузка не укладывается в порог 1.5e+06 — подходящей точки нет");
    ASSERT_TRUE(r.ThresholdStep);
    EXPECT_EQ(r.ThresholdStep->NValid, 2);
    EXPECT_FALSE(r.ThresholdStep->Within);
    EXPECT_FALSE(r.ThresholdStep->Next);
    EXPECT_EQ(num(r, "n_within"), 0);
    EXPECT_FALSE(has(r, "next"));
  }
}

// The rules of the threshold step written plainly: a sorted map of loads.
BriefThresholdStep plainThreshold(const parser::Table& t, double threshold) {
  // Rows are only counted in the first pass; all decisions are made per load afterwards, so row
  // order matters only for which row represents a load and for tie order among equal latencies.
  BriefThresholdStep s;
  s.Threshold = threshold;
  std::map<double, std::vector<std::pair<double, int64_t>>> byX;  // 0 and -0 one key
  for (size_t k = 0; k < t.RowCount(); ++k) {
    // finiteCell yields a value only for a finite number cell, so null, text, boolean, NaN and
    // infinite cells all land in NExcluded.
    auto x = finiteCell(t.Row(k), 0), y = finiteCell(t.Row(k), 1);
    if (!x || !y) {
      ++s.NExcluded;
      continue;
    }
    ++s.NValid;
    // Adding 0.0 turns -0 into +0 (and leaves every other value unchanged), so the stored key, and
    // with it every reported X, is +0 whichever zero came first.
    byX[*x + 0.0].emplace_back(*y, static_cast<int64_t>(k));
  }
  // The representative of a load is its row with the largest latency. The strict > keeps the
  // earliest such row on ties, e.g. latencies 7, 7 at rows 1 and 2 give row 1.
  auto rep = [](double x, const std::vector<std::pair<double, int64_t>>& m) {
    BriefObservation o{m[0].second, x, m[0].first};
    for (const auto& [y, row] : m) {
      if (y > o.Y) o = BriefObservation{row, x, y};
    }
    return o;
  };
  // std::map iterates loads in ascending order, so the last within load seen is the largest one,
  // and Ambiguous comes out sorted by load.
  for (const auto& [x, m] : byX) {
    bool distinct = false, within = true;
    for (const auto& [y, row] : m) {
      // A load is ambiguous when any latency differs from its first; it is within only when every
      // latency is at or below the threshold. Load 5 with latencies 10 and 30 against threshold 20
      // is therefore not within.
      distinct |= y != m[0].first;
      within &= y <= threshold;
    }
    if (distinct) {
      auto sorted = m;
      // Sorting by latency alone with a stable sort keeps equal latencies in the row order in
      // which they were appended.
      std::stable_sort(sorted.begin(), sorted.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      BriefAmbiguity a;
      a.X = x;
      for (const auto& [y, row] : sorted) {
        a.Ys.push_back(y);
        a.Rows.push_back(row);
      }
      s.Ambiguous.push_back(a);
    }
    if (within) {
      ++s.NWithin;
      s.Within = rep(x, m);
    }
  }
  if (s.Within) {
    // upper_bound finds the smallest load strictly above Within. That load cannot itself be
    // within, since Within is the largest, and Next stays empty when no load lies above Within or
    // when nothing is within.
    auto it = byX.upper_bound(s.Within->X);
    if (it != byX.end()) s.Next = rep(it->first, it->second);
  }
  return s;
}

TEST(BriefThresholdStep, AgreesWithThePlainRules) {
  // A fixed seed makes every round reproducible. Up to 59 rows over 1 to 12 distinct loads force
  // many repeated loads, and thresholds and latencies share the range 0 to 7, so within, not
  // within and ambiguous loads all occur.
  std::mt19937_64 rng(11);
  for (int round = 0; round < 200; ++round) {
    const int rows = static_cast<int>(rng() % 60);
    const int loads = 1 + static_cast<int>(rng() % 12);
    std::vector<std::vector<c>> cells;
    for (int i = 0; i < rows; ++i) {
      const uint64_t pick = rng() % 20;
      // pick 0 gives a null load, pick 1 a negative zero load and pick 2 a text latency; the picks
      // exclude each other, so each row has at most one bad or signed-zero cell.
      c x = pick == 0 ? c(nullptr) : pick == 1 ? c(-0.0) : c(static_cast<double>(rng() % loads));
      c y = pick == 2 ? c("n/a") : c(static_cast<double>(rng() % 8));
      cells.push_back({x, y});
    }
    const parser::Table t = loadTable(cells);
    const double threshold = static_cast<double>(rng() % 8);
    SCOPED_TRACE("round " + std::to_string(round));
    BriefResult r = runThreshold(t, threshold);
    ASSERT_TRUE(r.ThresholdStep);
    // The whole struct is compared, Ambiguous and counts included, not just Within and Next.
    EXPECT_EQ(*r.ThresholdStep, plainThreshold(t, threshold));
  }
}

// ---- ratio_of_sums ----

TEST(BriefRatioOfSums, HandWorkedCases) {
  auto ratioTable = [](const std::vector<std::vector<c>>& rows) {
    return table({{"revenue", Type::kNumber}, {"visits", Type::kNumber}}, rows);
  };
  const plan::BriefComputation comp{
      .ID = "conv", .Op = "ratio_of_sums", .Columns = {"revenue", "visits"}};
  struct tc {
    std::string name;
    parser::Table t;
    plan::BriefComputation comp;
    double nValid;
    std::optional<double> ratio, numerator, denominator;
    std::string insufficient;
  };
  // Same computation, but its second column names nothing in the table.
  plan::BriefComputation missing = comp;
  missing.Columns = {"revenue", "nope"};
  // First case traced: the rows with a null revenue and a text visit are dropped, leaving
  // numerators 1+2+3 = 6 and denominators 2+2+4 = 8, so the ratio is 0.75 over 3 valid pairs.
  const std::vector<tc> cases = {
      {"sums of the complete pairs", ratioTable({{1, 2}, {2, 2}, {3, 4}, {nullptr, 9}, {5, "x"}}),
       comp, 3, 0.75, 6, 8, ""},
      {"a denominator that sums to 0 over 5 pairs",
       ratioTable({{1, 1}, {1, -1}, {1, 2}, {1, -2}, {1, 0}}), comp, 5, std::nullopt, std::nullopt,
       std::nullopt,
       "доля не определена: сумма знаменателя равна нулю или отношение непредставимо; валидные "
       "пары сосчитаны"},
      {"no pair", ratioTable({{nullptr, 1}, {1, nullptr}}), comp, 0, std::nullopt, std::nullopt,
       std::nullopt,
       "нет валидных пар (числитель и знаменатель конечны одновременно) — доля не определена"},
      {"a missing column is no pair", ratioTable({{1, 1}}), missing, 0, std::nullopt, std::nullopt,
       std::nullopt,
       "нет валидных пар (числитель и знаменатель конечны одновременно) — доля не определена"},
      {"sums that overflow keep the ratio and leave the sums out",
       ratioTable({{1e308, 1e308}, {1e308, 1e308}}), comp, 2, 1.0, std::nullopt, std::nullopt, ""},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    BriefResult r;
    execRatioOfSums(t.t, t.comp, r);
    EXPECT_EQ(num(r, "n_valid"), t.nValid);
    EXPECT_EQ(has(r, "ratio"), t.ratio.has_value());
    if (t.ratio) {
      // The ratio is compared within a few units in the last place, while the sums below must
      // match exactly.
      EXPECT_DOUBLE_EQ(num(r, "ratio"), *t.ratio);
    }
    EXPECT_EQ(has(r, "numerator"), t.numerator.has_value());
    if (t.numerator) {
      EXPECT_EQ(num(r, "numerator"), *t.numerator);
    }
    EXPECT_EQ(has(r, "denominator"), t.denominator.has_value());
    if (t.denominator) {
      EXPECT_EQ(num(r, "denominator"), *t.denominator);
    }
    EXPECT_EQ(r.Insufficient, t.insufficient);
    // ratio_of_sums fills only the value tree and Insufficient, never the typed ThresholdStep or
    // RankTable parts.
    EXPECT_FALSE(r.ThresholdStep);
    EXPECT_FALSE(r.RankTable);
  }
}

// ---- rank_table ----

parser::Table regionTable(const std::vector<std::vector<c>>& rows) {
  // A text label column, region, and a number value column, revenue, matching the two columns
  // rankOf names.
  return table({{"region", Type::kString}, {"revenue", Type::kNumber}}, rows);
}

// A rank_table computation with ID "top" over region (label) and revenue (value). A limit of 0 or
// less means no cut, and a sort other than exactly "asc" ranks descending.
plan::BriefComputation rankOf(std::string sort, int64_t limit) {
  return plan::BriefComputation{.ID = "top",
                                .Op = "rank_table",
                                .Columns = {"region", "revenue"},
                                .Sort = std::move(sort),
                                .Limit = limit};
}

std::vector<std::string> labelsOf(const BriefRankTable& t) {
  std::vector<std::string> out;
  for (const BriefRankRow& r : t.Rows) out.push_back(r.Label);
  return out;
}

TEST(BriefRankTable, OrderAndCut) {
  // Eight rows qualify: the empty label, the null label and the null value drop out, while a label
  // of spaces counts. -0 and 0 are equal values, so east and west tie and are ordered by label.
  const parser::Table t = regionTable({{"north", 5},
                                       {"b", 7},
                                       {"a", 7},
                                       {"B", 7},
                                       {"", 100},
                                       {"  ", 1},
                                       {nullptr, 50},
                                       {"south", nullptr},
                                       {"a", 7},
                                       {"east", -0.0},
                                       {"west", 0.0}});
  struct tc {
    std::string sort;
    int64_t limit;
    std::vector<std::string> labels;
    std::vector<int64_t> rows;
  };
  // Equal values are ordered by label in byte order in both directions, so "B" precedes "a" and
  // "b", and the two "a" rows keep table order (2 before 8). Sorting is case-sensitive: "ASC"
  // ranks descending like "" does.
  const std::vector<tc> cases = {
      {"desc", 0, {"B", "a", "a", "b", "north", "  ", "east", "west"}, {3, 2, 8, 1, 0, 5, 9, 10}},
      {"", 0, {"B", "a", "a", "b", "north", "  ", "east", "west"}, {3, 2, 8, 1, 0, 5, 9, 10}},
      {"ASC", 3, {"B", "a", "a"}, {3, 2, 8}},
      {"asc", 3, {"east", "west", "  "}, {9, 10, 5}},
      {"asc", 8, {"east", "west", "  ", "north", "B", "a", "a", "b"}, {9, 10, 5, 0, 3, 2, 8, 1}},
      {"desc", 20, {"B", "a", "a", "b", "north", "  ", "east", "west"}, {3, 2, 8, 1, 0, 5, 9, 10}},
      {"desc", -1, {"B", "a", "a", "b", "north", "  ", "east", "west"}, {3, 2, 8, 1, 0, 5, 9, 10}},
  };
  for (const tc& k : cases) {
    SCOPED_TRACE(k.sort + " " + std::to_string(k.limit));
    BriefResult r;
    execRankTable(t, rankOf(k.sort, k.limit), r);
    ASSERT_TRUE(r.RankTable);
    EXPECT_EQ(labelsOf(*r.RankTable), k.labels);
    std::vector<int64_t> rows;
    for (const BriefRankRow& row : r.RankTable->Rows) rows.push_back(row.RowIndex);
    EXPECT_EQ(rows, k.rows);
    // NTotal counts every qualifying row before the cut, and Limit echoes the request, even when
    // it is negative or larger than the table.
    EXPECT_EQ(r.RankTable->NTotal, 8);
    EXPECT_EQ(r.RankTable->Limit, k.limit);
    EXPECT_EQ(num(r, "n_rows"), static_cast<double>(k.labels.size()));
    EXPECT_EQ(r.Insufficient, "");
    // Each ranked row object is keyed by the column names, plus a row key holding the table row
    // index.
    auto first = ResolveBriefValue(r.Value, "rows[0].region");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->String(), k.labels[0]);
    EXPECT_EQ(num(r, "rows[0].row"), static_cast<double>(k.rows[0]));
  }
}

TEST(BriefRankTable, LimitOfThreeOverTen) {
  std::vector<std::vector<c>> rows;
  // Labels r0 to r9 carry values 0 to 9, so descending with limit 3 keeps r9, r8, r7 while NTotal
  // still reports all 10.
  for (int i = 0; i < 10; ++i) rows.push_back({("r" + std::to_string(i)).c_str(), i});
  BriefResult r;
  execRankTable(regionTable(rows), rankOf("desc", 3), r);
  ASSERT_TRUE(r.RankTable);
  EXPECT_EQ(r.RankTable->NTotal, 10);
  EXPECT_EQ(labelsOf(*r.RankTable), (std::vector<std::string>{"r9", "r8", "r7"}));
  EXPECT_EQ(num(r, "n_rows"), 3);
  EXPECT_EQ(num(r, "rows[2].revenue"), 7);
  EXPECT_FALSE(has(r, "rows[3]"));
}

TEST(BriefRankTable, NoQualifyingRow) {
  for (const auto& comp :
       {rankOf("desc", 0),
        plan::BriefComputation{.ID = "x", .Op = "rank_table", .Columns = {"region", "missing"}}}) {
    BriefResult r;
    execRankTable(regionTable({{"", 1}, {"a", nullptr}}), comp, r);
    EXPECT_EQ(r.Insufficient, "нет строк с меткой и значением — таблица пуста");
    ASSERT_TRUE(r.RankTable);
    // Even with no rows the RankTable exists and the value tree holds an empty rows array and
    // n_rows 0, so paths into them still resolve.
    EXPECT_TRUE(r.RankTable->Rows.empty());
    EXPECT_EQ(r.RankTable->NTotal, 0);
    EXPECT_EQ(num(r, "n_rows"), 0);
    auto rows = ResolveBriefValue(r.Value, "rows");
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->IsArray());
    EXPECT_EQ(rows->Size(), 0u);
  }
}

// When a computation's own column is called row, the row-index key is left out so it cannot
// overwrite the column's value; each row object then has just the two column keys.
TEST(BriefRankTable, AColumnNamedRowKeepsItsOwnKey) {
  const parser::Table t =
      table({{"region", Type::kString}, {"row", Type::kNumber}}, {{"a", 2}, {"b", 1}});
  BriefResult r;
  execRankTable(
      t, plan::BriefComputation{.ID = "x", .Op = "rank_table", .Columns = {"region", "row"}}, r);
  auto first = ResolveBriefValue(r.Value, "rows[0]");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Size(), 2u);
  EXPECT_EQ(num(r, "rows[0].row"), 2);  // the value, not the row position
  EXPECT_EQ(num(r, "rows[1].row"), 1);
}

// The rules of the ranking written plainly: a stable sort of the qualifying
// rows in table order, then the cut.
BriefRankTable plainRank(const parser::Table& t, const plan::BriefComputation& comp) {
  BriefRankTable out;
  out.Limit = comp.Limit;
  // ColumnIndex is negative for an absent name, and an absent column gives an empty ranking with
  // NTotal 0.
  const int lc = t.ColumnIndex(comp.Columns[0]), vc = t.ColumnIndex(comp.Columns[1]);
  if (lc < 0 || vc < 0) return out;
  for (size_t k = 0; k < t.RowCount(); ++k) {
    const Cell l = t.At(k, static_cast<size_t>(lc));
    auto v = finiteCell(t.Row(k), vc);
    // A row qualifies only with a non-empty text label and a finite number value. A whitespace
    // label counts, while a number or boolean in the label column does not.
    if (l.IsText() && !l.Text().empty() && v) {
      out.Rows.push_back({static_cast<int64_t>(k), std::string(l.Text()), *v});
    }
  }
  out.NTotal = static_cast<int64_t>(out.Rows.size());
  // Only the exact lowercase "asc" ascends; "", "desc", "ASC" and anything else descend.
  const bool asc = comp.Sort == "asc";
  std::stable_sort(out.Rows.begin(), out.Rows.end(),
                   [&](const BriefRankRow& a, const BriefRankRow& b) {
                     // -0 and 0 compare equal here and fall through to the label, which
                     // std::string compares by bytes; rows equal in both keep table order through
                     // the stable sort.
                     if (a.Value != b.Value) return asc ? a.Value < b.Value : a.Value > b.Value;
                     return a.Label < b.Label;
                   });
  // The cut applies only to a positive limit smaller than the row count, so 0, negative and
  // oversized limits keep every row.
  if (comp.Limit > 0 && static_cast<size_t>(comp.Limit) < out.Rows.size()) {
    out.Rows.resize(static_cast<size_t>(comp.Limit));
  }
  return out;
}

// The value tree of a ranking, built plainly from its rows.
jsonx::Value plainRankTree(const BriefRankTable& rank, const plan::BriefComputation& comp) {
  // Row indexes are written under a row key only when neither column is itself called row.
  const bool rowKey = comp.Columns[0] != "row" && comp.Columns[1] != "row";
  jsonx::ValueBuilder b;
  b.BeginObject();
  b.Key("rows");
  b.BeginArray();
  for (const BriefRankRow& r : rank.Rows) {
    b.BeginObject();
    b.Key(comp.Columns[0]);
    b.String(r.Label);
    b.Key(comp.Columns[1]);
    b.Number(r.Value);
    if (rowKey) {
      b.Key("row");
      b.Number(static_cast<double>(r.RowIndex));
    }
    b.EndObject();
  }
  b.EndArray();
  b.Key("n_rows");
  b.Number(static_cast<double>(rank.Rows.size()));
  b.EndObject();
  return std::move(b).Finish();
}

TEST(BriefRankTable, AgreesWithAPlainStableSort) {
  std::mt19937_64 rng(5);
  // The labels mix case, a longer label with a shared prefix, an empty label that never qualifies,
  // a space, and a multi-byte UTF-8 letter that sorts after all ASCII labels in byte order.
  const char* labels[] = {"a", "b", "B", "aa", "", " ", "я"};
  for (int round = 0; round < 200; ++round) {
    std::vector<std::vector<c>> rows;
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      // Values are whole numbers from -2 to 2, giving heavy ties, with about one in ten null;
      // limits run from 0 to 11, so both cut and uncut rankings occur.
      c value = rng() % 10 == 0 ? c(nullptr) : c(static_cast<double>(rng() % 5) - 2);
      rows.push_back({labels[rng() % 7], value});
    }
    const parser::Table t = regionTable(rows);
    const plan::BriefComputation comp =
        rankOf(rng() % 2 ? "asc" : "desc", static_cast<int64_t>(rng() % 12));
    BriefResult r;
    execRankTable(t, comp, r);
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(r.RankTable);
    EXPECT_EQ(*r.RankTable, plainRank(t, comp));
  }
}

// ---- ExecuteBrief ----

plan::Brief briefOf(std::vector<plan::BriefComputation> comps) {
  // A minimal brief: only the version, question and computations are set.
  plan::Brief b;
  b.BriefVersion = 1;
  b.Question = "q";
  b.Computations = std::move(comps);
  return b;
}

TEST(ExecuteBrief, RunsEveryComputationInOrder) {
  // Threshold 200 admits load 100 (latency 150) but not load 200 (latency 250), so within.load is
  // 100; the ratio is (150+250)/(100+200) = 400/300.
  const parser::Table t =
      table({{"load", Type::kNumber}, {"latency", Type::kNumber}, {"region", Type::kString}},
            {{100, 150, "a"}, {200, 250, "b"}});
  plan::BriefComputation rank{.ID = "top", .Op = "rank_table", .Columns = {"region", "load"}};
  plan::BriefComputation ratio{.ID = "r", .Op = "ratio_of_sums", .Columns = {"latency", "load"}};
  const plan::Brief brief = briefOf({thresholdOf(200), rank, ratio});
  auto run = ExecuteBrief(brief, t);
  ASSERT_TRUE(run) << run.error().Message();
  // Results keep the brief's order, not an order grouped by op.
  ASSERT_EQ(run->Results().size(), 3u);
  EXPECT_EQ(run->Results()[0].ID, "cap");
  EXPECT_EQ(run->Results()[0].Op, "threshold_step");
  EXPECT_EQ(run->Results()[1].Op, "rank_table");
  EXPECT_EQ(run->Results()[2].Op, "ratio_of_sums");
  // The run keeps copies of the brief and the dataset it was computed from.
  EXPECT_EQ(run->Brief, brief);
  EXPECT_EQ(run->Dataset, t);
  EXPECT_EQ(run->ResultByID("top"), &run->Results()[1]);
  EXPECT_EQ(run->ResultByID("nope"), nullptr);
  // Resolve finds the result by ID and then resolves the path in its value tree, failing for an
  // unknown ID or for a field the op does not produce.
  EXPECT_EQ(jsonx::AsFloat(*run->Resolve("cap", "within.load")), 100);
  EXPECT_EQ(jsonx::AsFloat(*run->Resolve("r", "ratio")), 400.0 / 300.0);
  EXPECT_FALSE(run->Resolve("nope", "ratio"));
  EXPECT_FALSE(run->Resolve("r", "within"));

  // A copy indexes its own entries; a moved run keeps them where they are.
  const BriefRun copy = *run;
  // ResultByID returns a pointer into the run's own Results, so a copy must answer with addresses
  // inside the copy, not the original.
  EXPECT_EQ(copy.ResultByID("top"), &copy.Results()[1]);
  const BriefResult* before = &run->Results()[2];
  const BriefRun moved = std::move(*run);
  // Moving must keep the results at their old address, so a pointer taken before the move still
  // matches the moved run's index.
  EXPECT_EQ(moved.ResultByID("r"), before);
}

TEST(ExecuteBrief, ARepeatedIdIndexesTheLaterResult) {
  // Both computations run on this one-row table; the test checks only which of the two results the
  // duplicated ID resolves to.
  const parser::Table t = loadTable({{1, 1}});
  plan::BriefComputation second{.ID = "cap", .Op = "ratio_of_sums", .Columns = {"load", "latency"}};
  auto run = ExecuteBrief(briefOf({thresholdOf(5), second}), t);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->ResultByID("cap"), &run->Results()[1]);
}

TEST(ExecuteBrief, Errors) {
  const parser::Table t = loadTable({{1, 1}});
  // Starts from a valid threshold computation and applies one edit, so each case breaks exactly
  // one rule.
  auto with = [](auto edit) {
    plan::BriefComputation comp = thresholdOf(5);
    edit(comp);
    return comp;
  };
  struct tc {
    plan::BriefComputation comp;
    std::string msg;
    // Unwrapped errors come from ExecuteBrief's own checks; wrapped ones carry the executor's
    // error as their single cause.
    bool wrapped;  // the executor's error is kept as the cause
  };
  // The column-count check runs before the op is looked up, which is why op median with one column
  // reports two columns rather than a missing executor. Op names are matched case-sensitively, so
  // Rank_table has no executor.
  const std::vector<tc> cases = {
      {with([](auto& c) { c.Columns = {"load"}; }),
       "report: computation \"cap\": op \"threshold_step\" needs two columns — validate the "
       "brief first (#189)",
       false},
      {with([](auto& c) {
         c.Columns = {"load"};
         c.Op = "median";
       }),
       "report: computation \"cap\": op \"median\" needs two columns — validate the brief first "
       "(#189)",
       false},
      {with([](auto& c) { c.Op = "median"; }), "report: brief op \"median\" has no executor",
       false},
      {with([](auto& c) { c.Op = "Rank_table"; }),
       "report: brief op \"Rank_table\" has no executor", false},
      {with([](auto& c) { c.Threshold.reset(); }),
       "report: computation \"cap\": threshold_step needs two columns and a threshold", true},
      {with([](auto& c) {
         c.Columns = {"load", "load"};
       }),
       "report: computation \"cap\": threshold_step needs two distinct columns, got \"load\" "
       "twice",
       true},
      {with([](auto& c) { c.Threshold->Value = kNaN; }),
       "report: computation \"cap\": threshold value must be finite", true},
      {with([](auto& c) { c.Threshold->Value = -kInf; }),
       "report: computation \"cap\": threshold value must be finite", true},
      {with([](auto& c) {
         c.Columns = {"load", "p95", "extra"};
       }),
       "report: computation \"cap\": columns [load p95 extra] not found — bind the brief first "
       "(#189)",
       true},
  };
  for (const tc& k : cases) {
    SCOPED_TRACE(k.msg);
    // The failing computation comes second: nothing of the first is returned.
    auto run = ExecuteBrief(briefOf({thresholdOf(9), k.comp}), t);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().Message(), k.msg);
    // An error wrapped around the executor's error has exactly one cause; the others have none.
    EXPECT_EQ(run.error().Causes().size(), k.wrapped ? 1u : 0u);
  }
}

// ---- Field paths, cells and numbers ----

TEST(ResolveBriefValue, Paths) {
  BriefResult rank;
  // Ranked descending: north 3, south 2, east 1 at table rows 0, 1, 2. The ratio result is 1/2
  // from a single valid pair.
  execRankTable(regionTable({{"north", 3}, {"south", 2}, {"east", 1}}), rankOf("desc", 0), rank);
  BriefResult ratio;
  execRatioOfSums(table({{"a", Type::kNumber}, {"b", Type::kNumber}}, {{1, 2}}),
                  plan::BriefComputation{.Columns = {"a", "b"}}, ratio);
  struct tc {
    const BriefResult* r;
    std::string path;
    std::string want;  // the value's text; "-" for not found
  };
  // Indexes may carry leading zeros but not a sign. An index past the end or too large for an
  // integer, a field on an array, an index on an object or number, and empty or trailing segments
  // all resolve to nothing.
  const std::vector<tc> cases = {
      {&rank, "rows[0].region", "north"},
      {&rank, "rows[2].revenue", "1"},
      {&rank, "rows[00].region", "north"},
      {&rank, "n_rows", "3"},
      {&rank, "rows[1]", "map[region:south revenue:2 row:1]"},
      {&rank, "rows[5]", "-"},
      {&rank, "rows[3]", "-"},
      {&rank, "rows[99999999999999999999]", "-"},
      {&rank, "rows.x", "-"},
      {&rank, "rows[0][0]", "-"},
      {&rank, "n_rows[0]", "-"},
      {&rank, "n_rows.x", "-"},
      {&rank, "rows[0].missing", "-"},
      {&rank, "", "-"},
      {&rank, "a..b", "-"},
      {&rank, "rows.", "-"},
      {&rank, ".rows", "-"},
      {&rank, "rows[0]x", "-"},
      {&rank, "rows[-1]", "-"},
      {&ratio, "within", "-"},
      {&ratio, "ratio", "0.5"},
      {&ratio, "n_valid", "1"},
  };
  for (const tc& k : cases) {
    SCOPED_TRACE(k.path);
    auto v = ResolveBriefValue(k.r->Value, k.path);
    // briefValueText renders an object with its keys in sorted order, as the rows[1] case shows.
    EXPECT_EQ(v ? briefValueText(*v) : "-", k.want);
  }
}

TEST(FiniteCell, ReadsOnlyFiniteNumbers) {
  // The column is typed as string, yet number cells in it are still read, so finiteCell goes by
  // each cell, not by the column's declared type.
  const parser::Table t =
      table({{"a", Type::kString}}, {{1.5}, {nullptr}, {"2"}, {true}, {kNaN}, {kInf}, {-0.0}});
  const std::vector<std::optional<double>> want = {
      1.5, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, -0.0};
  for (size_t k = 0; k < t.RowCount(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(finiteCell(t.Row(k), 0), want[k]);
    EXPECT_EQ(finiteCell(t.Row(k), 1), std::nullopt);
    // Column 1 does not exist and -1 is out of range; both give no value instead of failing.
    EXPECT_EQ(finiteCell(t.Row(k), -1), std::nullopt);
  }
}

TEST(FormatBriefNumber, ShortestWithExponentsOutsideMinus4To5) {
  // Numbers use the shortest digits that read back exactly, plain when the decimal exponent is
  // from -4 to 5 and in exponent form otherwise. So 999999 stays plain while 1000000 becomes
  // 1e+06, and 0.0001 stays plain while 0.00001 becomes 1e-05.
  const std::vector<std::pair<double, std::string>> cases = {
      {200, "200"},
      {0.25, "0.25"},
      {123456, "123456"},
      {999999, "999999"},
      {1000000, "1e+06"},
      {1500000, "1.5e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-2.5e-7, "-2.5e-07"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0, "0"},
      {1234567.5, "1.2345675e+06"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(formatBriefNumber(v), want) << want;
}

// ---- Large tables ----

// The large paths cut a table into chunks and buckets; these tables are big
// enough for many of both, and are compared with the plain rules bit for bit
// (-0 and 0 differ here) at one thread and at eight.

// Every number of a result by its bits.
std::string bitsOf(double v) { return std::to_string(std::bit_cast<uint64_t>(v)); }

// Empty when a and b are equal, else their first differing lines (whole
// texts of large results would swamp the failure message).
std::string firstDifference(const std::string& a, const std::string& b) {
  // i ends at the first differing byte, or at the shorter length when one text is a prefix of the
  // other.
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  if (i == a.size() && i == b.size()) return "";
  auto lineAt = [i](const std::string& s) {
    // Searching back from i-1 finds the newline that ends the previous line. When the difference
    // is at the start of a line, that newline sits at i-1 and the line starting at i is taken.
    const size_t from = s.rfind('\n', i == 0 ? 0 : i - 1);
    const size_t start = from == std::string::npos || i == 0 ? 0 : from + 1;
    // When no newline follows, npos minus start still exceeds the remaining length, so substr
    // takes the rest of the string.
    return s.substr(start, s.find('\n', start) - start);
  };
  return "got  \"" + lineAt(a) + "\"\nwant \"" + lineAt(b) + "\"";
}

std::string exactText(const std::optional<BriefObservation>& o) {
  if (!o) return "none";
  // Written as row@load=latency with both numbers as bit patterns, or none when absent.
  return std::to_string(o->RowIndex) + "@" + bitsOf(o->X) + "=" + bitsOf(o->Y);
}

std::string exactText(const BriefThresholdStep& s) {
  // A header line with the counts and observations, then one line per ambiguous load, so
  // firstDifference points at the single load that disagrees.
  std::string out = "threshold " + bitsOf(s.Threshold) + " within " + exactText(s.Within) +
                    " next " + exactText(s.Next) + " valid " + std::to_string(s.NValid) +
                    " excluded " + std::to_string(s.NExcluded) + " nWithin " +
                    std::to_string(s.NWithin) + "\n";
  for (const BriefAmbiguity& a : s.Ambiguous) {
    out += bitsOf(a.X) + ":";
    for (size_t i = 0; i < a.Ys.size(); ++i) {
      out += " " + bitsOf(a.Ys[i]) + "/" + std::to_string(a.Rows[i]);
    }
    out += "\n";
  }
  return out;
}

std::string exactText(const BriefRankTable& t) {
  std::string out =
      "limit " + std::to_string(t.Limit) + " total " + std::to_string(t.NTotal) + "\n";
  for (const BriefRankRow& r : t.Rows) {
    out += std::to_string(r.RowIndex) + " " + r.Label + " " + bitsOf(r.Value) + "\n";
  }
  return out;
}

// Loads of several shapes, with cells that do not count.
enum class loadShape { kContinuous, kRepeated, kOneDominant, kWideRange };

parser::Table generatedLoads(size_t rows, loadShape shape, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<std::vector<c>> cells;
  cells.reserve(rows);
  for (size_t k = 0; k < rows; ++k) {
    double x = 0;
    switch (shape) {
      case loadShape::kContinuous:
        // Continuous loads are real numbers from 1 to about 1001 and almost never repeat; the
        // other shapes repeat loads heavily.
        x = 1 + unit(rng) * 1000;
        break;
      case loadShape::kRepeated:
        // Whole loads from -5 to 54, so each load gathers many rows with differing latencies.
        x = static_cast<double>(rng() % 60) - 5;
        break;
      case loadShape::kOneDominant:
        // About nine rows in ten get load 7; the rest get multiples of 1/8 below 125.
        x = rng() % 10 != 0 ? 7 : static_cast<double>(rng() % 1000) / 8;
        break;
      case loadShape::kWideRange:
        // Signed magnitudes spread over about 600 powers of ten.
        x = (rng() % 2 ? -1 : 1) * unit(rng) * std::pow(10.0, static_cast<int>(rng() % 600) - 300);
        break;
    }
    // Outside the continuous shape, about one row in fifty gets a zero of either sign, so -0 and 0
    // must merge into one load.
    if (shape != loadShape::kContinuous && rng() % 50 == 0) x = rng() % 2 ? -0.0 : 0.0;
    // Latencies are mostly whole numbers from 0 to 11, sometimes negated, so the largest possible
    // latency is 11.
    const double y = shape == loadShape::kContinuous && rng() % 3 == 0
                         ? unit(rng) * 100
                         : static_cast<double>(rng() % 12) * (rng() % 7 == 0 ? -1 : 1);
    // Texts and booleans among the numbers only in some shapes, so that
    // columns of numbers alone are read too.
    const bool mixed = shape == loadShape::kRepeated || shape == loadShape::kOneDominant;
    // One row in a hundred each gets a null load, a text load (mixed shapes only), an infinite
    // load, a null latency, a boolean latency (mixed shapes only), or a -0 latency.
    const uint64_t odd = rng() % 100;
    cells.push_back({odd == 0            ? c(nullptr)
                     : odd == 1 && mixed ? c("n/a")
                     : odd == 2          ? c(kInf)
                                         : c(x),
                     odd == 3            ? c(nullptr)
                     : odd == 4 && mixed ? c(true)
                     : odd == 5          ? c(-0.0)
                                         : c(y)});
  }
  return loadTable(cells);
}

// Labels and values with many ties (few labels, few values, -0 and 0),
// with none, or clustered, and cells that do not qualify.
enum class rankShape { kTies, kDistinct, kClustered };

parser::Table generatedRanking(size_t rows, rankShape shape, uint64_t seed) {
  // With ties, labels come from seven short strings and values from seven fixed numbers; otherwise
  // labels are "city" plus a number below 100000.
  const bool ties = shape == rankShape::kTies;
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(1, 500);
  // Runs of neighbouring doubles beside values spread widely.
  auto clustered = [&rng, &unit]() {
    const uint64_t pick = rng() % 10;
    // Adding a small integer to the bit pattern of a positive double steps through its
    // neighbouring representable doubles, giving runs of values only a few units apart in the last
    // place.
    if (pick < 4) return std::bit_cast<double>(std::bit_cast<uint64_t>(1.0) + rng() % 3000);
    if (pick < 8) return std::bit_cast<double>(std::bit_cast<uint64_t>(1000.0) + rng() % 300);
    return pick == 8 ? unit(rng) * 1e200 : -unit(rng);
  };
  const char* few[] = {"b", "a", "B", "aa", " ", "я", "a "};
  // These values include both zeros, which rank as equal, and extremes near the top and bottom of
  // the double range.
  const double values[] = {-1, -0.0, 0.0, 1, 2.5, 1e300, -1e-300};
  std::vector<std::string> labels;
  std::vector<std::vector<c>> cells;
  for (size_t k = 0; k < rows; ++k) {
    // All labels are drawn before any value, so the label sequence for a seed does not depend on
    // the value draws.
    labels.push_back(ties ? few[rng() % 7] : "city " + std::to_string(rng() % 100000));
  }
  for (size_t k = 0; k < rows; ++k) {
    const uint64_t odd = rng() % 100;
    // One row in a hundred each gets a null label, an empty label or a number label, none of which
    // qualify.
    c label = odd == 0 ? c(nullptr) : odd == 1 ? c("") : odd == 2 ? c(3) : c(labels[k].c_str());
    // Values may be null, a text in the tied shape, or -infinity, none of which qualify; the other
    // rows take a value by shape.
    c value = odd == 3                         ? c(nullptr)
              : odd == 4 && ties               ? c("7")
              : odd == 5                       ? c(-kInf)
              : ties                           ? c(values[rng() % 7])
              : shape == rankShape::kClustered ? c(clustered())
                                               : c(unit(rng));
    cells.push_back({label, value});
  }
  return regionTable(cells);
}

struct thresholdCase {
  std::string name;
  parser::Table table;
  double threshold;
};

std::vector<thresholdCase> largeThresholdCases() {
  // The threshold of -20 lies below every latency (the lowest is -11), so nothing is within; 11 is
  // the largest latency the repeated shape makes, so every load is within.
  return {
      {"continuous loads", generatedLoads(40000, loadShape::kContinuous, 1), 60},
      {"continuous loads, none within", generatedLoads(40000, loadShape::kContinuous, 2), -20},
      {"repeated loads", generatedLoads(40000, loadShape::kRepeated, 3), 9},
      {"repeated loads, all within", generatedLoads(40000, loadShape::kRepeated, 4), 11},
      {"one dominant load", generatedLoads(40000, loadShape::kOneDominant, 5), 10},
      {"wide range", generatedLoads(40000, loadShape::kWideRange, 6), 8},
      {"two buckets", generatedLoads(9000, loadShape::kContinuous, 7), 50},
      {"a table of whole chunks", generatedLoads(3 * 16384, loadShape::kRepeated, 8), 5},
  };
}

TEST(BriefLargeTables, ThresholdStepAgreesWithThePlainRules) {
  for (const thresholdCase& k : largeThresholdCases()) {
    SCOPED_TRACE(k.name);
    const BriefThresholdStep want = plainThreshold(k.table, k.threshold);
    // The expected tree is built from the plain struct by the same thresholdTree the executor
    // uses, so this compares the tree's content for the large paths, not how the tree is built.
    const jsonx::Value wantTree = thresholdTree(thresholdOf(k.threshold), want);
    for (size_t threads : {1, 8}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      // ScopedThreadCount sets the worker count for this iteration only; the result must be
      // identical, bit for bit, at one thread and at eight.
      base::ScopedThreadCount scoped(threads);
      BriefResult r = runThreshold(k.table, k.threshold);
      ASSERT_TRUE(r.ThresholdStep);
      EXPECT_EQ(firstDifference(exactText(*r.ThresholdStep), exactText(want)), "");
      // Comparing with == inside EXPECT_TRUE reports only the expression on a mismatch, not the
      // whole trees.
      EXPECT_TRUE(r.Value == wantTree);
      // Insufficient is set exactly when nothing is within.
      EXPECT_EQ(r.Insufficient.empty(), want.Within.has_value());
    }
  }
}

TEST(BriefLargeTables, WithinAndNextAtEveryLoad) {
  // 24 loads of many rows each, their values rising with the load, so that
  // the thresholds put Within on every load in turn and Next on the one
  // after it, wherever the loads are cut apart.
  std::vector<std::vector<c>> cells;
  std::mt19937_64 rng(12);
  for (int k = 0; k < 16384; ++k) {
    const int load = static_cast<int>(rng() % 24);
    // Load index L is stored as load L*10 with latency L, or L+0.5 for about a quarter of the
    // rows.
    cells.push_back({load * 10, load + (rng() % 4 == 0 ? 0.5 : 0.0)});
  }
  const parser::Table t = loadTable(cells);
  for (int load = 0; load < 24; ++load) {
    // Threshold L+0.5 admits both latencies of load L and none of load L+1. For L = 3, load 30
    // (latencies 3 and 3.5) is within and load 40 (4 and 4.5) is not, so Within is 30 and Next is
    // 40; for the last load, Next is absent.
    const double threshold = load + 0.5;
    SCOPED_TRACE(threshold);
    const BriefThresholdStep want = plainThreshold(t, threshold);
    ASSERT_TRUE(want.Within);
    // Guards the setup: with 16384 random rows every load index is expected to appear, and this
    // checks that it did before the executor is compared.
    ASSERT_EQ(want.Within->X, load * 10);
    for (size_t threads : {1, 8}) {
      base::ScopedThreadCount scoped(threads);
      BriefResult r = runThreshold(t, threshold);
      ASSERT_TRUE(r.ThresholdStep);
      EXPECT_EQ(exactText(r.ThresholdStep->Within), exactText(want.Within));
      EXPECT_EQ(exactText(r.ThresholdStep->Next), exactText(want.Next));
      EXPECT_EQ(r.ThresholdStep->NWithin, want.NWithin);
    }
  }
}

TEST(BriefLargeTables, RankTableAgreesWithThePlainRules) {
  const std::vector<std::pair<std::string, parser::Table>> tables = {
      {"tied", generatedRanking(16384, rankShape::kTies, 9)},
      {"distinct", generatedRanking(16384, rankShape::kDistinct, 10)},
      {"clustered", generatedRanking(16384, rankShape::kClustered, 11)},
  };
  // n is taken from the tied table alone and sets the half and past-the-end limits for all three
  // tables.
  const int64_t n = plainRank(tables[0].second, rankOf("desc", 0)).NTotal;
  for (const auto& [name, t] : tables) {
    for (const std::string sort : {"asc", "desc"}) {
      // Every cut ranking is a prefix of the whole one.
      const BriefRankTable whole = plainRank(t, rankOf(sort, 0));
      for (int64_t limit :
           {int64_t{0}, int64_t{1}, kRankHeapLimit, kRankHeapLimit + 1, n / 2, n + 10}) {
        const plan::BriefComputation comp = rankOf(sort, limit);
        SCOPED_TRACE(name + " " + sort + " " + std::to_string(limit));
        BriefRankTable want = whole;
        // Limit is echoed as requested even when no rows are cut.
        want.Limit = limit;
        if (limit > 0 && static_cast<size_t>(limit) < want.Rows.size()) {
          want.Rows.resize(static_cast<size_t>(limit));
        }
        const std::string wantText = exactText(want);
        const jsonx::Value wantTree = plainRankTree(want, comp);
        for (size_t threads : {1, 8}) {
          SCOPED_TRACE(std::to_string(threads) + " threads");
          base::ScopedThreadCount scoped(threads);
          BriefResult r;
          execRankTable(t, comp, r);
          ASSERT_TRUE(r.RankTable);
          EXPECT_EQ(firstDifference(exactText(*r.RankTable), wantText), "");
          EXPECT_TRUE(r.Value == wantTree);
          // Every generated table has qualifying rows, so Insufficient must stay empty.
          EXPECT_EQ(r.Insufficient, "");
        }
      }
    }
  }
}

}  // namespace
}  // namespace orvinta::report
