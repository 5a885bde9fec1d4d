#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>

#include "base/number.h"
#include "base/text.h"
#include "transform/internal/dates.h"
#include "transform/internal/kernels.h"
#include "transform/internal/stages.h"
#include "transform/transform.h"

namespace orvinta::transform {

using parser::Cell;
using parser::Type;

base::Expected<void> ValidateBin(const Bin& b, std::string_view prefix, const parser::Table& t) {
  std::string p(prefix);
  int col = t.ColumnIndex(b.Column);
  if (col < 0) {
    return base::Unexpected(p + ".column: unknown bin column " + base::Quote(b.Column));
  }
  Type type = t.Columns()[static_cast<size_t>(col)].Type;
  if (type != Type::kNumber) {
    return base::Unexpected(p + ".column: bin requires a number column, " + base::Quote(b.Column) +
                            " is " + std::string(parser::TypeName(type)));
  }
  if (b.Min && !std::isfinite(*b.Min)) {
    return base::Unexpected(p + ".min: bin bound must be finite, got " +
                            base::FormatFloatG(*b.Min));
  }
  if (b.Max && !std::isfinite(*b.Max)) {
    return base::Unexpected(p + ".max: bin bound must be finite, got " +
                            base::FormatFloatG(*b.Max));
  }
  if (b.Steps < 0) {
    return base::Unexpected(p + ".steps: steps must be positive, got " + std::to_string(b.Steps));
  }
  if (b.Steps > kMaxBinSteps) {
    return base::Unexpected(p + ".steps: steps must be at most " + std::to_string(kMaxBinSteps) +
                            ", got " + std::to_string(b.Steps));
  }
  if (b.Min && b.Max && *b.Min > *b.Max) {
    return base::Unexpected(p + ": bin bounds are inverted (min " + base::FormatFloatG(*b.Min) +
                            " > max " + base::FormatFloatG(*b.Max) + ")");
  }
  return {};
}

bool ValidPeriodGrain(std::string_view grain) noexcept {
  return grain == "month" || grain == "quarter";
}

std::string PeriodLabel(const base::Time& t, std::string_view grain) {
  base::Civil c = t.Local();
  return internal::periodLabelOf(c.year, c.month, grain == "quarter");
}

namespace internal {

std::string num(double x) {
  if (x == std::trunc(x) && std::fabs(x) < 1e15) {
    if (auto i = base::FloatToInt64(x)) return std::to_string(*i);
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::general, 10);
  return std::string(buf, r.ptr);
}

std::string binLabel(bool last, double a, double b) {
  std::string out = "[";
  out.append(num(a)).append(", ").append(num(b)).push_back(last ? ']' : ')');
  return out;
}

BinEdges binEdges(double minValue, double maxValue, bool hasValues, const Bin& b) {
  BinEdges e;
  e.lo = b.Min ? *b.Min : (hasValues ? minValue : 0);
  e.hi = b.Max ? *b.Max : (hasValues ? maxValue : 0);
  if (e.lo > e.hi) e.hi = e.lo;
  if (e.lo == e.hi || b.Steps == 1) {
    e.n = 1;
  } else {
    e.n = b.Steps == 0 ? kDefaultBinSteps : b.Steps;
  }
  return e;
}

namespace {

// Class and edge of a label for the bin order: "< " labels first, then the
// intervals by their left edge (or the edge of "= "), then "≥ " labels.
std::pair<int, double> binClassEdge(const std::string& label) {
  if (label.starts_with("< ")) return {0, 0};
  if (label.starts_with("\u2265 ")) return {2, 0};
  std::string_view rest;
  if (label.starts_with("[")) {
    rest = std::string_view(label).substr(1);
    rest = rest.substr(0, rest.find(','));
  } else if (label.starts_with("= ")) {
    rest = std::string_view(label).substr(2);
  }
  auto v = base::ParseFloat(rest);
  return {1, v ? *v : 0};
}

// An edge that rounding pushed beyond the double range is kept at its limit.
double finiteEdge(double x) {
  constexpr double kMax = std::numeric_limits<double>::max();
  return std::clamp(x, -kMax, kMax);
}

}  // namespace

BinPlan::BinPlan(const BinEdges& edges, bool bounded) : e_(edges), bounded_(bounded) {
  if (bounded_) {
    lowId_ = intern("< " + num(e_.lo));
    highId_ = intern("\u2265 " + num(e_.hi));
  }
  if (e_.lo == e_.hi) eqId_ = intern("= " + num(e_.lo));
  if (e_.lo < e_.hi) {
    double lo = e_.lo;
    double hi = e_.hi;
    if (!std::isfinite(hi - lo)) {
      // The range is wider than the largest double (say -1e308 to 1e308):
      // cut the halved values, whose range fits, and double the edges back.
      halved_ = true;
      lo /= 2;
      hi /= 2;
    }
    width_ = (hi - lo) / static_cast<double>(e_.n);
    if (!(width_ > 0)) {
      // A range so narrow that its share underflows has one interval.
      e_.n = 1;
      width_ = hi - lo;
    }
    for (int64_t g = 0; g < e_.n; ++g) {
      bool last = g == e_.n - 1;
      double left = static_cast<double>(g) * width_ + lo;
      double right = last ? hi : left + width_;
      if (halved_) {
        left = finiteEdge(left * 2);
        right = last ? e_.hi : finiteEdge(right * 2);
      }
      intervalIds_.push_back(intern(binLabel(last, left, right)));
    }
  }
  // Ranks: labels ordered by class and edge; equal pairs share a rank.
  std::vector<std::pair<int, double>> keys;
  keys.reserve(labels_.size());
  for (const std::string& l : labels_) keys.push_back(binClassEdge(l));
  std::vector<std::pair<int, double>> distinct = keys;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  for (const auto& k : keys) {
    ranks_.push_back(static_cast<uint32_t>(std::lower_bound(distinct.begin(), distinct.end(), k) -
                                           distinct.begin()));
  }
  nullRank_ = static_cast<uint32_t>(distinct.size());
}

int32_t BinPlan::intern(std::string text) {
  auto [it, inserted] = ids_.try_emplace(text, static_cast<int32_t>(labels_.size()));
  if (inserted) labels_.push_back(std::move(text));
  return it->second;
}

int64_t BinPlan::interval(double e) const noexcept {
  double q = halved_ ? (e / 2 - e_.lo / 2) / width_ : (e - e_.lo) / width_;
  // The cut toward zero, clamped to the intervals; a NaN quotient (which
  // only a degenerate width can produce) falls into the first.
  if (!(q > 0)) return 0;
  if (q >= static_cast<double>(e_.n - 1)) return e_.n - 1;
  return static_cast<int64_t>(q);
}

int32_t BinPlan::labelOfNumber(double e) const noexcept {
  if (bounded_ && e < e_.lo) return lowId_;
  if (bounded_ && e > e_.hi) return highId_;
  if (e == e_.lo && e_.lo == e_.hi) return eqId_;
  if (intervalIds_.empty()) return eqId_;
  return intervalIds_[static_cast<size_t>(interval(e))];
}

int32_t BinPlan::labelOf(const Cell& c) const noexcept {
  if (!finiteFloat(c)) return -1;
  return labelOfNumber(c.Number());
}

std::string periodLabelOf(int64_t year, int month, bool quarter) {
  std::string out;
  if (quarter) {
    out = std::to_string(year);
    out.append("-Q").append(std::to_string((month - 1) / 3 + 1));
    return out;
  }
  if (year < 0) out.push_back('-');
  std::string digits = std::to_string(year < 0 ? -year : year);
  if (digits.size() < 4) out.append(4 - digits.size(), '0');
  out.append(digits);
  out.push_back('-');
  out.push_back(static_cast<char>('0' + month / 10));
  out.push_back(static_cast<char>('0' + month % 10));
  return out;
}

int32_t PeriodPlan::labelOf(const Cell& c) {
  if (!c.IsText()) return -1;
  int64_t year = 0;
  int month = 0;
  if (!dateYearMonthUTC(c.Text(), year, month)) return -1;
  int64_t code = quarter_ ? year * 4 + (month - 1) / 3 : year * 12 + (month - 1);
  if (code == lastCode_) return lastId_;
  lastCode_ = code;
  lastId_ = intern(code, year, month);
  return lastId_;
}

int32_t PeriodPlan::intern(int64_t code, int64_t year, int month) {
  size_t mask = slots_.size() - 1;
  size_t i = static_cast<size_t>(static_cast<uint64_t>(code) * 0x9E3779B97F4A7C15ULL >> 40) & mask;
  while (slots_[i].id >= 0) {
    if (slots_[i].code == code) return slots_[i].id;
    i = (i + 1) & mask;
  }
  int32_t id = static_cast<int32_t>(labels_.size());
  labels_.push_back(periodLabelOf(year, month, quarter_));
  slots_[i] = Slot{code, id};
  if (labels_.size() * 2 > slots_.size()) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.size() * 2, Slot{});
    for (const Slot& s : old) {
      if (s.id < 0) continue;
      size_t j = static_cast<size_t>(static_cast<uint64_t>(s.code) * 0x9E3779B97F4A7C15ULL >> 40) &
                 (slots_.size() - 1);
      while (slots_[j].id >= 0) j = (j + 1) & (slots_.size() - 1);
      slots_[j] = s;
    }
  }
  return id;
}

}  // namespace internal
}  // namespace orvinta::transform
