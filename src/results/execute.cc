#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/big_alloc.h"
#include "base/hash.h"
#include "base/text.h"
#include "base/time.h"
#include "base/utf8.h"
#include "parser/parser.h"
#include "profile/profile.h"
#include "results/internal/catalog.h"
#include "results/internal/radix.h"
#include "results/internal/stats.h"
#include "results/results.h"
#include "transform/kernels.h"
#include "transform/transform.h"

namespace orvinta::results {

using parser::Cell;
using parser::Table;

namespace internal {

namespace {

constexpr std::string_view kStable = "stable";
constexpr std::string_view kUnstable = "unstable";
constexpr std::string_view kHedgesG = "hedges_g";
// A correlation this far beyond ±1 is a numerical failure, not rounding.
constexpr double kCorrelationSlack = 1.000000001;
// The seconds of the zero time, 0001-01-01T00:00:00Z, since the Unix epoch.
constexpr int64_t kZeroTimeUnix = -62135596800;

bool sameSign(double a, double b) noexcept {
  return (a > 0 && b > 0) || (a < 0 && b < 0) || (a == 0 && b == 0);
}

// Reads the cells of one column by row, numbers without a kind switch.
class NumberReader {
 public:
  explicit NumberReader(const parser::ColumnData& data) : data_(data), nums_(data.Numbers()) {}
  // Whether the row's cell is a finite number; v is its value.
  bool finite(size_t row, double& v) const noexcept {
    if (nums_ != nullptr) {
      v = nums_[row];
      return std::isfinite(v);  // the null marker is a NaN
    }
    Cell c = data_.At(row);
    if (!c.IsNumber() || !std::isfinite(c.Number())) return false;
    v = c.Number();
    return true;
  }

 private:
  const parser::ColumnData& data_;
  const double* nums_;
};

// A category cell: a non-empty text.
inline bool category(const Cell& c, std::string_view& label) noexcept {
  if (!c.IsText() || c.Text().empty()) return false;
  label = c.Text();
  return true;
}

// Ids of distinct labels in order of first appearance; the labels view the
// table's texts. A label of at most base::kWordBytes bytes is found by its
// length and words in an open-addressed table, a longer one by its bytes.
class LabelIndex {
 public:
  LabelIndex() : slots_(kInitialSlots) {}

  size_t id(std::string_view label) {
    if (label.size() > base::kWordBytes) {
      auto [it, fresh] = long_.try_emplace(label, labels_.size());
      if (fresh) labels_.push_back(label);
      return it->second;
    }
    base::TextWords w = base::WordsOf(label);
    size_t mask = slots_.size() - 1;
    for (size_t i = slotOf(w, label.size()) & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.id == kEmpty) {
        s = Slot{w, label.size(), labels_.size()};
        labels_.push_back(label);
        if (++shortLabels_ * 2 > slots_.size()) grow();
        return labels_.size() - 1;
      }
      if (s.size == label.size() && s.words == w) return s.id;
    }
  }
  size_t size() const noexcept { return labels_.size(); }
  std::string_view label(size_t id) const noexcept { return labels_[id]; }

 private:
  static constexpr size_t kInitialSlots = 16;  // a power of two
  static constexpr size_t kEmpty = std::numeric_limits<size_t>::max();
  struct Slot {
    base::TextWords words;
    size_t size = 0;
    size_t id = kEmpty;
  };
  struct Hash {
    size_t operator()(std::string_view s) const noexcept { return base::HashBytes(s); }
  };
  static size_t slotOf(const base::TextWords& w, size_t size) noexcept {
    return static_cast<size_t>(
        base::FoldedMultiply(w.w[0] ^ 0xA0761D6478BD642FULL, w.w[1] ^ size ^ base::kHashSeed));
  }
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.id == kEmpty) continue;
      size_t i = slotOf(s.words, s.size) & mask;
      while (slots_[i].id != kEmpty) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  std::vector<std::string_view> labels_;
  std::vector<Slot> slots_;
  size_t shortLabels_ = 0;
  std::unordered_map<std::string_view, size_t, Hash> long_;
};

GroupStat meanLine(std::string label, int64_t n, double mean) {
  GroupStat g;
  g.Label = std::move(label);
  g.N = n;
  g.Mean = mean;
  return g;
}

// Calls f(row) for the given rows, or for every row of t.
template <class F>
void forRows(const Table& t, const std::span<const uint32_t>* rows, F&& f) {
  if (rows != nullptr) {
    for (uint32_t r : *rows) f(static_cast<size_t>(r));
  } else {
    for (size_t r = 0; r < t.RowCount(); ++r) f(r);
  }
}

}  // namespace

double meanHalves(std::span<const double> values) noexcept {
  size_t n = values.size();
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  if (n == 1) return values[0];
  if (n == 2) {
    // The general step with h = 1 and w = 0.5, without its two calls.
    if (values[0] == values[1]) return values[0];
    return values[1] * 0.5 + values[0] * 0.5;
  }
  // The depth is log2(n), bounded by the size of a span.
  size_t h = n / 2;
  double m1 = meanHalves(values.first(h));
  double m2 = meanHalves(values.subspan(h));
  // Halves that agree are the mean: weighting them again could move it by
  // an ulp, and a group of equal values would then seem to vary.
  if (m1 == m2) return m1;
  double w = static_cast<double>(h) / static_cast<double>(n);
  return m2 * (1 - w) + m1 * w;
}

std::string_view pearson(std::span<const double> x, std::span<const double> y, double& r,
                         size_t skip) {
  size_t n = x.size();
  size_t used = skip < n ? n - 1 : n;
  if (used < 2) return kFewerThan2Pairs;
  double ax = 0, ay = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i == skip) continue;
    ax = std::max(ax, std::fabs(x[i]));
    ay = std::max(ay, std::fabs(y[i]));
  }
  if (ax == 0 || ay == 0) return kConstantColumn;
  double sx = 0, sy = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i == skip) continue;
    sx += x[i] / ax;
    sy += y[i] / ay;
  }
  double dn = static_cast<double>(used);
  double mx = sx / dn, my = sy / dn;
  double sxx = 0, syy = 0, sxy = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i == skip) continue;
    double dx = x[i] / ax - mx;
    double dy = y[i] / ay - my;
    sxx += dx * dx;
    syy += dy * dy;
    sxy += dx * dy;
  }
  if (sxx == 0 || syy == 0) return kConstantColumn;
  double v = sxy / std::sqrt(sxx * syy);
  if (!std::isfinite(v)) return "non-representable result";
  if (v > kCorrelationSlack || v < -kCorrelationSlack) return "numerically unstable result";
  r = std::clamp(v, -1.0, 1.0);
  return {};
}

base::BigVector<double> averageRanks(std::span<const double> values) {
  struct Keyed {
    uint64_t key;
    uint64_t pos;
  };
  size_t n = values.size();
  base::BigBuffer<Keyed> sorted, scratch;
  Keyed* s = sorted.Get(n);
  for (size_t i = 0; i < n; ++i) s[i] = Keyed{orderKey(values[i]), i};
  // Equal values share a rank whatever their order, so stability does not
  // matter here; the radix sort has it anyway.
  radixSort(std::span<Keyed>(s, n), scratch, [](const Keyed& k) { return k.key; });
  base::BigVector<double> ranks(n);
  size_t a = 0;
  while (a < n) {
    size_t b = a;
    while (b + 1 < n && s[b + 1].key == s[a].key) ++b;
    double rank = static_cast<double>(a + b + 2) / 2;
    for (size_t k = a; k <= b; ++k) ranks[s[k].pos] = rank;
    a = b + 1;
  }
  return ranks;
}

void dropRank(std::span<const double> values, std::span<double> ranks, size_t skip) noexcept {
  // Without one value v, every larger value moves one place down and its
  // run's average with it; v's own run loses its last place, which lowers
  // its average by one half. Ranks are half-integers, so both are exact.
  double v = values[skip];
  for (size_t i = 0; i < values.size(); ++i) {
    if (i == skip) continue;
    if (values[i] > v) {
      ranks[i] -= 1;
    } else if (values[i] == v) {
      ranks[i] -= 0.5;
    }
  }
}

void annotateStability(Result& res, std::span<const double> x, std::span<const double> y,
                       std::span<double> u, std::span<double> v, bool spearman, double r) {
  size_t n = x.size();
  if (n < kMinStabilityPairs) return;
  double su = 0, sv = 0;
  for (size_t i = 0; i < n; ++i) {
    su += u[i];
    sv += v[i];
  }
  double mu = su / static_cast<double>(n), mv = sv / static_cast<double>(n);
  size_t most = 0;
  double best = std::fabs((u[0] - mu) * (v[0] - mv));
  for (size_t i = 1; i < n; ++i) {
    double p = std::fabs((u[i] - mu) * (v[i] - mv));
    if (p > best) {
      best = p;
      most = i;
    }
  }
  // The ranks of the remaining pairs, ranked again.
  if (spearman) {
    dropRank(x, u, most);
    dropRank(y, v, most);
  }
  std::span<const double> px = spearman ? std::span<const double>(u) : x;
  std::span<const double> py = spearman ? std::span<const double>(v) : y;
  double without = 0;
  if (!pearson(px, py, without, most).empty()) {
    res.Stability = kUnstable;
    return;
  }
  res.ValueWithout = without;
  bool stable = sameSign(without, r) && std::fabs(without) >= 0.5 * std::fabs(r);
  res.Stability = stable ? kStable : kUnstable;
}

namespace {

// The comparison of the values of the labels seen, in row order; groups is
// the number of distinct labels, of which the first two have values.
GroupDiff compareGroups(size_t groups, std::string_view first, std::string_view second,
                        base::BigVector<double>* values) {
  GroupDiff out;
  if (groups < 2) {
    out.reason = "group column has fewer than 2 non-empty groups";
    return out;
  }
  if (groups > 2) {
    out.reason = "group column has " + std::to_string(groups) +
                 " groups; group_diff compares exactly 2 (filter first or use stratified_diff)";
    return out;
  }
  std::string_view label[2] = {first, second};
  if (label[1] < label[0]) {
    std::swap(label[0], label[1]);
    std::swap(values[0], values[1]);
  }
  for (size_t k = 0; k < 2; ++k) {
    if (values[k].size() < 2) {
      out.reason = "group " + base::Quote(label[k]) + " has fewer than 2 valid observations";
      return out;
    }
  }
  double mean[2] = {meanHalves(values[0]), meanHalves(values[1])};
  out.diff = mean[1] - mean[0];
  if (!std::isfinite(out.diff)) {
    out.reason = kDiffNotRepresentable;
    return out;
  }
  for (size_t k = 0; k < 2; ++k) {
    out.groups.push_back(
        meanLine(std::string(label[k]), static_cast<int64_t>(values[k].size()), mean[k]));
  }
  double c = 0;
  for (size_t k = 0; k < 2; ++k) {
    for (double x : values[k]) c = std::max(c, std::fabs(x - mean[k]));
  }
  if (c == 0) {
    out.effectReason =
        "pooled within-group variance is zero: the standardized effect size is "
        "undefined";
    return out;
  }
  double ss[2] = {0, 0};
  for (size_t k = 0; k < 2; ++k) {
    for (double x : values[k]) {
      double z = (x - mean[k]) / c;
      ss[k] += z * z;
    }
  }
  auto total = static_cast<int64_t>(values[0].size() + values[1].size());
  double s = c * std::sqrt((ss[0] + ss[1]) / static_cast<double>(total - 2));
  double d = out.diff / s;
  double gv = 0;
  if (std::isfinite(d)) {
    double j = 1 - 3 / static_cast<double>(4 * total - 9);
    gv = j * d;
  }
  if (!std::isfinite(d) || !std::isfinite(gv)) {
    out.effectReason = "standardized effect size is not representable";
    return out;
  }
  out.g = gv;
  return out;
}

}  // namespace

GroupDiff groupDiff(const Table& t, size_t measure, size_t group,
                    const std::span<const uint32_t>* rows, int8_t* ids) {
  NumberReader m(t.Data(measure));
  const parser::ColumnData& g = t.Data(group);
  // The first two labels keep their values; beyond them only the number of
  // distinct labels matters.
  LabelIndex index;
  base::BigVector<double> values[2];
  // Room for every row costs address space only until it is written.
  size_t most = rows != nullptr ? rows->size() : t.RowCount();
  values[0].reserve(most);
  values[1].reserve(most);
  forRows(t, rows, [&](size_t r) {
    std::string_view l;
    double v;
    if (!category(g.At(r), l) || !m.finite(r, v)) return;
    size_t id = index.id(l);
    if (id < 2) values[id].push_back(v);
    if (ids != nullptr) ids[r] = static_cast<int8_t>(std::min<size_t>(id, 2));
  });
  return compareGroups(index.size(), index.size() > 0 ? index.label(0) : std::string_view(),
                       index.size() > 1 ? index.label(1) : std::string_view(), values);
}

GroupDiff groupDiffOfIds(const Table& t, size_t measure, std::span<const uint32_t> rows,
                         const int8_t* ids, std::string_view first, std::string_view second) {
  NumberReader m(t.Data(measure));
  base::BigVector<double> values[2];
  values[0].reserve(rows.size());
  values[1].reserve(rows.size());
  bool seen[2] = {false, false};
  for (uint32_t r : rows) {
    int8_t id = ids[r];
    double v;
    if (id < 0 || id > 1 || !m.finite(r, v)) continue;
    values[id].push_back(v);
    seen[id] = true;
  }
  // The stratum's labels in the order they appear in it.
  size_t groups = (seen[0] ? 1 : 0) + (seen[1] ? 1 : 0);
  if (seen[0] && seen[1]) return compareGroups(2, first, second, values);
  return compareGroups(groups, seen[0] ? first : second, {}, values);
}

std::optional<double> dateValue(const Cell& c) {
  if (!c.IsText()) return std::nullopt;
  int64_t seconds = 0;
  int32_t nanos = 0;
  if (!transform::DateInstant(base::TrimSpace(c.Text()), seconds, nanos)) return std::nullopt;
  if (seconds == kZeroTimeUnix && nanos == 0) return std::nullopt;
  return static_cast<double>(seconds);
}

}  // namespace internal

namespace {

using internal::GroupDiff;
using internal::groupDiff;

// Fills res from a computable group difference: the "group_diff" figures.
void putGroupDiff(Result& res, GroupDiff& gd) {
  res.Groups = std::move(gd.groups);
  res.NValid = 0;
  for (const GroupStat& g : res.Groups) res.NValid += g.N;
  res.NExcluded = res.NTotal - res.NValid;
  res.Available = true;
  res.Value = gd.diff;
  if (gd.g) {
    res.EffectSize = gd.g;
    res.EffectUnit = internal::kHedgesG;
  } else {
    res.EffectSizeReason = std::move(gd.effectReason);
  }
}

void unavailable(Result& res, std::string_view reason) {
  res.Available = false;
  res.Reason = std::string(reason);
}

void executeDescribe(const Table& t, size_t col, Result& res) {
  // The column profile of this column alone is the profile Build gives it
  // inside the whole table; no other column is read.
  auto one = Table::Make({t.Columns()[col]}, {t.DataPtr(col)});
  if (!one) return unavailable(res, one.error().Message());
  profile::Profile p = profile::Build(*one);
  const profile::ColumnProf& cp = p.Columns[0];
  res.NValid = cp.Count;
  res.NExcluded = res.NTotal - res.NValid;
  if (cp.Count == 0) return unavailable(res, "no valid observations in the column");
  res.Available = true;
  auto put = [&](const char* name, const std::optional<double>& v) {
    if (v) res.Stats.emplace(name, *v);
  };
  put("mean", cp.Mean);
  put("median", cp.Median);
  put("q1", cp.Q1);
  put("q3", cp.Q3);
  put("stddev", cp.StdDev);
  put("iqr", cp.IQR);
  put("mad", cp.MAD);
  put("min", cp.Min);
  put("max", cp.Max);
}

void executeCorrelation(const Table& t, size_t cx, size_t cy, bool spearman, Result& res) {
  internal::NumberReader rx(t.Data(cx)), ry(t.Data(cy));
  base::BigVector<double> xs, ys;
  xs.reserve(t.RowCount());
  ys.reserve(t.RowCount());
  for (size_t r = 0; r < t.RowCount(); ++r) {
    double x, y;
    if (rx.finite(r, x) && ry.finite(r, y)) {
      xs.push_back(x);
      ys.push_back(y);
    }
  }
  res.NValid = static_cast<int64_t>(xs.size());
  res.NExcluded = res.NTotal - res.NValid;
  base::BigVector<double> ux, uy;
  if (spearman) {
    ux = internal::averageRanks(xs);
    uy = internal::averageRanks(ys);
  }
  std::span<double> u = spearman ? std::span<double>(ux) : std::span<double>(xs);
  std::span<double> v = spearman ? std::span<double>(uy) : std::span<double>(ys);
  double r = 0;
  if (std::string_view why = internal::pearson(u, v, r); !why.empty()) {
    return unavailable(res, why);
  }
  res.Value = r;
  res.Available = true;
  internal::annotateStability(res, xs, ys, u, v, spearman, r);
}

void executeGroupDiff(const Table& t, size_t measure, size_t group, Result& res) {
  GroupDiff gd = groupDiff(t, measure, group, nullptr);
  if (!gd.reason.empty()) return unavailable(res, gd.reason);
  putGroupDiff(res, gd);
}

void executeStratifiedDiff(const Table& t, size_t measure, size_t group, size_t stratum,
                           Result& res) {
  // Each row's group as the overall comparison saw it: 0 and 1 for its two
  // labels in order of appearance, -1 for a row that is no valid pair. The
  // strata hold only these labels, so they need not be looked up again.
  base::BigVector<int8_t> ids(t.RowCount(), -1);
  std::string_view seen[2];
  GroupDiff overall = groupDiff(t, measure, group, nullptr, ids.data());
  if (!overall.reason.empty()) return unavailable(res, overall.reason);
  for (size_t r = 0; r < t.RowCount() && (seen[0].empty() || seen[1].empty()); ++r) {
    if (ids[r] >= 0) seen[ids[r]] = t.Data(group).At(r).Text();
  }

  const parser::ColumnData& s = t.Data(stratum);
  // Each row's stratum, then the rows of every stratum side by side in row
  // order (a counting sort).
  internal::LabelIndex index;
  base::BigVector<int32_t> of(t.RowCount(), -1);
  std::vector<size_t> start;
  int64_t outside = 0;
  for (size_t r = 0; r < t.RowCount(); ++r) {
    std::string_view l;
    if (internal::category(s.At(r), l)) {
      size_t id = index.id(l);
      if (id == start.size()) start.push_back(0);
      ++start[id];
      of[r] = static_cast<int32_t>(id);
      continue;
    }
    if (ids[r] >= 0) ++outside;
  }
  size_t pos = 0;
  for (size_t& c : start) pos += std::exchange(c, pos);
  std::vector<size_t> end = start;
  base::BigVector<uint32_t> rows(pos);
  for (size_t r = 0; r < t.RowCount(); ++r) {
    if (of[r] >= 0) rows[end[static_cast<size_t>(of[r])]++] = static_cast<uint32_t>(r);
  }
  std::vector<size_t> order(index.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return index.label(a) < index.label(b); });

  std::vector<StratumDiff> strata;
  bool anyComputed = false;
  bool sameAsOverall = false;
  for (size_t k : order) {
    std::span<const uint32_t> stratumRows(rows.data() + start[k], end[k] - start[k]);
    GroupDiff d = internal::groupDiffOfIds(t, measure, stratumRows, ids.data(), seen[0], seen[1]);
    StratumDiff sd;
    sd.Label = std::string(index.label(k));
    sd.N = static_cast<int64_t>(stratumRows.size());
    if (!d.reason.empty()) {
      sd.Reason = std::move(d.reason);
    } else {
      sd.Available = true;
      sd.Diff = d.diff;
      if (d.g) {
        sd.EffectSize = d.g;
      } else {
        sd.EffectReason = std::move(d.effectReason);
      }
      anyComputed = true;
      if (internal::sameSign(d.diff, overall.diff)) sameAsOverall = true;
    }
    strata.push_back(std::move(sd));
  }
  if (!anyComputed) return unavailable(res, "no stratum has two complete groups to compare");
  double diff = overall.diff;
  putGroupDiff(res, overall);
  res.Strata = std::move(strata);
  res.NOutsideStrata = outside;
  res.Reversal = diff != 0 && !sameAsOverall;
}

void executePeriodDiff(const Table& t, size_t dateCol, size_t measure, Result& res) {
  struct Dated {
    double ts;
    double val;
  };
  const parser::ColumnData& d = t.Data(dateCol);
  internal::NumberReader m(t.Data(measure));
  base::BigVector<Dated> obs;
  obs.reserve(t.RowCount());
  for (size_t r = 0; r < t.RowCount(); ++r) {
    double v;
    if (!m.finite(r, v)) continue;
    if (std::optional<double> ts = internal::dateValue(d.At(r))) obs.push_back(Dated{*ts, v});
  }
  size_t k = obs.size();
  res.NValid = static_cast<int64_t>(k);
  res.NExcluded = res.NTotal - res.NValid;
  if (k < internal::kMinPeriodDiffObs) {
    return unavailable(res, "fewer than 2 valid observations in each chronological half");
  }
  // By date, equal dates by value, equal pairs in row order: a stable sort
  // by value and then a stable sort by date.
  base::BigBuffer<Dated> scratch;
  std::span<Dated> all(obs);
  internal::radixSort(all, scratch, [](const Dated& o) { return internal::orderKey(o.val); });
  internal::radixSort(all, scratch, [](const Dated& o) { return internal::orderKey(o.ts); });
  size_t h = k / 2;
  base::BigVector<double> vals(k);
  for (size_t i = 0; i < k; ++i) vals[i] = obs[i].val;
  std::span<const double> sorted(vals);
  double m1 = internal::meanHalves(sorted.first(h));
  double m2 = internal::meanHalves(sorted.subspan(h));
  res.Groups.push_back(internal::meanLine("first half", static_cast<int64_t>(h), m1));
  res.Groups.push_back(internal::meanLine("second half", static_cast<int64_t>(k - h), m2));
  double diff = m2 - m1;
  if (!std::isfinite(diff)) return unavailable(res, internal::kDiffNotRepresentable);
  res.Available = true;
  res.Value = diff;
}

void executeRatioOfSums(const Table& t, const AnalysisItem& item, Result& res) {
  transform::RatioOfSumsResult r = transform::RatioOfSums(t, item.Columns[0], item.Columns[1]);
  res.NValid = r.Pairs;
  res.NExcluded = res.NTotal - res.NValid;
  if (r.Ok) {
    res.Available = true;
    res.Value = r.Ratio;
    return;
  }
  unavailable(res, r.Pairs == 0 ? "no complete pairs (both columns finite) in the sample"
                                : "the denominator sums to zero (or the quotient is not "
                                  "representable) — the ratio is undefined; complete pairs exist "
                                  "and are counted");
}

void executeWeightedMean(const Table& t, const AnalysisItem& item, Result& res) {
  transform::WeightedMeanResult w = transform::WeightedMean(t, item.Columns[0], item.Columns[1]);
  res.NValid = w.Pairs;
  res.NExcluded = res.NTotal - res.NValid;
  if (w.Ok) {
    res.Available = true;
    res.Value = w.Mean;
    return;
  }
  unavailable(res,
              "no complete pairs, a negative weight, or weights summing to zero — the weighted "
              "mean is undefined");
}

}  // namespace

base::Expected<Result> ExecuteItem(const Table& table, AnalysisItem& item) {
  using base::Quote;
  const internal::opSpec* spec = internal::lookupOp(item.Op);
  if (spec == nullptr) return base::Unexpected("results: unknown op " + Quote(item.Op));
  bool grouped = item.Op == "group_stat" || item.Op == "period_stat";
  // An item that validation would refuse for its column count is refused
  // here too, before any column is read by position.
  size_t need = grouped ? 1 : spec->ColumnTypes.size();
  if (item.Columns.size() < need) {
    return base::Unexpected("results: op " + Quote(item.Op) + " needs exactly " +
                            std::to_string(spec->ColumnTypes.size()) + " columns (" +
                            spec->ColumnSig + "), got " + std::to_string(item.Columns.size()));
  }

  std::vector<std::string> keep = item.Columns;
  // The period statistic refuses a source column of its internal name, so
  // the working table keeps one.
  if (item.Op == "period_stat") keep.emplace_back(kPeriodColumn);
  ORVINTA_ASSIGN_OR_RETURN(internal::Filtered work,
                           internal::applyFilter(table, item.Filter, keep));
  const Table& t = work.table;

  Result res;
  res.Dataset = item.Dataset;
  res.Columns = item.Columns;
  res.Op = item.Op;
  res.NTotal = static_cast<int64_t>(t.RowCount());
  res.Unit = spec->Unit;
  res.Method = spec->Method;
  res.Limit = spec->Limit;
  res.Filter = std::move(work.description);
  res.NFilteredOut = work.removed;

  std::vector<size_t> col;
  for (const std::string& name : item.Columns) {
    int c = t.ColumnIndex(name);
    if (c < 0) {
      return base::Unexpected("results: dataset " + Quote(item.Dataset) + " has no column " +
                              Quote(name));
    }
    col.push_back(static_cast<size_t>(c));
  }

  const std::string& op = item.Op;
  if (op == "describe") {
    executeDescribe(t, col[0], res);
  } else if (op == "pearson" || op == "spearman") {
    executeCorrelation(t, col[0], col[1], op == "spearman", res);
  } else if (op == "group_diff") {
    executeGroupDiff(t, col[0], col[1], res);
  } else if (op == "stratified_diff") {
    executeStratifiedDiff(t, col[0], col[1], col[2], res);
  } else if (op == "period_diff") {
    executePeriodDiff(t, col[0], col[1], res);
  } else if (op == "ratio_of_sums") {
    executeRatioOfSums(t, item, res);
  } else if (op == "weighted_mean") {
    executeWeightedMean(t, item, res);
  } else if (op == "group_stat") {
    return internal::executeGroupStat(t, item, std::move(res));
  } else {
    return internal::executePeriodStat(t, item, std::move(res));
  }
  return res;
}

}  // namespace orvinta::results
