#include "transform/kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/number.h"
#include "transform/internal/kernels.h"

namespace orvinta::transform {

using parser::Cell;
using parser::CellKind;

namespace internal {

bool finiteFloat(const Cell& c) noexcept { return c.IsNumber() && std::isfinite(c.Number()); }

double neumaierSum(std::span<const double> values) noexcept {
  NeumaierAcc acc;
  for (double x : values) acc.add(x);
  return acc.result();
}

double combineMeans(double m1, double m2, double w) noexcept {
  if (m1 == m2) return m1;
  if ((m1 < 0) != (m2 < 0)) return m1 * w + m2 * (1 - w);
  return m2 + (m1 - m2) * w;
}

double weightedMean(std::span<const double> values) noexcept {
  size_t n = values.size();
  if (n == 0) return std::nan("");
  if (n == 1) return values[0];
  // Depth is log2(n), so the recursion is bounded by the size of a span.
  size_t h = n / 2;
  double m1 = weightedMean(values.first(h));
  double m2 = weightedMean(values.subspan(h));
  return combineMeans(m1, m2, static_cast<double>(h) / static_cast<double>(n));
}

ScaledRatio ratioOfScaledDetailed(std::span<const double> nums, std::span<const double> dens) {
  ScaledRatio r;
  for (double x : nums) r.maxNum = std::max(r.maxNum, std::fabs(x));
  for (double x : dens) r.maxDen = std::max(r.maxDen, std::fabs(x));
  if (r.maxDen == 0) return r;
  NeumaierAcc sn;
  NeumaierAcc sd;
  for (double x : nums) sn.add(r.maxNum == 0 ? 0 : x / r.maxNum);
  for (double x : dens) sd.add(x / r.maxDen);
  r.scaledNum = sn.result();
  r.scaledDen = sd.result();
  if (r.scaledDen == 0) return r;
  r.ok = true;
  r.ratio = r.maxNum == 0 ? 0 : (r.scaledNum / r.scaledDen) * (r.maxNum / r.maxDen);
  return r;
}

bool ratioOfScaled(std::span<const double> nums, std::span<const double> dens, double& ratio) {
  ScaledRatio r = ratioOfScaledDetailed(nums, dens);
  ratio = r.ratio;
  return r.ok;
}

void appendKeyValue(std::string& out, const Cell& c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c.Kind()) {
    case CellKind::kNull:
      out.push_back('z');
      return;
    case CellKind::kBool:
      out.append(c.Bool() ? "bt" : "bf");
      return;
    case CellKind::kNumber: {
      uint64_t bits = KeyBits(c.Number());
      char buf[17];
      buf[0] = 'f';
      for (int i = 0; i < 16; ++i) buf[1 + i] = kHex[(bits >> (60 - 4 * i)) & 0xF];
      out.append(buf, sizeof buf);
      return;
    }
    case CellKind::kText: {
      std::string_view s = c.Text();
      out.push_back('s');
      out.append(std::to_string(s.size()));
      out.push_back(':');
      out.append(s);
      return;
    }
  }
}

std::string encodeKeyValue(const Cell& c) {
  std::string out;
  appendKeyValue(out, c);
  return out;
}

std::string groupKey(parser::RowView row, std::span<const size_t> positions) {
  std::string out;
  for (size_t p : positions) appendKeyValue(out, p < row.size() ? row[p] : Cell::Null());
  return out;
}

int compareStrings(std::string_view a, std::string_view b) noexcept {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace internal

void AppendValue(std::string& out, const Cell& c) {
  switch (c.Kind()) {
    case CellKind::kNull:
      out.append("null");
      return;
    case CellKind::kBool:
      out.append(c.Bool() ? "true" : "false");
      return;
    case CellKind::kNumber:
      base::AppendFloatG(out, c.Number());
      return;
    case CellKind::kText:
      out.append(c.Text());
      return;
  }
}

std::string FormatValue(const Cell& c) {
  std::string out;
  AppendValue(out, c);
  return out;
}

std::string FormatValues(std::span<const Cell> cells) {
  std::string out = "[";
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out.push_back(' ');
    AppendValue(out, cells[i]);
  }
  out.push_back(']');
  return out;
}

double MeanOf(std::span<const double> values) noexcept { return internal::weightedMean(values); }

RatioOfSumsDetail RatioOfSumsDetailed(const parser::Table& t, std::string_view num,
                                      std::string_view den) {
  RatioOfSumsDetail out;
  int ni = t.ColumnIndex(num);
  int di = t.ColumnIndex(den);
  if (ni < 0 || di < 0) return out;
  std::vector<double> nums;
  std::vector<double> dens;
  for (size_t r = 0; r < t.RowCount(); ++r) {
    Cell a = t.At(r, static_cast<size_t>(ni));
    Cell b = t.At(r, static_cast<size_t>(di));
    if (!internal::finiteFloat(a) || !internal::finiteFloat(b)) continue;
    nums.push_back(a.Number());
    dens.push_back(b.Number());
  }
  out.Pairs = static_cast<int64_t>(nums.size());
  if (nums.empty()) return out;
  internal::ScaledRatio r = internal::ratioOfScaledDetailed(nums, dens);
  if (!r.ok || !std::isfinite(r.ratio)) return out;
  out.Ok = true;
  out.Ratio = r.ratio;
  out.NumSum = r.scaledNum * r.maxNum;
  out.DenSum = r.scaledDen * r.maxDen;
  return out;
}

RatioOfSumsResult RatioOfSums(const parser::Table& t, std::string_view num, std::string_view den) {
  RatioOfSumsDetail d = RatioOfSumsDetailed(t, num, den);
  return RatioOfSumsResult{d.Pairs, d.Ok, d.Ratio};
}

WeightedMeanResult WeightedMean(const parser::Table& t, std::string_view value,
                                std::string_view weight) {
  WeightedMeanResult out;
  int vi = t.ColumnIndex(value);
  int wi = t.ColumnIndex(weight);
  if (vi < 0 || wi < 0) return out;
  std::vector<double> xs;
  std::vector<double> ws;
  bool negative = false;
  double maxW = 0;
  for (size_t r = 0; r < t.RowCount(); ++r) {
    Cell x = t.At(r, static_cast<size_t>(vi));
    Cell w = t.At(r, static_cast<size_t>(wi));
    if (!internal::finiteFloat(x) || !internal::finiteFloat(w)) continue;
    if (w.Number() < 0) {
      negative = true;
      continue;
    }
    xs.push_back(x.Number());
    ws.push_back(w.Number());
    maxW = std::max(maxW, w.Number());
  }
  out.Pairs = static_cast<int64_t>(xs.size());
  if (negative || xs.empty()) return out;
  internal::NeumaierAcc sw;
  internal::NeumaierAcc swx;
  for (size_t i = 0; i < xs.size(); ++i) {
    double scaled = ws[i] / maxW;
    sw.add(scaled);
    swx.add(xs[i] * scaled);
  }
  double den = sw.result();
  if (den == 0 || std::isnan(den)) return out;
  double mean = swx.result() / den;
  if (!std::isfinite(mean)) return out;
  out.Ok = true;
  out.Mean = mean;
  return out;
}

void AppendRowKey(std::string& out, parser::RowView row) {
  for (size_t i = 0; i < row.size(); ++i) internal::appendKeyValue(out, row[i]);
}

std::string EncodeRowKey(parser::RowView row) {
  std::string out;
  AppendRowKey(out, row);
  return out;
}

int CompareValues(const Cell& a, const Cell& b) {
  if (a.IsNull()) return b.IsNull() ? 0 : -1;
  if (b.IsNull()) return 1;
  if (a.IsNumber() && b.IsNumber()) {
    double x = a.Number();
    double y = b.Number();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a.IsText() && b.IsText()) return internal::compareStrings(a.Text(), b.Text());
  if (a.IsBool() && b.IsBool()) {
    if (a.Bool() == b.Bool()) return 0;
    return a.Bool() ? 1 : -1;
  }
  return internal::compareStrings(FormatValue(a), FormatValue(b));
}

}  // namespace orvinta::transform
