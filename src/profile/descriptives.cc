#include "profile/internal/descriptives.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "transform/transform.h"

namespace orvinta::profile::internal {

namespace {

constexpr uint64_t kSignBit = uint64_t{1} << 63;

// Bits whose unsigned order is the order of the doubles (-0 before 0).
inline uint64_t orderKey(double v) noexcept {
  uint64_t u = std::bit_cast<uint64_t>(v);
  return (u & kSignBit) != 0 ? ~u : u | kSignBit;
}

inline double fromOrderKey(uint64_t k) noexcept {
  return std::bit_cast<double>((k & kSignBit) != 0 ? k & ~kSignBit : ~k);
}

// Least-significant-digit radix sort over bytes; passes in which
// every key has the same digit are skipped.
void radixSort(BigVector<uint64_t>& keys, BigVector<uint64_t>& tmp) {
  constexpr int kBits = 8;
  constexpr int kPasses = (64 + kBits - 1) / kBits;
  constexpr size_t kBuckets = size_t{1} << kBits;
  const size_t n = keys.size();
  if (n < 2) return;
  std::vector<std::array<size_t, kBuckets>> counts(kPasses);
  for (auto& c : counts) c.fill(0);
  for (uint64_t k : keys) {
    for (int p = 0; p < kPasses; ++p) ++counts[p][(k >> (kBits * p)) & (kBuckets - 1)];
  }
  tmp.resize(n);
  for (int p = 0; p < kPasses; ++p) {
    auto& c = counts[p];
    const int shift = kBits * p;
    if (c[(keys[0] >> shift) & (kBuckets - 1)] == n) continue;
    size_t sum = 0;
    for (size_t& x : c) {
      size_t v = x;
      x = sum;
      sum += v;
    }
    for (uint64_t k : keys) tmp[c[(k >> shift) & (kBuckets - 1)]++] = k;
    keys.swap(tmp);
  }
}

// The element at position k of the ascending list of |x - m| over sorted x,
// walking the two sorted halves below and from m outwards; the element at
// k + 1 as well.
void deviationsAt(std::span<const double> x, double m, size_t k, double& atK, double& atK1) {
  size_t right = static_cast<size_t>(std::lower_bound(x.begin(), x.end(), m) - x.begin());
  size_t left = right;  // the next left element is x[left - 1]
  for (size_t pos = 0; pos <= k + 1 && pos < x.size(); ++pos) {
    double d;
    bool takeLeft;
    if (left == 0) {
      takeLeft = false;
    } else if (right == x.size()) {
      takeLeft = true;
    } else {
      takeLeft = std::fabs(x[left - 1] - m) < std::fabs(x[right] - m);
    }
    if (takeLeft) {
      d = std::fabs(x[--left] - m);
    } else {
      d = std::fabs(x[right++] - m);
    }
    if (pos == k) atK = d;
    if (pos == k + 1) atK1 = d;
  }
}

std::optional<double> finiteOrNone(double v) {
  if (std::isfinite(v)) return v;
  return std::nullopt;
}

}  // namespace

void sortFinite(BigVector<double>& values, SortScratch& scratch) {
  BigVector<uint64_t>& keys = scratch.keys;
  keys.resize(values.size());
  for (size_t i = 0; i < values.size(); ++i) keys[i] = orderKey(values[i]);
  radixSort(keys, scratch.tmp);
  for (size_t i = 0; i < values.size(); ++i) values[i] = fromOrderKey(keys[i]);
}

double quantileType7(std::span<const double> x, double p) {
  const size_t n = x.size();
  if (n == 0) return std::nan("");
  if (n == 1) return x[0];
  double h = p * static_cast<double>(n - 1);
  double fl = std::floor(h);
  size_t i = static_cast<size_t>(fl);
  if (i >= n - 1) return x[n - 1];
  double f = h - fl;
  return f * x[i + 1] + (1 - f) * x[i];
}

Descriptives applyDescriptives(BigVector<double>& values, SortScratch& scratch) {
  Descriptives d;
  const size_t n = values.size();
  if (n == 0) return d;
  const double mean = transform::MeanOf(values);
  d.Mean = mean;
  if (n == 1) {
    d.Median = d.Q1 = d.Q3 = values[0];
    d.StdDev = d.IQR = d.MAD = 0.0;
    d.Distinct = 1;
    return d;
  }
  double ss = 0;
  for (double x : values) {
    double dev = x - mean;
    ss += dev * dev;
  }

  sortFinite(values, scratch);
  d.Distinct = 1;
  for (size_t i = 1; i < n; ++i) {
    if (std::bit_cast<uint64_t>(values[i]) != std::bit_cast<uint64_t>(values[i - 1])) ++d.Distinct;
  }

  // Quantiles of finite numbers are finite except when an interpolation at
  // the very top of the range rounds up; such a value is left out rather
  // than written as a number JSON cannot hold.
  const double q1 = quantileType7(values, 0.25);
  const double median = quantileType7(values, 0.5);
  const double q3 = quantileType7(values, 0.75);
  d.Q1 = finiteOrNone(q1);
  d.Median = finiteOrNone(median);
  d.Q3 = finiteOrNone(q3);
  if (d.Q1 && d.Q3) d.IQR = finiteOrNone(q3 - q1);
  if (std::isfinite(ss)) {
    double root = std::sqrt(ss / static_cast<double>(n));
    d.StdDev = finiteOrNone(root);
  }
  if (d.Median) {
    // The type-7 median of the deviations needs the elements at floor(h) and
    // floor(h) + 1 of their ascending list, h = 0.5 * (n - 1).
    double h = 0.5 * static_cast<double>(n - 1);
    double fl = std::floor(h);
    size_t k = static_cast<size_t>(fl);
    double atK = 0, atK1 = 0;
    deviationsAt(values, median, k, atK, atK1);
    double mad = k >= n - 1 ? atK : (h - fl) * atK1 + (1 - (h - fl)) * atK;
    d.MAD = finiteOrNone(mad);
  }
  return d;
}

}  // namespace orvinta::profile::internal
