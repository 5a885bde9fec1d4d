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

// Sorts the order keys of values ascending and writes the values back in
// that order: a least-significant-digit radix sort over bytes that skips the
// bytes every key shares.
void radixSortValues(std::span<double> values, SortScratch& scratch) {
  const size_t n = values.size();
  uint64_t* keys = scratch.keys.Get(n);
  uint64_t all = ~uint64_t{0}, any = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t k = orderKey(values[i]);
    keys[i] = k;
    all &= k;
    any |= k;
  }
  const uint64_t varying = all ^ any;
  int bytes[8];
  int passes = 0;
  for (int b = 0; b < 8; ++b) {
    if (((varying >> (8 * b)) & 0xFF) != 0) bytes[passes++] = b;
  }
  if (passes > 0) {
    std::array<std::array<size_t, 256>, 8> counts{};
    for (size_t i = 0; i < n; ++i) {
      const uint64_t k = keys[i];
      for (int p = 0; p < passes; ++p) ++counts[p][(k >> (8 * bytes[p])) & 0xFF];
    }
    uint64_t* tmp = scratch.tmp.Get(n);
    for (int p = 0; p < passes; ++p) {
      std::array<size_t, 256> offset;
      size_t sum = 0;
      for (int d = 0; d < 256; ++d) {
        offset[d] = sum;
        sum += counts[p][d];
      }
      const int shift = 8 * bytes[p];
      for (size_t i = 0; i < n; ++i) {
        const uint64_t k = keys[i];
        tmp[offset[(k >> shift) & 0xFF]++] = k;
      }
      std::swap(keys, tmp);
    }
  }
  for (size_t i = 0; i < n; ++i) values[i] = fromOrderKey(keys[i]);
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
  radixSortValues(values, scratch);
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
