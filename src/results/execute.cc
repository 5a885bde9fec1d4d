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

#include "base/text.h"
#include "base/time.h"
#include "base/utf8.h"
#include "parser/parser.h"
#include "profile/profile.h"
#include "results/internal/catalog.h"
#include "results/internal/stats.h"
#include "results/results.h"
#include "transform/kernels.h"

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

GroupStat meanLine(std::string label, int64_t n, double mean) {
  GroupStat g;
  g.Label = std::move(label);
  g.N = n;
  g.Mean = mean;
  return g;
}

// Calls f(row) for the given rows, or for every row of t.
template <class F>
void forRows(const Table& t, const std::vector<uint32_t>* rows, F&& f) {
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

std::string_view pearson(std::span<const double> x, std::span<const double> y, double& r) {
  size_t n = x.size();
  if (n < 2) return kFewerThan2Pairs;
  double ax = 0, ay = 0;
  for (size_t i = 0; i < n; ++i) {
    ax = std::max(ax, std::fabs(x[i]));
    ay = std::max(ay, std::fabs(y[i]));
  }
  if (ax == 0 || ay == 0) return kConstantColumn;
  double sx = 0, sy = 0;
  for (size_t i = 0; i < n; ++i) {
    sx += x[i] / ax;
    sy += y[i] / ay;
  }
  double dn = static_cast<double>(n);
  double mx = sx / dn, my = sy / dn;
  double sxx = 0, syy = 0, sxy = 0;
  for (size_t i = 0; i < n; ++i) {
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

std::vector<double> averageRanks(std::span<const double> values) {
  size_t n = values.size();
  // Sorted positions; the order inside a run of equal values does not
  // change any rank, so the sort need not be stable.
  std::vector<uint32_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return values[a] < values[b]; });
  std::vector<double> ranks(n);
  size_t a = 0;
  while (a < n) {
    size_t b = a;
    while (b + 1 < n && values[order[b + 1]] == values[order[a]]) ++b;
    double rank = static_cast<double>(a + b + 2) / 2;
    for (size_t k = a; k <= b; ++k) ranks[order[k]] = rank;
    a = b + 1;
  }
  return ranks;
}

std::vector<double> ranksWithout(std::span<const double> values, std::span<const double> ranks,
                                 size_t skip) {
  // Without one value v, every larger value moves one place down and its
  // run's average with it; v's own run loses its last place, which lowers
  // its average by one half. Ranks are half-integers, so both are exact.
  double v = values[skip];
  std::vector<double> out;
  out.reserve(values.size() - 1);
  for (size_t i = 0; i < values.size(); ++i) {
    if (i == skip) continue;
    double shift = values[i] > v ? 1 : (values[i] == v ? 0.5 : 0);
    out.push_back(ranks[i] - shift);
  }
  return out;
}

void annotateStability(Result& res, std::span<const double> x, std::span<const double> y,
                       std::span<const double> u, std::span<const double> v, bool spearman,
                       double r) {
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
  std::vector<double> x2, y2;
  if (spearman) {
    x2 = ranksWithout(x, u, most);
    y2 = ranksWithout(y, v, most);
  } else {
    x2.reserve(n - 1);
    y2.reserve(n - 1);
    for (size_t i = 0; i < n; ++i) {
      if (i == most) continue;
      x2.push_back(x[i]);
      y2.push_back(y[i]);
    }
  }
  double without = 0;
  if (!pearson(x2, y2, without).empty()) {
    res.Stability = kUnstable;
    return;
  }
  res.ValueWithout = without;
  bool stable = sameSign(without, r) && std::fabs(without) >= 0.5 * std::fabs(r);
  res.Stability = stable ? kStable : kUnstable;
}

GroupDiff groupDiff(const Table& t, size_t measure, size_t group,
                    const std::vector<uint32_t>* rows) {
  GroupDiff out;
  NumberReader m(t.Data(measure));
  const parser::ColumnData& g = t.Data(group);
  // The first two groups keep their values; beyond them only the number of
  // distinct labels matters.
  std::string_view label[2];
  std::vector<double> values[2];
  size_t groups = 0;
  std::unordered_set<std::string_view> more;
  forRows(t, rows, [&](size_t r) {
    std::string_view l;
    double v;
    if (!category(g.At(r), l) || !m.finite(r, v)) return;
    for (size_t k = 0; k < groups && k < 2; ++k) {
      if (label[k] == l) {
        values[k].push_back(v);
        return;
      }
    }
    if (groups < 2) {
      label[groups] = l;
      values[groups].push_back(v);
      ++groups;
      return;
    }
    if (more.empty()) more.insert({label[0], label[1]});
    if (more.insert(l).second) ++groups;
  });
  if (groups < 2) {
    out.reason = "group column has fewer than 2 non-empty groups";
    return out;
  }
  if (groups > 2) {
    out.reason = "group column has " + std::to_string(groups) +
                 " groups; group_diff compares exactly 2 (filter first or use stratified_diff)";
    return out;
  }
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
  for (size_t k = 0; k < 2; ++k) {
    out.groups.push_back(
        meanLine(std::string(label[k]), static_cast<int64_t>(values[k].size()), mean[k]));
  }
  out.diff = mean[1] - mean[0];
  if (!std::isfinite(out.diff)) {
    out.groups.clear();
    out.reason = kDiffNotRepresentable;
    return out;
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
  int64_t total = static_cast<int64_t>(values[0].size() + values[1].size());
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

std::optional<double> dateValue(const Cell& c) {
  if (!c.IsText()) return std::nullopt;
  std::optional<base::Time> t = parser::TryParseDate(base::TrimSpace(c.Text()));
  if (!t || (t->UnixSeconds() == kZeroTimeUnix && t->Nanos() == 0)) return std::nullopt;
  return static_cast<double>(t->UnixSeconds());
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
  Table one({t.Columns()[col]}, {t.DataPtr(col)});
  profile::Profile p = profile::Build(one);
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
  std::vector<double> xs, ys;
  for (size_t r = 0; r < t.RowCount(); ++r) {
    double x, y;
    if (rx.finite(r, x) && ry.finite(r, y)) {
      xs.push_back(x);
      ys.push_back(y);
    }
  }
  res.NValid = static_cast<int64_t>(xs.size());
  res.NExcluded = res.NTotal - res.NValid;
  std::vector<double> ux, uy;
  if (spearman) {
    ux = internal::averageRanks(xs);
    uy = internal::averageRanks(ys);
  }
  std::span<const double> u = spearman ? std::span<const double>(ux) : xs;
  std::span<const double> v = spearman ? std::span<const double>(uy) : ys;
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
  GroupDiff overall = groupDiff(t, measure, group, nullptr);
  if (!overall.reason.empty()) return unavailable(res, overall.reason);

  internal::NumberReader m(t.Data(measure));
  const parser::ColumnData& g = t.Data(group);
  const parser::ColumnData& s = t.Data(stratum);
  std::unordered_map<std::string_view, size_t> index;
  std::vector<std::string_view> labels;
  std::vector<std::vector<uint32_t>> rows;
  int64_t outside = 0;
  for (size_t r = 0; r < t.RowCount(); ++r) {
    std::string_view l;
    if (internal::category(s.At(r), l)) {
      auto [it, fresh] = index.try_emplace(l, labels.size());
      if (fresh) {
        labels.push_back(l);
        rows.emplace_back();
      }
      rows[it->second].push_back(static_cast<uint32_t>(r));
      continue;
    }
    std::string_view gl;
    double v;
    if (internal::category(g.At(r), gl) && m.finite(r, v)) ++outside;
  }
  std::vector<size_t> order(labels.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return labels[a] < labels[b]; });

  std::vector<StratumDiff> strata;
  bool anyComputed = false;
  bool sameAsOverall = false;
  for (size_t k : order) {
    GroupDiff d = groupDiff(t, measure, group, &rows[k]);
    StratumDiff sd;
    sd.Label = std::string(labels[k]);
    sd.N = static_cast<int64_t>(rows[k].size());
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
  std::vector<Dated> obs;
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
  std::stable_sort(obs.begin(), obs.end(), [](const Dated& a, const Dated& b) {
    if (a.ts != b.ts) return a.ts < b.ts;
    return a.val < b.val;
  });
  size_t h = k / 2;
  std::vector<double> first(h), second(k - h);
  for (size_t i = 0; i < h; ++i) first[i] = obs[i].val;
  for (size_t i = h; i < k; ++i) second[i - h] = obs[i].val;
  double m1 = internal::meanHalves(first);
  double m2 = internal::meanHalves(second);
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
