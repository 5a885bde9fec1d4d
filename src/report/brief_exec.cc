// The brief computations: threshold_step, ratio_of_sums and rank_table.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/big_alloc.h"
#include "base/hash.h"
#include "base/number.h"
#include "base/parallel.h"
#include "base/text.h"
#include "report/internal/brief.h"
#include "results/internal/radix.h"
#include "transform/kernels.h"

namespace orvinta::report {

// ---- BriefRun ----

BriefRun::BriefRun(const BriefRun& other)
    : Brief(other.Brief), Dataset(other.Dataset), results_(other.results_) {
  reindex();
}

BriefRun& BriefRun::operator=(const BriefRun& other) {
  if (this != &other) {
    Brief = other.Brief;
    Dataset = other.Dataset;
    results_ = other.results_;
    reindex();
  }
  return *this;
}

void BriefRun::reindex() {
  byID_.clear();
  for (const BriefResult& r : results_) byID_.insert_or_assign(r.ID, &r);
}

const BriefResult* BriefRun::ResultByID(std::string_view id) const {
  auto it = byID_.find(id);
  return it == byID_.end() ? nullptr : it->second;
}

std::optional<jsonx::Value> BriefRun::Resolve(std::string_view id, std::string_view path) const {
  const BriefResult* r = ResultByID(id);
  if (r == nullptr) return std::nullopt;
  return ResolveBriefValue(r->Value, path);
}

// ---- Small pieces ----

std::optional<double> finiteCell(parser::RowView row, int64_t col) {
  if (col < 0 || static_cast<uint64_t>(col) >= row.size()) return std::nullopt;
  const parser::Cell c = row[static_cast<size_t>(col)];
  if (!c.IsNumber() || !std::isfinite(c.Number())) return std::nullopt;
  return c.Number();
}

std::string formatBriefNumber(double v) { return base::FormatFloatG(v); }

namespace {

// "[a b]": a list of texts as %v writes it.
std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

void observationObject(jsonx::ValueBuilder& b, const plan::BriefComputation& c,
                       const BriefObservation& o) {
  b.BeginObject();
  b.Key(c.Columns[0]);
  b.Number(o.X);
  b.Key(c.Columns[1]);
  b.Number(o.Y);
  b.EndObject();
}

// ---- Rows gathered by a key, bucket by bucket ----

// Both large computations group or order rows by a 64-bit key. Each chunk of
// rows sorts its rows' records by bucket, a bucket being a range of keys,
// all buckets ascending; then every bucket is worked through on its own: it
// fits a core's cache, and buckets run in parallel. Every cut (chunks,
// buckets) depends on the table alone, never on the thread count, and every
// order the results take is total, so that any number of threads gives the
// same result.

using results::internal::orderKey;
using results::internal::radixSort;

// Rows per chunk of a scan over the table.
constexpr size_t kChunkRows = size_t{1} << 14;
// Records per bucket aimed at, and the most buckets (bucket ids are bytes,
// kNoRecord marking a row without a record).
constexpr size_t kBucketRecords = size_t{1} << 12;
constexpr size_t kMaxBuckets = 255;
constexpr uint8_t kNoRecord = 0xFF;
// Rows whose keys choose the bucket bounds.
constexpr size_t kSampleRows = size_t{1} << 12;
// Buckets handed to one task, which reuses its working room for them.
constexpr size_t kBucketsPerTask = 4;

// Sorts data stably by key(element), ascending; tmp is room for as many
// values. Meant for the records of one bucket, whose keys fill a narrow
// range about evenly: a counting pass over the top bits of that range
// leaves groups of a few records, each sorted the same way, down to
// insertion sorts. Each level narrows the range by at least four bits, so
// that the recursion is at most 16 levels deep.
template <class T, class Key>
void sortByKey(std::span<T> data, T* tmp, const Key& key) {
  static_assert(std::is_trivially_copyable_v<T>);
  constexpr size_t kInsertion = 24;
  constexpr int kGroupBits = 11;
  const size_t n = data.size();
  if (n < kInsertion) {
    for (size_t i = 1; i < n; ++i) {
      const T e = data[i];
      const uint64_t k = key(e);
      size_t j = i;
      for (; j > 0 && key(data[j - 1]) > k; --j) data[j] = data[j - 1];
      data[j] = e;
    }
    return;
  }
  if (n > UINT32_MAX) {
    std::stable_sort(data.begin(), data.end(),
                     [&key](const T& x, const T& y) { return key(x) < key(y); });
    return;
  }
  uint64_t lo = key(data[0]), hi = lo;
  for (const T& e : data) {
    const uint64_t k = key(e);
    lo = std::min(lo, k);
    hi = std::max(hi, k);
  }
  if (lo == hi) return;
  const int width = std::bit_width(hi - lo);
  const int bits = std::min({width, kGroupBits, static_cast<int>(std::bit_width(n)) - 1});
  const int shift = width - bits;
  const size_t groups = size_t{1} << bits;
  // at[g + 1] counts group g, then at[g] is where it starts, then where it
  // ends once its records are placed.
  std::array<uint32_t, (size_t{1} << kGroupBits) + 1> at{};
  for (const T& e : data) ++at[((key(e) - lo) >> shift) + 1];
  for (size_t g = 0; g < groups; ++g) at[g + 1] += at[g];
  for (const T& e : data) tmp[at[(key(e) - lo) >> shift]++] = e;
  for (size_t g = 0, begin = 0; g < groups; begin = at[g++]) {
    if (at[g] - begin > 1) {
      sortByKey(std::span<T>(tmp + begin, at[g] - begin), data.data() + begin, key);
    }
  }
  std::copy(tmp, tmp + n, data.begin());
}

// The bucket of a key among bounds cut from sampled keys: the number of
// bounds at or below it. A table over the sampled key range names, for each
// of its cells, the few bounds that fall inside the cell, so that most keys
// find their bucket at once and the rest search only those bounds.
class bucketBounds {
 public:
  // sample: ascending keys; buckets: 1 to kMaxBuckets.
  bucketBounds(const std::vector<uint64_t>& sample, size_t buckets) {
    if (sample.empty() || buckets < 2) return;
    for (size_t b = 1; b < buckets; ++b) bounds_.push_back(sample[b * sample.size() / buckets]);
    low_ = sample.front();
    const int width = std::bit_width(sample.back() - low_);
    shift_ = width > kCellBits ? width - kCellBits : 0;
    cells_.resize(kCells);
    for (size_t i = 0; i < kCells; ++i) {
      const unsigned __int128 first =
          i == 0 ? 0 : low_ + (static_cast<unsigned __int128>(i) << shift_);
      const unsigned __int128 last =
          i + 1 == kCells ? UINT64_MAX
                          : low_ + (static_cast<unsigned __int128>(i + 1) << shift_) - 1;
      cells_[i].lo = first > UINT64_MAX ? count() : countBelow(static_cast<uint64_t>(first));
      cells_[i].hi = last >= UINT64_MAX ? count() : countBelow(static_cast<uint64_t>(last) + 1);
    }
  }

  size_t Buckets() const noexcept { return bounds_.size() + 1; }

  size_t Of(uint64_t key) const noexcept {
    if (bounds_.empty()) return 0;
    const uint64_t cell = key < low_ ? 0 : std::min<uint64_t>((key - low_) >> shift_, kCells - 1);
    const cellBounds c = cells_[cell];
    if (c.hi - c.lo <= 1) return c.lo + (c.lo < c.hi && bounds_[c.lo] <= key);
    return static_cast<size_t>(
        std::upper_bound(bounds_.begin() + c.lo, bounds_.begin() + c.hi, key) - bounds_.begin());
  }

 private:
  static constexpr int kCellBits = 12;
  static constexpr size_t kCells = size_t{1} << kCellBits;
  uint8_t count() const noexcept { return static_cast<uint8_t>(bounds_.size()); }
  // The bounds below key.
  uint8_t countBelow(uint64_t key) const noexcept {
    return static_cast<uint8_t>(std::lower_bound(bounds_.begin(), bounds_.end(), key) -
                                bounds_.begin());
  }
  // The bounds inside a cell are those from lo up to hi.
  struct cellBounds {
    uint8_t lo = 0, hi = 0;
  };

  std::vector<uint64_t> bounds_;
  uint64_t low_ = 0;
  int shift_ = 0;
  std::vector<cellBounds> cells_;
};

// The records of the rows that have one, by bucket: every key of a bucket is
// below every key of the next one, and equal keys share a bucket. A chunk of
// rows keeps its records in its own stretch of one buffer, by bucket and
// within a bucket in row order, so that a bucket is its pieces in chunk
// order.
template <class Rec>
class bucketedRecords {
 public:
  // Gathers the record of every row k for which read(k, rec) is true; read
  // must be cheap, must not throw, and is called up to three times a row.
  template <class Read>
  void Gather(size_t rows, const Read& read);

  size_t Size() const noexcept { return start_.back(); }
  size_t Buckets() const noexcept { return start_.size() - 1; }
  // The position of bucket b's first record in the order of all buckets.
  size_t Start(size_t b) const noexcept { return start_[b]; }
  size_t BucketSize(size_t b) const noexcept { return start_[b + 1] - start_[b]; }

  // Calls fn(piece) for the pieces of bucket b, in row order.
  template <class Fn>
  void ForEachPiece(size_t b, const Fn& fn) const {
    const size_t stride = Buckets() + 1;
    for (size_t c = 0; c < chunks_; ++c) {
      const uint32_t* at = &at_[c * stride];
      if (at[b] != at[b + 1])
        fn(std::span<const Rec>(recs_ + c * kChunkRows + at[b], at[b + 1] - at[b]));
    }
  }
  // Copies the records of bucket b, in row order, to out.
  void CopyBucket(size_t b, Rec* out) const {
    ForEachPiece(b, [&out](std::span<const Rec> piece) {
      out = std::copy(piece.begin(), piece.end(), out);
    });
  }

 private:
  base::BigBuffer<Rec> buf_;
  Rec* recs_ = nullptr;
  size_t chunks_ = 0;
  std::vector<uint32_t> at_;  // per chunk and bucket: where its piece starts in the chunk
  std::vector<size_t> start_{0};
};

template <class Rec>
template <class Read>
void bucketedRecords<Rec>::Gather(size_t rows, const Read& read) {
  // Bounds from the keys of evenly spaced rows.
  std::vector<uint64_t> sample;
  const size_t wanted = std::clamp<size_t>(rows / kBucketRecords, 1, kMaxBuckets);
  if (wanted > 1) {
    sample.reserve(kSampleRows);
    for (size_t i = 0; i < kSampleRows; ++i) {
      Rec r;
      if (read(static_cast<size_t>(static_cast<unsigned __int128>(i) * rows / kSampleRows), r)) {
        sample.push_back(r.key);
      }
    }
    std::sort(sample.begin(), sample.end());
  }
  const bucketBounds bounds(sample, wanted);
  const size_t buckets = bounds.Buckets();
  const size_t stride = buckets + 1;

  chunks_ = base::ChunkCount(rows, kChunkRows);
  at_.assign(chunks_ * stride, 0);
  recs_ = buf_.Get(std::max<size_t>(rows, 1));
  base::ParallelChunks(rows, kChunkRows, [&](size_t c, size_t begin, size_t end) {
    // A counting sort of the chunk's records by bucket; the second reading
    // of the rows finds them in the cache.
    std::array<uint8_t, kChunkRows> ids;
    uint32_t* at = &at_[c * stride];
    for (size_t k = begin; k < end; ++k) {
      Rec r;
      if (!read(k, r)) {
        ids[k - begin] = kNoRecord;
        continue;
      }
      const size_t b = bounds.Of(r.key);
      ids[k - begin] = static_cast<uint8_t>(b);
      ++at[b + 1];
    }
    for (size_t b = 0; b < buckets; ++b) at[b + 1] += at[b];
    std::array<uint32_t, kMaxBuckets> next;
    std::copy(at, at + buckets, next.begin());
    Rec* out = recs_ + begin;
    for (size_t k = begin; k < end; ++k) {
      const uint8_t b = ids[k - begin];
      if (b == kNoRecord) continue;
      Rec r;
      read(k, r);
      out[next[b]++] = r;
    }
  });
  start_.assign(stride, 0);
  for (size_t b = 0; b < buckets; ++b) {
    size_t n = 0;
    for (size_t c = 0; c < chunks_; ++c) n += at_[c * stride + b + 1] - at_[c * stride + b];
    start_[b + 1] = start_[b] + n;
  }
}

// Calls fn(b, work) for every bucket b on the worker pool, a few buckets per
// task, each task with its own working room.
template <class Work>
void forEachBucket(size_t buckets, const std::function<void(size_t, Work&)>& fn) {
  base::ParallelFor(base::ChunkCount(buckets, kBucketsPerTask), [&](size_t task) {
    Work work;
    const size_t end = std::min(buckets, (task + 1) * kBucketsPerTask);
    for (size_t b = task * kBucketsPerTask; b < end; ++b) fn(b, work);
  });
}

// The double whose orderKey is key (0 for the key that 0 and -0 share).
double doubleOfKey(uint64_t key) noexcept {
  return std::bit_cast<double>((key >> 63) != 0 ? key & ~(uint64_t{1} << 63) : ~key);
}

}  // namespace

// ---- threshold_step ----

namespace {

// One measurement: the load's key (the bits of x, -0 read as 0), the value,
// the row.
struct loadRecord {
  uint64_t key;
  double y;
  int64_t row;
};

// One load of a bucket as its measurements stream by.
struct loadSlot {
  uint64_t key = 0;  // 0 for an empty slot: no finite load has that key
  double maxY = 0;
  // The first row with maxY, plus one, and in the top bit whether some
  // value differs: a value that differs from the first one differs from
  // the maximum at its arrival, or the maximum moved before.
  uint64_t rowBits = 0;
  uint32_t count = 0;
  uint32_t ambiguity = 0;  // where the load's measurements go when it is ambiguous

  static constexpr uint64_t kDistinct = uint64_t{1} << 63;
  int64_t row() const noexcept { return static_cast<int64_t>((rowBits & ~kDistinct) - 1); }
  bool distinct() const noexcept { return (rowBits & kDistinct) != 0; }
};

struct measurement {
  double y;
  int64_t row;
};

// The working room of one task, kept from bucket to bucket.
struct loadWork {
  std::vector<loadSlot> slots;
  std::vector<uint32_t> loads;   // the slots in use, in the order loads first appear
  std::vector<uint32_t> slotOf;  // per record of the bucket, its load's slot
  std::vector<measurement> members;
  base::BigBuffer<measurement> scratch;
};

// What one bucket of loads found.
struct loadBucket {
  int64_t nWithin = 0;
  std::optional<BriefObservation> first;        // the bucket's smallest load
  std::optional<BriefObservation> within;       // its largest load within the threshold
  std::optional<BriefObservation> afterWithin;  // the next larger load in the bucket
  std::vector<BriefAmbiguity> ambiguous;        // ascending by load
};

BriefObservation representative(const loadSlot& s) noexcept {
  return BriefObservation{s.row(), doubleOfKey(s.key), s.maxY};
}

// Groups the measurements of one bucket by load.
void readLoads(const bucketedRecords<loadRecord>& recs, size_t b, double threshold, loadWork& work,
               loadBucket& out) {
  const size_t n = recs.BucketSize(b);
  if (n == 0) return;
  // Slots for every record at half load at most; of a table kept from the
  // last bucket only the slots it used are emptied.
  for (uint32_t h : work.loads) work.slots[h] = loadSlot{};
  work.loads.clear();
  const size_t slots = std::bit_ceil(std::max<size_t>(2 * n, 16));
  if (work.slots.size() < slots) work.slots.assign(slots, loadSlot{});
  const size_t mask = slots - 1;
  work.slotOf.resize(n);
  size_t i = 0;
  recs.ForEachPiece(b, [&](std::span<const loadRecord> piece) {
    for (const loadRecord& r : piece) {
      size_t h = base::Mix64(r.key) & mask;
      while (work.slots[h].key != 0 && work.slots[h].key != r.key) h = (h + 1) & mask;
      loadSlot& s = work.slots[h];
      if (s.key == 0) {
        s = loadSlot{r.key, r.y, static_cast<uint64_t>(r.row) + 1, 1, 0};
        work.loads.push_back(static_cast<uint32_t>(h));
      } else {
        ++s.count;
        if (r.y != s.maxY) s.rowBits |= loadSlot::kDistinct;
        if (r.y > s.maxY) {
          s.maxY = r.y;
          s.rowBits = (static_cast<uint64_t>(r.row) + 1) | loadSlot::kDistinct;
        }
      }
      work.slotOf[i++] = static_cast<uint32_t>(h);
    }
  });

  // Within is the bucket's largest load within the threshold; the loads'
  // order is the order of their keys.
  const loadSlot* first = nullptr;
  const loadSlot* within = nullptr;
  std::vector<uint32_t> ambiguous;
  for (uint32_t h : work.loads) {
    const loadSlot& s = work.slots[h];
    if (first == nullptr || s.key < first->key) first = &s;
    if (s.maxY <= threshold) {
      ++out.nWithin;
      if (within == nullptr || s.key > within->key) within = &s;
    }
    if (s.distinct()) ambiguous.push_back(h);
  }
  out.first = representative(*first);
  if (within != nullptr) {
    out.within = representative(*within);
    const loadSlot* after = nullptr;
    for (uint32_t h : work.loads) {
      const loadSlot& s = work.slots[h];
      if (s.key > within->key && (after == nullptr || s.key < after->key)) after = &s;
    }
    if (after != nullptr) out.afterWithin = representative(*after);
  }
  if (ambiguous.empty()) return;

  // The measurements of the ambiguous loads, load by load, each in row
  // order, then sorted by value (the sorts are stable: ties keep row order).
  std::sort(ambiguous.begin(), ambiguous.end(),
            [&work](uint32_t x, uint32_t y) { return work.slots[x].key < work.slots[y].key; });
  std::vector<size_t> begin(ambiguous.size() + 1, 0);
  for (size_t a = 0; a < ambiguous.size(); ++a) {
    loadSlot& s = work.slots[ambiguous[a]];
    s.ambiguity = static_cast<uint32_t>(a);
    begin[a + 1] = begin[a] + s.count;
  }
  work.members.resize(begin.back());
  std::vector<size_t> next(begin.begin(), begin.end() - 1);
  i = 0;
  recs.ForEachPiece(b, [&](std::span<const loadRecord> piece) {
    for (const loadRecord& r : piece) {
      const loadSlot& s = work.slots[work.slotOf[i++]];
      if (s.distinct()) work.members[next[s.ambiguity]++] = measurement{r.y, r.row};
    }
  });
  out.ambiguous.resize(ambiguous.size());
  for (size_t a = 0; a < ambiguous.size(); ++a) {
    const std::span<measurement> m(work.members.data() + begin[a], begin[a + 1] - begin[a]);
    // Values spread over many binades, which a radix sort over all bytes
    // takes in its stride.
    radixSort(m, work.scratch, [](const measurement& x) { return orderKey(x.y); });
    BriefAmbiguity& amb = out.ambiguous[a];
    amb.X = doubleOfKey(work.slots[ambiguous[a]].key);
    amb.Ys.reserve(m.size());
    amb.Rows.reserve(m.size());
    for (const measurement& x : m) {
      amb.Ys.push_back(x.y);
      amb.Rows.push_back(x.row);
    }
  }
}

}  // namespace

jsonx::Value thresholdTree(const plan::BriefComputation& c, const BriefThresholdStep& step) {
  jsonx::ValueBuilder b;
  b.BeginObject();
  b.Key("n_within");
  b.Number(static_cast<double>(step.NWithin));
  b.Key("threshold");
  b.BeginObject();
  b.Key("value");
  b.Number(step.Threshold);
  b.EndObject();
  if (step.Within) {
    b.Key("within");
    observationObject(b, c, *step.Within);
    b.Key("within_row");
    b.Number(static_cast<double>(step.Within->RowIndex));
  }
  if (step.Next) {
    b.Key("next");
    observationObject(b, c, *step.Next);
    b.Key("next_row");
    b.Number(static_cast<double>(step.Next->RowIndex));
  }
  b.EndObject();
  return std::move(b).Finish();
}

base::Expected<void> execThresholdStep(const parser::Table& t, const plan::BriefComputation& c,
                                       BriefResult& out) {
  if (c.Columns.size() < 2 || !c.Threshold) {
    return base::Unexpected("threshold_step needs two columns and a threshold");
  }
  if (c.Columns[0] == c.Columns[1]) {
    return base::Unexpected("threshold_step needs two distinct columns, got " +
                            base::Quote(c.Columns[0]) + " twice");
  }
  const double threshold = c.Threshold->Value;
  if (!std::isfinite(threshold)) return base::Unexpected("threshold value must be finite");
  const int xCol = t.ColumnIndex(c.Columns[0]);
  const int yCol = t.ColumnIndex(c.Columns[1]);
  if (xCol < 0 || yCol < 0) {
    return base::Unexpected("columns " + listText(c.Columns) +
                            " not found — bind the brief first (#189)");
  }

  BriefThresholdStep step;
  step.Threshold = threshold;
  const finiteColumn xs(t, xCol), ys(t, yCol);
  const size_t rows = t.RowCount();
  bucketedRecords<loadRecord> loads;
  loads.Gather(rows, [&](size_t k, loadRecord& r) {
    double x, y;
    if (!xs.At(k, x) || !ys.At(k, y)) return false;
    r = loadRecord{orderKey(x), y, static_cast<int64_t>(k)};
    return true;
  });
  step.NValid = static_cast<int64_t>(loads.Size());
  step.NExcluded = static_cast<int64_t>(rows) - step.NValid;

  if (step.NValid == 0) {
    out.Insufficient = kInsufficientNoPairsXY;
    out.Value = thresholdTree(c, step);
    out.ThresholdStep = std::move(step);
    return {};
  }

  std::vector<loadBucket> found(loads.Buckets());
  forEachBucket<loadWork>(loads.Buckets(), [&](size_t b, loadWork& work) {
    readLoads(loads, b, threshold, work, found[b]);
  });
  // Within is the largest load within the threshold, Next the load after
  // it, which may open a later bucket.
  bool nextPending = false;
  size_t ambiguous = 0;
  for (const loadBucket& f : found) {
    step.NWithin += f.nWithin;
    ambiguous += f.ambiguous.size();
    if (f.within) {
      step.Within = f.within;
      step.Next = f.afterWithin;
      nextPending = !f.afterWithin;
    } else if (nextPending && f.first) {
      step.Next = f.first;
      nextPending = false;
    }
  }
  step.Ambiguous.reserve(ambiguous);
  for (loadBucket& f : found) {
    for (BriefAmbiguity& a : f.ambiguous) step.Ambiguous.push_back(std::move(a));
  }

  if (!step.Within) {
    out.Insufficient = "ни одна измеренная нагрузка не укладывается в порог " +
                       formatBriefNumber(threshold) + " — подходящей точки нет";
  }
  out.Value = thresholdTree(c, step);
  out.ThresholdStep = std::move(step);
  return {};
}

// ---- ratio_of_sums ----

void execRatioOfSums(const parser::Table& t, const plan::BriefComputation& c, BriefResult& out) {
  const transform::RatioOfSumsDetail d = transform::RatioOfSumsDetailed(
      t, c.Columns.size() > 0 ? c.Columns[0] : "", c.Columns.size() > 1 ? c.Columns[1] : "");
  jsonx::ValueBuilder b;
  b.BeginObject();
  b.Key("n_valid");
  b.Number(static_cast<double>(d.Pairs));
  if (d.Ok) {
    b.Key("ratio");
    b.Number(d.Ratio);
    if (std::isfinite(d.NumSum)) {
      b.Key("numerator");
      b.Number(d.NumSum);
    }
    if (std::isfinite(d.DenSum)) {
      b.Key("denominator");
      b.Number(d.DenSum);
    }
  } else if (d.Pairs > 0) {
    out.Insufficient = kInsufficientRatioUndefined;
  } else {
    out.Insufficient = kInsufficientRatioNoPairs;
  }
  b.EndObject();
  out.Value = std::move(b).Finish();
}

// ---- rank_table ----

namespace {

struct rankCandidate {
  double value;
  int64_t row;
  std::string_view label;  // a view into the table's text storage
};

// A qualifying row: its value's key in rank order, and what its ranked row
// holds, so that the ranked rows are written without going back to the table.
struct rankRecord {
  uint64_t key;
  int64_t row;
  double value;
  std::string_view label;  // a view into the table's text storage
};

// Records ahead of the one being written whose labels are asked for.
constexpr size_t kPrefetchLabels = 8;

// The working room of one task, kept from bucket to bucket.
struct rankWork {
  base::BigBuffer<rankRecord> sorted, scratch;
};

}  // namespace

namespace {

// A row's label for the ranking: a text that is not empty.
bool rankLabel(const parser::ColumnData& labels, size_t k, std::string_view& out) {
  const parser::Cell l = labels.At(k);
  if (!l.IsText() || l.Text().empty()) return false;
  out = l.Text();
  return true;
}

// A short cut: the rows kept in a bounded heap whose top is the last row
// kept. Returns the bytes of the kept labels.
size_t rankByHeap(const parser::ColumnData& labels, const finiteColumn& values, size_t rows,
                  bool asc, const plan::BriefComputation& c, BriefRankTable& rank) {
  auto label = [&labels](size_t k, std::string_view& out) { return rankLabel(labels, k, out); };
  size_t labelBytes = 0;
  auto before = [asc](const rankCandidate& a, const rankCandidate& b) {
    if (a.value != b.value) return asc ? a.value < b.value : a.value > b.value;
    if (a.label != b.label) return a.label < b.label;
    return a.row < b.row;
  };
  const size_t keepAtMost = static_cast<size_t>(c.Limit);
  std::vector<rankCandidate> kept;
  kept.reserve(keepAtMost);
  for (size_t k = 0; k < rows; ++k) {
    double v;
    std::string_view l;
    if (!values.At(k, v) || !label(k, l)) continue;
    ++rank.NTotal;
    const rankCandidate cand{v, static_cast<int64_t>(k), l};
    if (kept.size() < keepAtMost) {
      kept.push_back(cand);
      std::push_heap(kept.begin(), kept.end(), before);
    } else if (before(cand, kept.front())) {
      std::pop_heap(kept.begin(), kept.end(), before);
      kept.back() = cand;
      std::push_heap(kept.begin(), kept.end(), before);
    }
  }
  std::sort_heap(kept.begin(), kept.end(), before);
  rank.Rows.reserve(kept.size());
  for (const rankCandidate& k : kept) {
    labelBytes += k.label.size();
    rank.Rows.push_back(BriefRankRow{k.row, std::string(k.label), k.value});
  }
  return labelBytes;
}

// Every qualifying row, or a long cut: the rows gathered into buckets of
// their rank order, each sorted on its own. Returns the bytes of the kept
// labels.
size_t rankByBuckets(const parser::ColumnData& labels, const finiteColumn& values, size_t rows,
                     bool asc, const plan::BriefComputation& c, BriefRankTable& rank) {
  auto label = [&labels](size_t k, std::string_view& out) { return rankLabel(labels, k, out); };
  size_t labelBytes = 0;
  bucketedRecords<rankRecord> ranked;
  ranked.Gather(rows, [&](size_t k, rankRecord& r) {
    double v;
    std::string_view l;
    if (!values.At(k, v) || !label(k, l)) return false;
    r = rankRecord{asc ? orderKey(v) : ~orderKey(v), static_cast<int64_t>(k), v, l};
    return true;
  });
  rank.NTotal = static_cast<int64_t>(ranked.Size());
  const size_t keep =
      c.Limit > 0 ? std::min(ranked.Size(), static_cast<size_t>(c.Limit)) : ranked.Size();
  rank.Rows.reserve(keep);
  base::AdviseHugePages(rank.Rows.data(), keep * sizeof(BriefRankRow));
  rank.Rows.resize(keep);
  std::vector<size_t> bytes(ranked.Buckets(), 0);
  forEachBucket<rankWork>(ranked.Buckets(), [&](size_t b, rankWork& work) {
    const size_t first = ranked.Start(b);
    if (first >= keep) return;
    const std::span<rankRecord> recs(work.sorted.Get(ranked.BucketSize(b)), ranked.BucketSize(b));
    ranked.CopyBucket(b, recs.data());
    sortByKey(recs, work.scratch.Get(recs.size()), [](const rankRecord& r) { return r.key; });
    const size_t end = std::min(recs.size(), keep - first);
    // Equal values rank by label; a run of them is in row order and the
    // sort is stable, so that equal labels stay in row order.
    for (size_t i = 0; i < end;) {
      size_t j = i + 1;
      while (j < recs.size() && recs[j].key == recs[i].key) ++j;
      if (j - i > 1) {
        std::stable_sort(
            recs.begin() + static_cast<ptrdiff_t>(i), recs.begin() + static_cast<ptrdiff_t>(j),
            [](const rankRecord& x, const rankRecord& y) { return x.label < y.label; });
      }
      i = j;
    }
    size_t labelled = 0;
    for (size_t i = 0; i < end; ++i) {
      if (i + kPrefetchLabels < end) __builtin_prefetch(recs[i + kPrefetchLabels].label.data());
      BriefRankRow& row = rank.Rows[first + i];
      row.RowIndex = recs[i].row;
      row.Label = recs[i].label;
      row.Value = recs[i].value;
      labelled += recs[i].label.size();
    }
    bytes[b] = labelled;
  });
  for (size_t n : bytes) labelBytes += n;
  return labelBytes;
}

// The ranking's value: its rows, each an object keyed by the column names.
jsonx::Value rankTableValue(const BriefRankTable& rank, std::string_view labelName,
                            std::string_view valueName, size_t labelBytes) {
  const bool rowKey = labelName != "row" && valueName != "row";
  jsonx::ValueBuilder b;
  // Per row an object, three keys and three values.
  b.Reserve(rank.Rows.size() * 7 + 8,
            labelBytes + rank.Rows.size() * (labelName.size() + valueName.size() + 3) + 16);
  b.BeginObject();
  b.Key("rows");
  b.BeginArray();
  for (const BriefRankRow& r : rank.Rows) {
    b.BeginObject();
    b.Key(labelName);
    b.String(r.Label);
    b.Key(valueName);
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

}  // namespace

void execRankTable(const parser::Table& t, const plan::BriefComputation& c, BriefResult& out) {
  const std::string_view labelName = c.Columns.size() > 0 ? c.Columns[0] : std::string_view();
  const std::string_view valueName = c.Columns.size() > 1 ? c.Columns[1] : std::string_view();
  const int labelCol = t.ColumnIndex(labelName);
  const int valueCol = t.ColumnIndex(valueName);

  // The order is total (value, label bytes, row), so that a cut keeps only
  // the first rows in that order and any sort gives the same ranking.
  const bool asc = c.Sort == "asc";
  BriefRankTable rank;
  rank.Limit = c.Limit;
  size_t labelBytes = 0;
  if (labelCol >= 0 && valueCol >= 0) {
    const parser::ColumnData& labels = t.Data(static_cast<size_t>(labelCol));
    const finiteColumn values(t, valueCol);
    const size_t rows = t.RowCount();
    if (c.Limit > 0 && c.Limit <= kRankHeapLimit) {
      labelBytes = rankByHeap(labels, values, rows, asc, c, rank);
    } else {
      labelBytes = rankByBuckets(labels, values, rows, asc, c, rank);
    }
  }
  if (rank.Rows.empty()) out.Insufficient = kInsufficientRankEmpty;

  out.Value = rankTableValue(rank, labelName, valueName, labelBytes);
  out.RankTable = std::move(rank);
}

// ---- ExecuteBrief ----

base::Expected<BriefRun> ExecuteBrief(const plan::Brief& brief, const parser::Table& table) {
  BriefRun run;
  run.Brief = brief;
  run.Dataset = table;
  run.results_.reserve(brief.Computations.size());
  for (const plan::BriefComputation& c : brief.Computations) {
    if (c.Columns.size() < 2) {
      return base::Unexpected("report: computation " + base::Quote(c.ID) + ": op " +
                              base::Quote(c.Op) +
                              " needs two columns — validate the brief first (#189)");
    }
    BriefResult r;
    if (c.Op == "rank_table") {
      execRankTable(table, c, r);
    } else if (c.Op == "ratio_of_sums") {
      execRatioOfSums(table, c, r);
    } else if (c.Op == "threshold_step") {
      if (auto done = execThresholdStep(table, c, r); !done) {
        return base::Unexpected(base::Error::Wrap(
            "report: computation " + base::Quote(c.ID) + ": " + done.error().Message(),
            done.error()));
      }
    } else {
      return base::Unexpected("report: brief op " + base::Quote(c.Op) + " has no executor");
    }
    r.ID = c.ID;
    r.Op = c.Op;
    run.results_.push_back(std::move(r));
    // A repeated id (which structural validation refuses) indexes the later one.
    run.byID_.insert_or_assign(c.ID, &run.results_.back());
  }
  return run;
}

// ---- Field paths ----

std::optional<jsonx::Value> ResolveBriefValue(const jsonx::Value& tree, std::string_view path) {
  if (!plan::ValidBriefFieldPath(path)) return std::nullopt;
  jsonx::Value cur = tree;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find_first_of(".[", i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(i, end - i);
    if (name.empty() || !cur.IsObject()) return std::nullopt;
    std::optional<jsonx::Value> next = cur.Find(name);
    if (!next) return std::nullopt;
    cur = std::move(*next);
    i = end;
    if (i < path.size() && path[i] == '[') {
      const size_t close = path.find(']', i);
      if (close == std::string_view::npos) return std::nullopt;
      auto n = base::ParseUint64(path.substr(i + 1, close - i - 1));
      if (!n || !cur.IsArray() || *n >= cur.Size()) return std::nullopt;
      cur = cur[static_cast<size_t>(*n)];
      i = close + 1;
    }
    if (i < path.size()) {
      if (path[i] != '.') return std::nullopt;
      ++i;
      if (i == path.size()) return std::nullopt;
    }
  }
  return cur;
}

// ---- Text form of values ----

namespace {

void appendValueText(std::string& out, const jsonx::Value& v) {
  // Trees of the computations are a few levels deep; a deep tree from
  // elsewhere is still walked with an explicit stack.
  struct frame {
    jsonx::Value v;
    std::vector<std::pair<std::string_view, jsonx::Value>> items;  // sorted members or elements
    size_t next = 0;
    bool object = false;
  };
  auto open = [](const jsonx::Value& val) {
    frame f;
    f.v = val;
    f.object = val.IsObject();
    if (f.object) {
      for (const jsonx::Member& m : val.Members()) f.items.emplace_back(m.key, m.value);
      std::stable_sort(f.items.begin(), f.items.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
    } else {
      for (const jsonx::Value& e : val.Elements()) f.items.emplace_back(std::string_view(), e);
    }
    return f;
  };
  auto scalar = [&out](const jsonx::Value& val) {
    switch (val.Kind()) {
      case jsonx::Kind::kNull:
        out += "<nil>";
        break;
      case jsonx::Kind::kBool:
        out += val.Bool() ? "true" : "false";
        break;
      case jsonx::Kind::kNumber:
        out += formatBriefNumber(jsonx::AsFloat(val).value_or(std::nan("")));
        break;
      case jsonx::Kind::kString:
        out += val.String();
        break;
      default:
        break;
    }
  };
  if (!v.IsObject() && !v.IsArray()) {
    scalar(v);
    return;
  }
  std::vector<frame> stack;
  stack.push_back(open(v));
  out += stack.back().object ? "map[" : "[";
  while (!stack.empty()) {
    frame& f = stack.back();
    if (f.next == f.items.size()) {
      out += ']';
      stack.pop_back();
      continue;
    }
    if (f.next > 0) out += ' ';
    const auto& [key, val] = f.items[f.next++];
    if (f.object) {
      out += key;
      out += ':';
    }
    if (val.IsObject() || val.IsArray()) {
      frame child = open(val);
      out += child.object ? "map[" : "[";
      stack.push_back(std::move(child));
    } else {
      scalar(val);
    }
  }
}

}  // namespace

std::string briefValueText(const jsonx::Value& v) {
  std::string out;
  appendValueText(out, v);
  return out;
}

}  // namespace orvinta::report
