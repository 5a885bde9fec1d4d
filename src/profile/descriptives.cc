#include "profile/internal/descriptives.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "base/parallel.h"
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
  keyBuffer at(size_t i) const noexcept { return keyBuffer{p + i * sizeof(uint64_t)}; }
};

// Digits of the radix sort: six of 11 bits (the last of 9) cover a key.
constexpr int kDigitBits = 11;
constexpr int kDigits = 6;
constexpr size_t kDigitValues = size_t{1} << kDigitBits;
// Keys are sorted on their high digits first, from this one up: among the
// numbers of a column few agree in all those bits unless they are equal, so
// that the low digits are left to short runs of keys.
constexpr int kHighDigit = 3;
constexpr int kHighShift = kHighDigit * kDigitBits;
// Runs of keys agreeing in the high digits up to this long are sorted by
// insertion.
constexpr size_t kShortRun = 32;

// A least-significant-digit radix sort of n keys, with room for n more, on
// the digits from First to Last - 1 that the keys do not all share; stable,
// so keys equal in those digits keep their order. The sorted keys end in
// either buffer, which is returned.
template <int First, int Last, class Count>
keyBuffer radixSortKeys(keyBuffer keys, keyBuffer tmp, size_t n) {
  constexpr uint64_t mask = kDigitValues - 1;
  using Counts = std::array<std::array<Count, kDigitValues>, Last - First>;
  auto counts = std::make_unique<Counts>();
  for (size_t i = 0; i < n; ++i) {
    const uint64_t k = keys.load(i);
    for (int d = First; d < Last; ++d) ++(*counts)[d - First][(k >> (d * kDigitBits)) & mask];
  }
  const uint64_t first = keys.load(0);
  for (int d = First; d < Last; ++d) {
    const int shift = d * kDigitBits;
    const std::array<Count, kDigitValues>& count = (*counts)[d - First];
    if (count[(first >> shift) & mask] == n) continue;
    std::array<Count, kDigitValues> offset;
    Count sum = 0;
    for (size_t v = 0; v < kDigitValues; ++v) {
      offset[v] = sum;
      sum += count[v];
    }
    for (size_t i = 0; i < n; ++i) {
      const uint64_t k = keys.load(i);
      tmp.store(offset[(k >> shift) & mask]++, k);
    }
    std::swap(keys, tmp);
  }
  return keys;
}

// Sorts n keys that agree in their high digits, with room for n more, in
// place.
template <class Count>
void sortRun(keyBuffer keys, keyBuffer tmp, size_t n) {
  if (n <= kShortRun) {
    for (size_t i = 1; i < n; ++i) {
      const uint64_t k = keys.load(i);
      size_t j = i;
      for (; j > 0 && keys.load(j - 1) > k; --j) keys.store(j, keys.load(j - 1));
      keys.store(j, k);
    }
    return;
  }
  const keyBuffer sorted = radixSortKeys<0, kHighDigit, Count>(keys, tmp, n);
  if (sorted.p != keys.p) std::memcpy(keys.p, sorted.p, n * sizeof(uint64_t));
}

// Sorts n keys with room for n more: on the high digits, then each run of
// keys that agree in them on the rest. Returns the buffer that holds them.
template <class Count>
keyBuffer sortKeys(keyBuffer keys, keyBuffer tmp, size_t n) {
  const keyBuffer sorted = radixSortKeys<kHighDigit, kDigits, Count>(keys, tmp, n);
  const keyBuffer spare = sorted.p == keys.p ? tmp : keys;
  for (size_t i = 0; i < n;) {
    const uint64_t high = sorted.load(i) >> kHighShift;
    size_t j = i + 1;
    while (j < n && sorted.load(j) >> kHighShift == high) ++j;
    if (j - i > 1) sortRun<Count>(sorted.at(i), spare.at(i), j - i);
    i = j;
  }
  return sorted;
}

// Sorts the order keys of values ascending and writes the values back in
// that order: a radix sort that skips the digits every key shares. Values
// already in order need no sort at all.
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
  for (size_t i = 0; i < n; ++i) keys.store(i, orderKey(values[i]));
  // Counts of 32 bits keep the tables of counts in the nearest cache.
  const keyBuffer sortedKeys = n <= std::numeric_limits<uint32_t>::max()
                                   ? sortKeys<uint32_t>(keys, tmp, n)
                                   : sortKeys<uint64_t>(keys, tmp, n);
  // Each value is read as a key before its place is written.
  for (size_t i = 0; i < n; ++i) values[i] = fromOrderKey(sortedKeys.load(i));
}

// The element at position k of the ascending list of |x - m| over sorted x;
// the element at k + 1 as well, when there is one. The deviations of the
// values below m rise from m downwards, those of the rest from m upwards
// (rounding keeps the order), so that the list is the merge of two sorted
// lists, whose element k a binary search finds.
void deviationsAt(std::span<const double> x, double m, size_t k, double& atK, double& atK1) {
  const size_t split = static_cast<size_t>(std::lower_bound(x.begin(), x.end(), m) - x.begin());
  const size_t na = split, nb = x.size() - split;
  auto a = [&](size_t j) { return std::fabs(x[split - 1 - j] - m); };  // below m, rising
  auto b = [&](size_t j) { return std::fabs(x[split + j] - m); };      // from m up, rising
  auto element = [&](size_t pos) {
    // The fewest of a, i, such that with pos + 1 - i of b the first pos + 1
    // of the merge are taken.
    size_t lo = pos + 1 > nb ? pos + 1 - nb : 0;
    size_t hi = std::min(pos + 1, na);
    while (lo < hi) {
      const size_t i = lo + (hi - lo) / 2;
      const size_t j = pos + 1 - i;
      if (j > 0 && b(j - 1) > a(i)) {
        lo = i + 1;
      } else {
        hi = i;
      }
    }
    const size_t j = pos + 1 - lo;
    if (lo == 0) return b(j - 1);
    if (j == 0) return a(lo - 1);
    return std::max(a(lo - 1), b(j - 1));
  };
  if (k < x.size()) atK = element(k);
  if (k + 1 < x.size()) atK1 = element(k + 1);
}

std::optional<double> finiteOrNone(double v) {
  if (std::isfinite(v)) return v;
  return std::nullopt;
}

// A large sort on the threads of the turn: the keys are dealt into
// buckets, each bucket ending where its keys lie in the sorted order, and
// the buckets are sorted side by side. A key's bucket is looked up by its
// kPrefixBits high bits below those that a sample of the keys shares, in a
// table cut by the sample's quantiles: the numbers of a column crowd into
// a few binades, which even buckets of their high bits would leave in one.
constexpr size_t kBuckets = 64;
constexpr size_t kSamples = 64 * kBuckets;
constexpr int kPrefixBits = 16;
constexpr size_t kPrefixes = size_t{1} << kPrefixBits;
// Chunks of the passes that take the keys and deal them out.
constexpr size_t kSortChunks = 32;
// Buckets up to this many keys are sorted by comparison.
constexpr size_t kSmallBucket = 256;

void sortBucket(keyBuffer keys, keyBuffer room, size_t n) {
  if (n <= kSmallBucket) {
    uint64_t k[kSmallBucket];
    for (size_t i = 0; i < n; ++i) k[i] = keys.load(i);
    std::sort(k, k + n);
    for (size_t i = 0; i < n; ++i) keys.store(i, k[i]);
    return;
  }
  const keyBuffer sorted = n <= std::numeric_limits<uint32_t>::max()
                               ? sortKeys<uint32_t>(keys, room, n)
                               : sortKeys<uint64_t>(keys, room, n);
  if (sorted.p != keys.p) std::memcpy(keys.p, sorted.p, n * sizeof(uint64_t));
}

void sharedSortValues(std::span<double> values, SortScratch& scratch) {
  const size_t n = values.size();
  keyBuffer keys{reinterpret_cast<unsigned char*>(scratch.turn->keys.Get(n))};
  // The values' own storage takes the keys in bucket order.
  keyBuffer byBucket{reinterpret_cast<unsigned char*>(values.data())};
  const size_t chunkSize = (n + kSortChunks - 1) / kSortChunks;
  auto chunkRange = [&](size_t k) {
    return std::pair{std::min(n, k * chunkSize), std::min(n, (k + 1) * chunkSize)};
  };
  std::vector<uint64_t> sample(kSamples);
  for (size_t i = 0; i < kSamples; ++i) sample[i] = orderKey(values[i * n / kSamples]);
  std::sort(sample.begin(), sample.end());
  // Keys beyond the sample's range take its first or last prefix, which
  // keeps the buckets in order.
  const int top = 64 - std::countl_zero(sample.front() ^ sample.back());
  const int shift = top > kPrefixBits ? top - kPrefixBits : 0;
  const uint64_t base = sample.front() >> shift;
  auto prefixOf = [&](uint64_t k) {
    return static_cast<size_t>(
        std::min(std::max(k >> shift, base) - base, uint64_t{kPrefixes - 1}));
  };
  std::vector<uint8_t> bucketOfPrefix(kPrefixes);
  for (size_t p = 0, j = 0; p < kPrefixes; ++p) {
    while (j < kSamples && prefixOf(sample[j]) < p) ++j;
    bucketOfPrefix[p] = static_cast<uint8_t>(std::min(kBuckets - 1, j * kBuckets / kSamples));
  }
  auto bucketOf = [&](uint64_t k) { return size_t{bucketOfPrefix[prefixOf(k)]}; };
  // Counted per chunk, then placed chunk after chunk within each bucket.
  std::vector<size_t> at(kSortChunks * kBuckets, 0);
  scratch.turn->Share(kSortChunks, [&](size_t k) {
    size_t* count = &at[k * kBuckets];
    const auto [begin, end] = chunkRange(k);
    for (size_t i = begin; i < end; ++i) {
      const uint64_t key = orderKey(values[i]);
      keys.store(i, key);
      ++count[bucketOf(key)];
    }
  });
  std::array<size_t, kBuckets + 1> start;
  size_t placed = 0;
  for (size_t b = 0; b < kBuckets; ++b) {
    start[b] = placed;
    for (size_t k = 0; k < kSortChunks; ++k) {
      const size_t m = at[k * kBuckets + b];
      at[k * kBuckets + b] = placed;
      placed += m;
    }
  }
  start[kBuckets] = placed;
  scratch.turn->Share(kSortChunks, [&](size_t k) {
    size_t* next = &at[k * kBuckets];
    const auto [begin, end] = chunkRange(k);
    for (size_t i = begin; i < end; ++i) {
      const uint64_t key = keys.load(i);
      byBucket.store(next[bucketOf(key)]++, key);
    }
  });
  scratch.turn->Share(kBuckets, [&](size_t b) {
    const size_t off = start[b], m = start[b + 1] - off;
    if (m > 1) sortBucket(byBucket.at(off), keys.at(off), m);
    // Each value is read as a key before its place is written.
    for (size_t i = off; i < off + m; ++i) values[i] = fromOrderKey(byBucket.load(i));
  });
}

}  // namespace

void SortTurn::Take() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!held_) {
      held_ = true;
      return;
    }
    if (workLeft()) {
      helpLocked(lock);
      continue;
    }
    changed_.wait(lock);
  }
}

void SortTurn::Help() {
  if (!posted_.load(std::memory_order_relaxed)) return;
  std::unique_lock lock(mu_);
  if (workLeft()) helpLocked(lock);
}

bool SortTurn::workLeft() const {
  return work_ != nullptr && work_->next.load(std::memory_order_relaxed) < work_->n;
}

void SortTurn::helpLocked(std::unique_lock<std::mutex>& lock) {
  Work* w = work_;
  ++w->helpers;
  lock.unlock();
  w->Run();
  lock.lock();
  if (--w->helpers == 0) changed_.notify_all();
}

void SortTurn::Give() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  changed_.notify_all();
}

void SortTurn::Share(size_t n, const std::function<void(size_t)>& fn) {
  Work w;
  w.n = n;
  w.fn = &fn;
  {
    std::lock_guard lock(mu_);
    work_ = &w;
    posted_.store(true, std::memory_order_relaxed);
  }
  changed_.notify_all();
  base::ParallelFor(base::ThreadCount(), [&](size_t) { w.Run(); });
  std::unique_lock lock(mu_);
  work_ = nullptr;
  posted_.store(false, std::memory_order_relaxed);
  changed_.wait(lock, [&] { return w.helpers == 0; });
  lock.unlock();
  if (w.error) std::rethrow_exception(w.error);
}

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

Descriptives applyDescriptives(std::span<const double> values, base::BigVector<double>& work,
                               SortScratch& scratch) {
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

  // Numbers already in order (a running count, a time) need no copy.
  bool inOrder = true;
  for (size_t i = 1; i < n && inOrder; ++i)
    inOrder = orderKey(values[i - 1]) <= orderKey(values[i]);
  // A large sort takes two copies of the numbers: on every core at once they
  // would weigh more than the table's largest columns together.
  struct giveBack {
    bool held = false;
    base::BigVector<double>& work;
    SortScratch& scratch;
    ~giveBack() {
      if (!held) return;
      base::BigVector<double>().swap(work);
      scratch.keys.Release();
      scratch.turn->Give();
    }
  } release{false, work, scratch};
  if (!inOrder) {
    if (scratch.turn != nullptr && n >= kTurnValues) {
      scratch.turn->Take();
      release.held = true;
    }
    if (values.data() != work.data()) work.assign(values.begin(), values.end());
    if (release.held) {
      sharedSortValues(work, scratch);
    } else {
      sortFinite(work, scratch);
    }
    values = work;
  }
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
