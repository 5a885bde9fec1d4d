// ApplyDetailed against a plain implementation of the same rules: every stage
// materialises its table, groups are found by their text keys, aggregates run
// over lists of values. The two must agree bit for bit on generated tables.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/number.h"
#include "fixture.h"
#include "parser/parser.h"
#include "transform/internal/kernels.h"
#include "transform/internal/stages.h"
#include "transform/transform.h"

namespace orvinta::transform {
namespace {

using namespace testing;

struct RefTable {
  std::vector<parser::Column> cols;
  std::vector<std::vector<Cell>> rows;
};

struct RefOutput {
  RefTable table;
  std::vector<std::vector<CellStats>> stats;
  std::optional<Sample> sample;
  std::optional<Coverage> coverage;
  int64_t nullKeyRows = 0;
  std::string error;
};

bool finite(const Cell& c) { return c.IsNumber() && std::isfinite(c.Number()); }

struct RefAgg {
  Cell value;
  CellStats st;
  std::string error;
};

RefAgg refAggregate(const RefTable& t, const std::vector<size_t>& rows, int col, int den,
                    const Agg& a) {
  RefAgg r;
  r.st.Rows = static_cast<int64_t>(rows.size());
  std::vector<double> values;
  int64_t nonNull = 0;
  if (a.Op == "ratio_of_sums") {
    std::vector<double> nums, dens;
    for (size_t row : rows) {
      const Cell& n = t.rows[row][static_cast<size_t>(col)];
      const Cell& d = t.rows[row][static_cast<size_t>(den)];
      if (finite(n) && finite(d)) {
        nums.push_back(n.Number());
        dens.push_back(d.Number());
      }
    }
    r.st.NValid = static_cast<int64_t>(nums.size());
    r.st.NMissing = r.st.Rows - r.st.NValid;
    double ratio = 0;
    if (!nums.empty() && internal::ratioOfScaled(nums, dens, ratio)) {
      if (!std::isfinite(ratio)) {
        r.error = "ratio_of_sums(" + a.Column + ", " + a.Den +
                  ") is not representable as a finite float64";
        return r;
      }
      r.value = Cell::Number(ratio);
      r.st.Available = true;
    }
    return r;
  }
  for (size_t row : rows) {
    if (col < 0) continue;
    const Cell& c = t.rows[row][static_cast<size_t>(col)];
    if (c.IsNull()) {
      ++r.st.NMissing;
    } else if (c.IsNumber()) {
      if (std::isfinite(c.Number())) {
        values.push_back(c.Number());
        ++nonNull;
      }
    } else {
      ++nonNull;
    }
  }
  if (a.Op == "count") {
    r.st.NMissing = 0;
    r.value = Cell::Number(static_cast<double>(rows.size()));
    r.st.Available = true;
    return r;
  }
  r.st.NValid = static_cast<int64_t>(values.size());
  if (a.Op == "count_valid") {
    r.value = Cell::Number(static_cast<double>(nonNull));
    r.st.Available = true;
    return r;
  }
  if (values.empty()) return r;
  double v = 0;
  if (a.Op == "sum") {
    v = internal::neumaierSum(values);
    if (!std::isfinite(v)) {
      r.error = "sum(" + a.Column + ") is not representable as a finite float64";
      return r;
    }
  } else if (a.Op == "avg") {
    v = internal::weightedMean(values);
  } else {
    v = values[0];
    for (double x : values) {
      if (a.Op == "min" ? x < v : x > v) v = x;
    }
  }
  r.value = Cell::Number(v);
  r.st.Available = true;
  return r;
}

std::pair<int, double> refClassEdge(const Cell& c) {
  if (c.IsNull()) return {3, 0};
  std::string l(c.Text());
  if (l.starts_with("< ")) return {0, 0};
  if (l.starts_with("\u2265 ")) return {2, 0};
  std::string rest;
  if (l.starts_with("[")) {
    rest = l.substr(1, l.find(',') - 1);
  } else if (l.starts_with("= ")) {
    rest = l.substr(2);
  }
  auto v = base::ParseFloat(rest);
  return {1, v ? *v : 0};
}

RefOutput refApply(const parser::Table& in, Spec spec) {
  RefOutput out;
  std::deque<std::string> texts;  // labels the stages made
  RefTable t;
  t.cols = in.Columns();
  for (size_t r = 0; r < in.RowCount(); ++r) {
    std::vector<Cell> row;
    for (size_t c = 0; c < in.ColumnCount(); ++c) row.push_back(in.At(r, c));
    t.rows.push_back(row);
  }
  std::vector<SortRule> sort = spec.Sort;
  if (spec.Period && sort.empty()) sort.push_back({spec.Period->Column, false});
  if (spec.Filter) {
    NormalizeFilterNumbers(*spec.Filter);
    RefTable kept{t.cols, {}};
    for (size_t r = 0; r < in.RowCount(); ++r) {
      if (spec.Filter->Match(in, r)) kept.rows.push_back(t.rows[r]);
    }
    out.sample =
        Sample{static_cast<int64_t>(t.rows.size()), static_cast<int64_t>(kept.rows.size()),
               static_cast<int64_t>(t.rows.size() - kept.rows.size()), spec.Filter->Describe()};
    t = kept;
  }
  if (spec.Bin) {
    const Bin& b = *spec.Bin;
    size_t bc = static_cast<size_t>(in.ColumnIndex(b.Column));
    bool has = false;
    double lo = 0, hi = 0;
    for (const auto& row : t.rows) {
      if (!finite(row[bc])) continue;
      double v = row[bc].Number();
      if (!has || v < lo) lo = v;
      if (!has || v > hi) hi = v;
      has = true;
    }
    if (b.Min) lo = *b.Min;
    if (b.Max) hi = *b.Max;
    if (lo > hi) hi = lo;
    int64_t n = (lo == hi || b.Steps == 1) ? 1 : (b.Steps == 0 ? 20 : b.Steps);
    bool bounded = b.Min || b.Max;
    for (auto& row : t.rows) {
      Cell label;
      if (finite(row[bc])) {
        double e = row[bc].Number();
        std::string l;
        if (bounded && e < lo) {
          l = "< " + internal::num(lo);
        } else if (bounded && e > hi) {
          l = "\u2265 " + internal::num(hi);
        } else if (e == lo && lo == hi) {
          l = "= " + internal::num(lo);
        } else {
          double w = (hi - lo) / static_cast<double>(n);
          int64_t g = static_cast<int64_t>(std::trunc((e - lo) / w));
          g = std::clamp<int64_t>(g, 0, n - 1);
          bool last = g == n - 1;
          double left = static_cast<double>(g) * w + lo;
          l = internal::binLabel(last, left, last ? hi : left + w);
        }
        label = Cell::Text(texts.emplace_back(l));
      }
      row.push_back(label);
    }
    t.cols.push_back({"bin_" + b.Column, Type::kString});
    std::stable_sort(t.rows.begin(), t.rows.end(), [](const auto& a, const auto& b) {
      return refClassEdge(a.back()) < refClassEdge(b.back());
    });
  }
  if (spec.Period) {
    size_t pc = 0;
    while (t.cols[pc].Name != spec.Period->Column) ++pc;
    t.cols[pc].Type = Type::kString;
    for (auto& row : t.rows) {
      Cell c = row[pc];
      row[pc] = Cell();
      if (!c.IsText()) continue;
      if (auto tm = parser::TryParseDate(c.Text())) {
        row[pc] = Cell::Text(texts.emplace_back(PeriodLabel(tm->InUTC(), spec.Period->Grain)));
      }
    }
  }
  auto lookup = [&](const std::string& name) {
    for (size_t i = t.cols.size(); i-- > 0;) {
      if (t.cols[i].Name == name) return static_cast<int>(i);
    }
    return -1;
  };
  std::vector<size_t> keys;
  for (const auto& g : spec.GroupBy) keys.push_back(static_cast<size_t>(lookup(g)));

  // Grouping by text keys.
  std::map<std::string, size_t> ids;
  std::vector<std::vector<size_t>> groups;
  for (size_t r = 0; r < t.rows.size(); ++r) {
    std::string key;
    bool null = false;
    for (size_t k : keys) {
      if (t.rows[r][k].IsNull()) null = true;
      internal::appendKeyValue(key, t.rows[r][k]);
    }
    if (null) {
      ++out.nullKeyRows;
      continue;
    }
    auto [it, fresh] = ids.try_emplace(key, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(r);
  }
  std::vector<std::vector<Cell>> rows;
  std::vector<std::string> names = spec.GroupBy;
  for (const Agg& a : spec.Aggs) names.push_back(a.Name());
  for (const auto& g : groups) {
    std::vector<Cell> row;
    for (size_t k : keys) row.push_back(t.rows[g[0]][k]);
    std::vector<CellStats> st;
    for (const Agg& a : spec.Aggs) {
      RefAgg r = refAggregate(t, g, a.Op == "count" ? -1 : lookup(a.Column),
                              a.Op == "ratio_of_sums" ? lookup(a.Den) : -1, a);
      if (!r.error.empty()) {
        out.error = r.error;
        return out;
      }
      row.push_back(r.value);
      st.push_back(r.st);
    }
    rows.push_back(row);
    out.stats.push_back(st);
  }
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::vector<size_t> pos;
  for (const auto& r : sort)
    pos.push_back(std::find(names.begin(), names.end(), r.Field) - names.begin());
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    for (size_t i = 0; i < sort.size(); ++i) {
      int c = CompareValues(rows[a][pos[i]], rows[b][pos[i]]);
      if (c != 0) return sort[i].Desc ? c > 0 : c < 0;
    }
    return false;
  });
  size_t shown = order.size();
  std::vector<Cell> otherRow;
  std::vector<CellStats> otherStats;
  if (spec.Limit >= 1 && static_cast<size_t>(spec.Limit) < order.size()) {
    size_t n = static_cast<size_t>(spec.Limit);
    Coverage cov{
        static_cast<int64_t>(order.size()), static_cast<int64_t>(n), spec.Other, "", 0, 0, 0};
    for (const auto& st : out.stats) cov.TotalRows += st[0].Rows;
    for (size_t i = 0; i < n; ++i) cov.ShownRows += out.stats[order[i]][0].Rows;
    shown = n;
    if (spec.Other) {
      std::set<std::string> taken;
      for (const auto& r : rows) {
        if (r[0].IsText()) taken.insert(std::string(r[0].Text()));
      }
      std::string label = "Other";
      if (taken.contains(label)) label = "Other (aggregate)";
      if (taken.contains(label)) label = "Other (residual groups)";
      for (int i = 2; taken.contains(label); ++i)
        label = "Other (residual groups " + std::to_string(i) + ")";
      std::vector<size_t> pooled;
      for (size_t i = n; i < order.size(); ++i) {
        for (size_t r : groups[order[i]]) pooled.push_back(r);
      }
      otherRow.push_back(Cell::Text(texts.emplace_back(label)));
      for (const Agg& a : spec.Aggs) {
        RefAgg r = refAggregate(t, pooled, a.Op == "count" ? -1 : lookup(a.Column),
                                a.Op == "ratio_of_sums" ? lookup(a.Den) : -1, a);
        otherRow.push_back(r.value);
        otherStats.push_back(r.st);
      }
      cov.OtherLabel = label;
      cov.OtherGroups = static_cast<int64_t>(order.size() - n);
      cov.ShownGroups = static_cast<int64_t>(n + 1);
      cov.ShownRows = cov.TotalRows;
    }
    out.coverage = cov;
  }
  for (size_t j = 0; j < keys.size(); ++j)
    out.table.cols.push_back({spec.GroupBy[j], t.cols[keys[j]].Type});
  for (const Agg& a : spec.Aggs) out.table.cols.push_back({a.Name(), Type::kNumber});
  std::vector<std::vector<CellStats>> stats;
  for (size_t i = 0; i < shown; ++i) {
    out.table.rows.push_back(rows[order[i]]);
    stats.push_back(out.stats[order[i]]);
  }
  if (!otherRow.empty()) {
    out.table.rows.push_back(otherRow);
    stats.push_back(otherStats);
  }
  out.stats = stats;
  // Texts of the output are compared while the labels live.
  std::vector<std::vector<std::string>> keep;
  for (auto& row : out.table.rows) {
    for (Cell& c : row) {
      if (c.IsText()) c = Cell::Text(texts.emplace_back(c.Text()));
    }
  }
  static std::deque<std::deque<std::string>> arenas;  // keeps the label texts alive
  arenas.push_back(std::move(texts));
  return out;
}

// A generated table: categories, numbers with repeats and -0, a column of
// mixed kinds, measures with nulls and a huge spread, dates of both forms.
parser::Table generate(uint64_t seed, size_t rows) {
  std::mt19937_64 rng(seed);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  static std::deque<std::string> pool;
  std::vector<std::string_view> cats;
  for (int i = 0; i < 40; ++i) cats.push_back(pool.emplace_back("c" + std::to_string(i)));
  cats.push_back(pool.emplace_back("Other"));
  const char* dates[] = {"2023-12-31",
                         "2024-01-01",
                         "2024-02-29",
                         "2024-03-31T23:30:00-05:00",
                         "2024-06-30T22:00:00+03:00",
                         "2024-07-15T00:00:00Z",
                         "Feb 2024",
                         "2024-09-30",
                         "2024-10-01T00:30:00+01:00",
                         "2025-01-01"};
  parser::TableBuilder b({{"cat", Type::kString},
                          {"num", Type::kNumber},
                          {"mix", Type::kString},
                          {"x", Type::kNumber},
                          {"y", Type::kNumber},
                          {"d", Type::kDate},
                          {"flag", Type::kBoolean}});
  std::uniform_real_distribution<double> u(-1, 1);
  for (size_t r = 0; r < rows; ++r) {
    Cell cat = pick(10) == 0 ? Null() : T(cats[std::min(pick(41), pick(41))]);
    double nums[] = {0, -0.0, 1, 2.5, -3, 1e6};
    Cell num = pick(12) == 0 ? Null() : N(nums[pick(6)]);
    Cell mixes[] = {T("1"), N(1), B(true), T("a"), N(-0.0), N(0), Null()};
    Cell mix = mixes[pick(7)];
    double scale = std::pow(10.0, static_cast<double>(pick(12)) - 4);
    Cell x = pick(8) == 0 ? Null() : N(u(rng) * scale);
    Cell y = pick(6) == 0 ? N(0) : (pick(9) == 0 ? Null() : N(u(rng) * 10));
    Cell d = pick(15) == 0 ? Null() : T(dates[pick(10)]);
    Cell flag = pick(7) == 0 ? Null() : B(pick(2) == 0);
    Cell row[] = {cat, num, mix, x, y, d, flag};
    b.AppendRow(row);
  }
  return b.Finish();
}

void expectSame(const parser::Table& t, Spec spec, const std::string& what) {
  Spec mine = spec;
  auto got = ApplyDetailed(t, mine);
  RefOutput want = refApply(t, spec);
  if (!want.error.empty()) {
    ASSERT_FALSE(got.has_value()) << what;
    EXPECT_NE(got.error().Message().find(want.error), std::string::npos) << what;
    return;
  }
  ASSERT_TRUE(got.has_value()) << what << ": " << got.error().Message();
  ASSERT_EQ(got->Table.Columns(), want.table.cols) << what;
  ASSERT_EQ(got->Table.RowCount(), want.table.rows.size()) << what;
  for (size_t r = 0; r < want.table.rows.size(); ++r) {
    for (size_t c = 0; c < want.table.cols.size(); ++c) {
      Cell a = got->Table.At(r, c);
      Cell b = want.table.rows[r][c];
      ASSERT_EQ(internal::encodeKeyValue(a), internal::encodeKeyValue(b))
          << what << " row " << r << " col " << c;
      ASSERT_EQ(FormatValue(a), FormatValue(b)) << what << " row " << r << " col " << c;
    }
  }
  EXPECT_EQ(got->AggStats, want.stats) << what;
  EXPECT_EQ(got->Sample, want.sample) << what;
  EXPECT_EQ(got->Coverage, want.coverage) << what;
  EXPECT_EQ(got->NullKeyRows, want.nullKeyRows) << what;
}

TEST(Reference, GeneratedTables) {
  std::vector<Agg> all = {{"x", "sum", ""},         {"x", "avg", ""},
                          {"x", "min", ""},         {"x", "max", ""},
                          {"", "count", ""},        {"mix", "count_valid", ""},
                          {"x", "count_valid", ""}, {"x", "ratio_of_sums", "y"}};
  struct Config {
    const char* name;
    std::function<void(Spec&)> fill;
  } configs[] = {
      {"text key", [](Spec& s) { s.GroupBy = {"cat"}; }},
      {"number key", [](Spec& s) { s.GroupBy = {"num"}; }},
      {"mixed key", [](Spec& s) { s.GroupBy = {"mix"}; }},
      {"boolean key", [](Spec& s) { s.GroupBy = {"flag"}; }},
      {"two keys",
       [](Spec& s) {
         s.GroupBy = {"cat", "flag"};
       }},
      {"three keys",
       [](Spec& s) {
         s.GroupBy = {"mix", "num", "d"};
       }},
      {"no key", [](Spec&) {}},
      {"filtered",
       [](Spec& s) {
         s.GroupBy = {"cat"};
         s.Filter = AnyOf({Leaf("x", "gt", "0"), Leaf("d", "ge", "\"2024-03-01\"")});
       }},
      {"bin key",
       [](Spec& s) {
         s.Bin = Bin{"y", 7, {}, {}};
         s.GroupBy = {"bin_y"};
       }},
      {"bounded bin, other key",
       [](Spec& s) {
         s.Bin = Bin{"y", 4, -5.0, 5.0};
         s.GroupBy = {"cat"};
         s.Aggs.push_back({"bin_y", "count_valid", ""});
       }},
      {"filtered bin",
       [](Spec& s) {
         s.Filter = Leaf("flag", "eq", "true");
         s.Bin = Bin{"y", 0, {}, {}};
         s.GroupBy = {"bin_y", "flag"};
       }},
      {"month",
       [](Spec& s) {
         s.Period = Period{"d", "month"};
         s.GroupBy = {"d"};
       }},
      {"quarter and text",
       [](Spec& s) {
         s.Period = Period{"d", "quarter"};
         s.GroupBy = {"cat", "d"};
         s.Sort = {{"d", true}, {"count", false}};
       }},
      {"period as a measure",
       [](Spec& s) {
         s.Period = Period{"d", "month"};
         s.GroupBy = {"cat"};
         s.Sort = {{"cat", false}};
         s.Aggs.push_back({"d", "count_valid", ""});
       }},
      {"top 5 with other",
       [](Spec& s) {
         s.GroupBy = {"cat"};
         s.Sort = {{"count", true}, {"cat", false}};
         s.Limit = 5;
         s.Other = true;
       }},
      {"top 3 by sum",
       [](Spec& s) {
         s.GroupBy = {"mix"};
         s.Sort = {{"sum_x", false}};
         s.Limit = 3;
       }},
      {"filtered bin with other",
       [](Spec& s) {
         s.Filter = NotOf(Leaf("cat", "in", "[\"c0\", \"c1\"]"));
         s.Bin = Bin{"x", 12, {}, {}};
         s.GroupBy = {"bin_x"};
         s.Sort = {{"avg_x", true}};
         s.Limit = 4;
         s.Other = true;
       }},
  };
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    parser::Table t = generate(seed, seed == 1 ? 7 : 400 * seed);
    for (const auto& c : configs) {
      Spec s;
      s.Aggs = all;
      c.fill(s);
      expectSame(t, s, std::string(c.name) + " seed " + std::to_string(seed));
    }
  }
}

// Groups of thousands of values take the buffered path of the mean.
TEST(Reference, LargeGroups) {
  parser::Table t = generate(99, 30000);
  for (const char* key : {"flag", "num", "mix"}) {
    Spec s;
    s.GroupBy = {key};
    s.Aggs = {{"x", "avg", ""}, {"y", "avg", ""}, {"x", "sum", ""}, {"x", "ratio_of_sums", "y"}};
    expectSame(t, s, key);
  }
  Spec all;
  all.Aggs = {{"x", "avg", ""}};
  expectSame(t, all, "no key");
  Spec month;
  month.Period = Period{"d", "quarter"};
  month.GroupBy = {"d"};
  month.Aggs = {{"y", "avg", ""}};
  expectSame(t, month, "quarter");
}

// Runs on one shared table from several threads at once give what the same
// runs give one after another: a run keeps no state outside its own call.
TEST(Reference, ConcurrentRunsOnASharedTable) {
  const parser::Table t = generate(7, 5000);
  std::vector<Spec> specs(4);
  specs[0].GroupBy = {"cat"};
  specs[0].Filter = Leaf("x", "gt", "0");
  specs[0].Aggs = {{"x", "avg", ""}, {"x", "ratio_of_sums", "y"}, {"", "count", ""}};
  specs[0].Sort = {{"count", true}};
  specs[0].Limit = 6;
  specs[0].Other = true;
  specs[1].Bin = Bin{"y", 9, {}, {}};
  specs[1].GroupBy = {"bin_y"};
  specs[1].Aggs = {{"x", "sum", ""}};
  specs[2].Period = Period{"d", "quarter"};
  specs[2].GroupBy = {"d", "mix"};
  specs[2].Aggs = {{"y", "avg", ""}, {"mix", "count_valid", ""}};
  specs[3].GroupBy = {"num"};
  specs[3].Aggs = {{"x", "min", ""}, {"x", "max", ""}};

  auto fingerprint = [&t](Spec s) {
    auto out = ApplyDetailed(t, s);
    if (!out) return "error: " + out.error().Message();
    std::string f;
    for (size_t r = 0; r < out->Table.RowCount(); ++r) {
      for (size_t c = 0; c < out->Table.ColumnCount(); ++c) {
        f += internal::encodeKeyValue(out->Table.At(r, c));
      }
      for (const CellStats& st : out->AggStats[r]) {
        f += " " + std::to_string(st.Rows) + "/" + std::to_string(st.NValid) + "/" +
             std::to_string(st.NMissing) + (st.Available ? "+" : "-");
      }
      f += "\n";
    }
    if (out->Sample) f += "sample " + std::to_string(out->Sample->Included) + "\n";
    if (out->Coverage) f += "other " + out->Coverage->OtherLabel + "\n";
    return f + "null keys " + std::to_string(out->NullKeyRows);
  };
  std::vector<std::string> want;
  for (const Spec& s : specs) want.push_back(fingerprint(s));

  constexpr size_t kThreads = 8;
  constexpr size_t kRounds = 6;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (size_t round = 0; round < kRounds; ++round) {
        got[i].push_back(fingerprint(specs[(i + round) % specs.size()]));
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (size_t i = 0; i < kThreads; ++i) {
    for (size_t round = 0; round < kRounds; ++round) {
      EXPECT_EQ(got[i][round], want[(i + round) % specs.size()]) << "thread " << i;
    }
  }
}

}  // namespace
}  // namespace orvinta::transform
