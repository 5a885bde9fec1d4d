#include "profile/internal/descriptives.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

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

// 64-bit keys in raw storage (the sort's key buffer, or the storage of the
// values being sorted), moved bytewise so that either may hold them.
struct keyBuffer {
  unsigned char* p;
  uint64_t load(size_t i) const noexcept {
    uint64_t k;
    std::memcpy(&k, p + i * sizeof k, sizeof k);
    return k;
  }
  void store(size_t i, uint64_t k) const noexcept { std::memcpy(p + i * sizeof k, &k, sizeof k); }
};

// Sorts the order keys of values ascending and writes the values back in
// that order: a least-significant-digit radix sort over bytes that skips the
// bytes every key shares. Values already in order need no sort at all.
void radixSortValues(std::span<double> values, SortScratch& scratch) {
  const size_t n = values.size();
  bool sorted = true;
  for (size_t i = 1; i < n && sorted; ++i) {
    sorted = orderKey(values[i - 1]) <= orderKey(values[i]);
  }
  if (sorted) return;
  // Once their keys are taken, the values' own storage is the second buffer
  // of the sort, so that the sort needs room for only one more copy.
  keyBuffer keys{reinterpret_cast<unsigned char*>(scratch.keys.Get(n))};
  keyBuffer tmp{reinterpret_cast<unsigned char*>(values.data())};
  uint64_t all = ~uint64_t{0}, any = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t k = orderKey(values[i]);
    keys.store(i, k);
    all &= k;
    any |= k;
  }
  const uint64_t varying = all ^ any;
  int bytes[8];
  int passes = 0;
  for (int b = 0; b < 8; ++b) {
    if (((varying >> (8 * b)) & 0xFF) != 0) bytes[passes++] = b;
  }
  std::array<std::array<size_t, 256>, 8> counts{};
  for (size_t i = 0; i < n; ++i) {
    const uint64_t k = keys.load(i);
    for (int p = 0; p < passes; ++p) ++counts[p][(k >> (8 * bytes[p])) & 0xFF];
  }
  for (int p = 0; p < passes; ++p) {
    std::array<size_t, 256> offset;
    size_t sum = 0;
    for (int d = 0; d < 256; ++d) {
      offset[d] = sum;
      sum += counts[p][d];
    }
    const int shift = 8 * bytes[p];
    for (size_t i = 0; i < n; ++i) {
      const uint64_t k = keys.load(i);
      tmp.store(offset[(k >> shift) & 0xFF]++, k);
    }
    std::swap(keys, tmp);
  }
  // Each value is read as a key before its place is written.
  for (size_t i = 0; i < n; ++i) values[i] = fromOrderKey(keys.load(i));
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

void sortFinite(base::BigVector<double>& values, SortScratch& scratch) {
  radixSortValues(values, scratch);
}

namespace {

// Columns with at most this many distinct numbers are summarised from their
// distinct values and counts, which needs no sort of the whole column.
constexpr size_t kMaxCounted = 4096;
constexpr int kCountedSlotBits = 13;  // twice kMaxCounted

// The ascending list of the values, held as distinct values with counts.
struct CountedList {
  std::vector<double> values;    // ascending (-0 before 0)
  std::vector<int64_t> through;  // number of list elements up to and including each value

  double at(size_t i) const {
    size_t j = static_cast<size_t>(
        std::upper_bound(through.begin(), through.end(), static_cast<int64_t>(i)) -
        through.begin());
    return values[j];
  }
};

// Sorts (value, count) pairs by the value's order and makes the list.
CountedList makeCounted(std::vector<std::pair<uint64_t, int64_t>>& pairs) {
  std::sort(pairs.begin(), pairs.end());
  CountedList list;
  int64_t sum = 0;
  for (const auto& [key, count] : pairs) {
    list.values.push_back(fromOrderKey(key));
    sum += count;
    list.through.push_back(sum);
  }
  return list;
}

// The distinct values of values with their counts, by order key; false as
// soon as there are more than kMaxCounted.
bool countDistinct(std::span<const double> values, std::vector<std::pair<uint64_t, int64_t>>& out) {
  // Room for twice the values there can be, so that a short column costs
  // little: a table of very many short columns pays this once per column.
  int bits = 4;
  while (bits < kCountedSlotBits && (size_t{1} << bits) < 2 * values.size()) ++bits;
  const size_t slots = size_t{1} << bits;
  std::vector<uint64_t> keys(slots, 0);  // an order key is never 0 for a finite number
  std::vector<int64_t> counts(slots, 0);
  size_t distinct = 0;
  for (double v : values) {
    const uint64_t k = orderKey(v);
    size_t i = static_cast<size_t>((k * 0x9E3779B97F4A7C15ULL) >> (64 - bits));
    while (keys[i] != 0 && keys[i] != k) i = (i + 1) & (slots - 1);
    if (keys[i] == 0) {
      if (++distinct > kMaxCounted) return false;
      keys[i] = k;
    }
    ++counts[i];
  }
  out.clear();
  for (size_t i = 0; i < slots; ++i) {
    if (keys[i] != 0) out.emplace_back(keys[i], counts[i]);
  }
  return true;
}

// quantileType7 over a list of n elements given by at(i).
template <class At>
double quantileAt(size_t n, const At& at, double p) {
  if (n == 0) return std::nan("");
  if (n == 1) return at(0);
  double h = p * static_cast<double>(n - 1);
  double fl = std::floor(h);
  size_t i = static_cast<size_t>(fl);
  if (i >= n - 1) return at(n - 1);
  double f = h - fl;
  return f * at(i + 1) + (1 - f) * at(i);
}

}  // namespace

Descriptives applyDescriptives(base::BigVector<double>& values, SortScratch& scratch) {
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
  if (std::isfinite(ss)) d.StdDev = finiteOrNone(std::sqrt(ss / static_cast<double>(n)));

  // Quantiles of finite numbers are finite except when an interpolation at
  // the very top of the range rounds up; such a value is left out rather
  // than written as a number JSON cannot hold.
  auto quartiles = [&](const auto& at) {
    const double q1 = quantileAt(n, at, 0.25);
    const double median = quantileAt(n, at, 0.5);
    const double q3 = quantileAt(n, at, 0.75);
    d.Q1 = finiteOrNone(q1);
    d.Median = finiteOrNone(median);
    d.Q3 = finiteOrNone(q3);
    if (d.Q1 && d.Q3) d.IQR = finiteOrNone(q3 - q1);
  };

  std::vector<std::pair<uint64_t, int64_t>> pairs;
  if (countDistinct(values, pairs)) {
    d.Distinct = static_cast<int64_t>(pairs.size());
    const CountedList list = makeCounted(pairs);
    quartiles([&](size_t i) { return list.at(i); });
    if (d.Median) {
      std::vector<std::pair<double, int64_t>> devs;
      devs.reserve(list.values.size());
      for (size_t j = 0; j < list.values.size(); ++j) {
        int64_t count = list.through[j] - (j == 0 ? 0 : list.through[j - 1]);
        devs.emplace_back(std::fabs(list.values[j] - *d.Median), count);
      }
      std::sort(devs.begin(), devs.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      std::vector<int64_t> through;
      int64_t sum = 0;
      for (const auto& dv : devs) through.push_back(sum += dv.second);
      auto devAt = [&](size_t i) {
        size_t j = static_cast<size_t>(
            std::upper_bound(through.begin(), through.end(), static_cast<int64_t>(i)) -
            through.begin());
        return devs[j].first;
      };
      d.MAD = finiteOrNone(quantileAt(n, devAt, 0.5));
    }
    return d;
  }

  sortFinite(values, scratch);
  d.Distinct = 1;
  for (size_t i = 1; i < n; ++i) {
    if (std::bit_cast<uint64_t>(values[i]) != std::bit_cast<uint64_t>(values[i - 1])) ++d.Distinct;
  }
  quartiles([&](size_t i) { return values[i]; });
  if (d.Median) {
    // The type-7 median of the deviations needs the elements at floor(h) and
    // floor(h) + 1 of their ascending list, h = 0.5 * (n - 1).
    double h = 0.5 * static_cast<double>(n - 1);
    double fl = std::floor(h);
    size_t k = static_cast<size_t>(fl);
    double atK = 0, atK1 = 0;
    deviationsAt(values, *d.Median, k, atK, atK1);
    double mad = k >= n - 1 ? atK : (h - fl) * atK1 + (1 - (h - fl)) * atK;
    d.MAD = finiteOrNone(mad);
  }
  return d;
}

}  // namespace orvinta::profile::internal
