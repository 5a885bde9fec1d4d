#include "profile/profile.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <vector>

#include "base/hash.h"
#include "base/parallel.h"
#include "base/utf8.h"
#include "parser/parser.h"
#include "profile/internal/descriptives.h"
#include "profile/internal/hash_groups.h"
#include "profile/internal/rows.h"
#include "transform/transform.h"

namespace orvinta::profile {

namespace {

using internal::HashGroups;
using parser::Cell;
using parser::CellKind;
using parser::Type;

// Columns a thread plans at a time.
constexpr size_t kColumnsPerCheck = 256;
// A column's share of distinct values is guessed from its first rows: one in
// kSampleShare of them, at most kMaxSampleRows.
constexpr size_t kSampleShare = 64;
constexpr size_t kMaxSampleRows = 4096;
// A thread takes columns in batches of about 1/kBatchesPerLane of its share.
constexpr size_t kBatchesPerLane = 64;

// Row-key hashes of the cell kinds. A number hashes by its bits with -0 taken
// as 0 (the row key's rule); NaN keeps its bits.
constexpr uint64_t kNullHash = 0x8F1BBCDCCA62C1D6ULL;
constexpr uint64_t kFalseHash = 0x6A09E667F3BCC908ULL;
constexpr uint64_t kTrueHash = 0xBB67AE8584CAA73BULL;
constexpr uint64_t kNumberTag = 0x3C6EF372FE94F82BULL;
constexpr uint64_t kTextTag = 0xA54FF53A5F1D36F1ULL;

// One multiply; the rotation brings the well-mixed high half of the product
// down, and the row hash is mixed once more before use.
inline uint64_t numberHash(double v) noexcept {
  return std::rotl((transform::KeyBits(v) ^ kNumberTag) * 0x9E3779B97F4A7C15ULL, 32);
}
inline uint64_t textHash(uint64_t bytesHash) noexcept { return bytesHash ^ kTextTag; }

// A row's hash is the sum of its cells' parts, each cell's hash salted by its
// column: a sum comes out the same whichever thread adds which column.
inline uint64_t columnSalt(size_t c) noexcept { return base::Mix64(c + 1); }
inline uint64_t cellPart(uint64_t salt, uint64_t h) noexcept {
  return base::FoldedMultiply(h ^ salt, 0x9E3779B97F4A7C15ULL);
}

enum KindBit : unsigned { kSeenBool = 1, kSeenNumber = 2, kSeenText = 4 };

unsigned kindBitOf(Type t) noexcept {
  switch (t) {
    case Type::kNumber:
      return kSeenNumber;
    case Type::kBoolean:
      return kSeenBool;
    case Type::kString:
    case Type::kDate:
      return kSeenText;
  }
  return 0;
}

// The cell-hash sums of the rows, one array for all the scans of a Build.
// An array of its own per thread would weigh as much as a column of
// numbers each: on every core at once, as much as a good part of a table of
// few columns. Where several threads scan, a scan adds its parts a block of
// rows at a time, from a buffer of its own, under the block's lock;
// addition in any order gives the same sums.
class RowSums {
 public:
  static constexpr size_t kBlockRows = size_t{1} << 13;

  RowSums(size_t rows, bool shared)
      : sums_(rows, 0),
        locks_(shared ? std::make_unique<std::mutex[]>(base::ChunkCount(rows, kBlockRows))
                      : nullptr) {}

  uint64_t* data() noexcept { return sums_.data(); }
  size_t size() const noexcept { return sums_.size(); }
  bool shared() const noexcept { return locks_ != nullptr; }

  // Adds parts[0, n) to the rows from begin on, all in one block.
  void Add(size_t begin, const uint64_t* parts, size_t n) {
    uint64_t* out = sums_.data() + begin;
    std::lock_guard lock(locks_[begin / kBlockRows]);
    for (size_t i = 0; i < n; ++i) out[i] += parts[i];
  }

 private:
  base::BigVector<uint64_t> sums_;
  std::unique_ptr<std::mutex[]> locks_;
};

// One scan's parts of the row sums: added at once where the scan is the
// only one, else gathered for the block of rows the scan is in and added
// when it moves on and at its end. Rows come in ascending order.
class RowSumAdder {
 public:
  explicit RowSumAdder(RowSums* sums)
      : sums_(sums), direct_(sums != nullptr && !sums->shared() ? sums->data() : nullptr) {}
  RowSumAdder(const RowSumAdder&) = delete;
  RowSumAdder& operator=(const RowSumAdder&) = delete;
  ~RowSumAdder() { Flush(); }

  bool active() const noexcept { return sums_ != nullptr; }

  void Add(size_t r, uint64_t part) {
    if (direct_ != nullptr) {
      direct_[r] += part;
      return;
    }
    if (r >= end_) start(r);
    parts_[r - begin_] += part;
  }

  // Adds the current block's parts; the rows of the block the scan did not
  // reach add 0.
  void Flush() {
    if (end_ > begin_) sums_->Add(begin_, parts_.data(), end_ - begin_);
    end_ = begin_;
  }

 private:
  void start(size_t r) {
    Flush();
    begin_ = r / RowSums::kBlockRows * RowSums::kBlockRows;
    end_ = std::min(begin_ + RowSums::kBlockRows, sums_->size());
    parts_.assign(end_ - begin_, 0);
  }

  RowSums* sums_;
  uint64_t* direct_;
  std::vector<uint64_t> parts_;
  size_t begin_ = 0, end_ = 0;
};

// What the column scans of one Build share. Each scan writes only its own
// column's null bits, and adds its row hashes to the shared sums.
struct ScanState {
  ScanState(size_t rows, size_t cols) : nulls(rows, cols) {}
  bool hashRows = false;  // whether the scans feed row hashes at all
  // Some column holds a different value in every row, so no row repeats and
  // the row hashes are not needed.
  std::atomic<bool> unique{false};
  internal::NullBits nulls;
  bool sharedSums = false;  // several threads scan
  std::once_flag sumsMade;
  std::optional<RowSums> sums;  // made by the first scan that adds to it

  // The sums a scan adds to: none once the hashes are not needed.
  RowSums* sumsForScan(size_t rows) {
    if (!hashRows || unique.load(std::memory_order_relaxed)) return nullptr;
    std::call_once(sumsMade, [&] { sums.emplace(rows, sharedSums); });
    return &*sums;
  }
};

// The earliest and the latest date text of a column, by dateLess: earlier
// in time when both texts read as dates, else byte by byte.
//
// When every text reads as a date, dateLess orders by instant, ties equal;
// then offering each distinct text once, in order of first appearance, gives
// the same result as offering every cell in row order. A text that is no
// date breaks that order, and the cells are offered again one by one.
// Texts that all share one fixed layout ("YYYY-MM-DD", or
// "YYYY-MM-DDTHH:MM:SSZ") need no reading at all: between two of them
// dateLess is the byte order, whether they are valid dates or not.
class DateRange {
 public:
  // keys: the distinct texts of col in order of first appearance.
  template <class Keys>
  DateRange(const Keys& keys, const parser::ColumnData& col) {
    if (sameFixedLayout(keys)) {
      for (const auto& k : keys) {
        if (earliest_.text.empty() || k.key < earliest_.text) earliest_.text = k.key;
        if (latest_.text.empty() || latest_.text < k.key) latest_.text = k.key;
      }
      return;
    }
    for (const auto& k : keys) see(k.key);
    if (!sawNonDate_) return;
    earliest_ = latest_ = Text{};
    for (size_t r = 0; r < col.Size(); ++r) {
      Cell c = col.At(r);
      if (c.IsText()) see(c.Text());
    }
  }

  std::string_view Earliest() const { return earliest_.text; }
  std::string_view Latest() const { return latest_.text; }

  enum class Layout { kNone, kDate, kUTCSeconds };

  static bool digitsAt(std::string_view s, std::initializer_list<size_t> at) {
    for (size_t i : at) {
      if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
  }
  static Layout LayoutOf(std::string_view s) {
    if (s.size() != 10 && s.size() != 20) return Layout::kNone;
    if (s[4] != '-' || s[7] != '-' || !digitsAt(s, {0, 1, 2, 3, 5, 6, 8, 9})) return Layout::kNone;
    if (s.size() == 10) return Layout::kDate;
    if (s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != 'Z' ||
        !digitsAt(s, {11, 12, 14, 15, 17, 18})) {
      return Layout::kNone;
    }
    return Layout::kUTCSeconds;
  }

 private:
  template <class Keys>
  static bool sameFixedLayout(const Keys& keys) {
    if (keys.empty()) return false;
    const Layout first = LayoutOf(keys.begin()->key);
    if (first == Layout::kNone) return false;
    for (const auto& k : keys) {
      if (LayoutOf(k.key) != first) return false;
    }
    return true;
  }

  void see(std::string_view text) {
    Text d = make(text);
    if (earliest_.text.empty() || less(d, earliest_)) earliest_ = d;
    if (latest_.text.empty() || less(latest_, d)) latest_ = d;
  }

  struct Text {
    std::string_view text;
    bool isDate = false;
    int64_t seconds = 0;
    int32_t nanos = 0;
  };

  Text make(std::string_view text) {
    Text d;
    d.text = text;
    if (std::optional<base::Time> t = parser::TryParseDate(text)) {
      d.isDate = true;
      d.seconds = t->UnixSeconds();
      d.nanos = t->Nanos();
    } else {
      sawNonDate_ = true;
    }
    return d;
  }

  static bool less(const Text& a, const Text& b) {
    if (a.isDate && b.isDate) {
      if (a.seconds != b.seconds) return a.seconds < b.seconds;
      return a.nanos < b.nanos;
    }
    return a.text < b.text;
  }

  Text earliest_, latest_;
  bool sawNonDate_ = false;
};

using base::kWordBytes;
using base::TextWords;
inline TextWords wordsOf(std::string_view s) noexcept { return base::WordsOf(s); }

// A distinct value: its text and number of cells; lists of them are in order
// of first appearance. words is set for the distinct texts of a column scan.
struct KeyCount {
  std::string_view key;
  int64_t n;
  TextWords words;
};

inline KeyCount textKey(std::string_view t, int64_t n) {
  KeyCount k{t, n, {}};
  if (t.size() <= kWordBytes) k.words = wordsOf(t);
  return k;
}

// Equality of a scanned text with a distinct text of the column.
inline bool sameKey(const KeyCount& k, std::string_view t) noexcept {
  if (k.key.size() != t.size()) return false;
  if (t.size() <= kWordBytes) return k.words == wordsOf(t);
  return std::memcmp(k.key.data(), t.data(), t.size()) == 0;
}

// Distinct texts from which their data no longer stays in the caches.
constexpr size_t kPrefetchGroups = 4096;

// Rows after which a column's number of distinct texts is judged.
constexpr size_t kEstimateStep = 1 << 16;

// One distinct text of a chunk: the text, its hash, its first row and its
// count in the chunk.
struct SplitText {
  const char* data;
  uint32_t size;
  uint32_t first;
  uint64_t hash;
  uint64_t n;

  std::string_view Text() const noexcept { return {data, size}; }
};

// Buffers that one Build reuses for all its columns, so that a large table
// costs its working memory once rather than once per column.
struct Scratch {
  HashGroups groups;
  base::BigVector<KeyCount> textKeys;
  base::BigVector<double> values;
  internal::SortScratch sort;
  // Split columns: tables of their own, so that a chunk's or a partition's
  // table stays as small as its texts rather than as large as the largest
  // column's; the first row of each distinct text, and the texts a chunk
  // hands on without counting them.
  HashGroups chunkGroups, partGroups;
  std::vector<uint32_t> firsts;
  std::vector<SplitText> single;
};

// truncateValue: more than 24 characters become the first 23 and "…",
// invalid bytes carried as U+FFFD.
std::string truncateValue(std::string_view v) {
  if (base::RuneCount(v) <= kMaxTopValueRunes) return std::string(v);
  std::string out = base::ToValidUTF8(base::CutRunes(v, kMaxTopValueRunes - 1));
  out += "\u2026";
  return out;
}

// topValues: at most 8 keys by count descending; an equal count never
// displaces a key that appeared earlier.
std::vector<KV> topValues(std::span<const KeyCount> keys) {
  size_t list[kMaxTopValues];
  size_t len = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    const int64_t n = keys[i].n;
    if (len == kMaxTopValues) {
      if (n <= keys[list[len - 1]].n) continue;
      --len;
    }
    size_t at = 0;
    while (at < len && keys[list[at]].n >= n) ++at;
    std::copy_backward(list + at, list + len, list + len + 1);
    list[at] = i;
    ++len;
  }
  std::vector<KV> out;
  out.reserve(len);
  for (size_t k = 0; k < len; ++k)
    out.push_back(KV{truncateValue(keys[list[k]].key), keys[list[k]].n});
  return out;
}

// The distinct-value keys of a column whose cells are not all of the kind its
// type names: every counted cell as its key text (a number's default text,
// "true"/"false", a text itself), in order of first appearance.
void countMixedKeys(const parser::ColumnData& col, std::vector<std::string>& texts,
                    std::vector<int64_t>& counts) {
  HashGroups groups;
  std::string scratch;
  for (size_t r = 0; r < col.Size(); ++r) {
    Cell c = col.At(r);
    switch (c.Kind()) {
      case CellKind::kNull:
        continue;
      case CellKind::kBool:
        scratch = c.Bool() ? "true" : "false";
        break;
      case CellKind::kNumber:
        if (!std::isfinite(c.Number())) continue;
        scratch.clear();
        transform::AppendValue(scratch, c);
        break;
      case CellKind::kText:
        scratch.assign(c.Text());
        break;
    }
    bool isNew = false;
    size_t g = groups.Find(
        base::HashBytes(scratch), [&](size_t k) { return texts[k] == scratch; }, isNew);
    if (isNew) {
      texts.push_back(scratch);
      counts.push_back(0);
    }
    ++counts[g];
  }
}

// The scan of one column's cells in row order: counts, the finite numbers
// with their range, the distinct texts and the booleans, the column's null
// bits and, while row hashes are wanted, its parts of this thread's row
// sums. The two scans are functions of their own so that each keeps its
// inner calls inline.
class columnScan {
 public:
  columnScan(const parser::Table& table, size_t c, ScanState& st, Scratch& scratch)
      : values(scratch.values),
        textGroups(scratch.groups),
        textKeys(scratch.textKeys),
        col_(table.Data(c)),
        rows_(table.RowCount()),
        c_(c),
        st_(st),
        isNumber_(table.Columns()[c].Type == Type::kNumber),
        salt_(columnSalt(c)),
        rowSums_(st.sumsForScan(rows_)),
        hashing_(rowSums_.active()) {
    values.clear();
    textGroups.Clear();
    textKeys.clear();
  }

  // A number column that holds only numbers and nulls.
  [[gnu::noinline]] void Numbers(const double* nums);
  // Any other column, cell by cell.
  [[gnu::noinline]] void Cells();

  int64_t count = 0;
  int64_t nulls = 0;
  unsigned seen = 0;  // KindBit of the kinds met
  // Number columns: the finite numbers in row order (see Finite), and their
  // range.
  base::BigVector<double>& values;
  double mn = 0, mx = 0;
  // The finite numbers in row order: the column's own storage when every
  // row holds one, else their copy in values.
  std::span<const double> Finite() const {
    return view_ != nullptr ? std::span<const double>(view_, rows_)
                            : std::span<const double>(values);
  }
  // The distinct texts in order of first appearance, with their counts.
  HashGroups& textGroups;
  base::BigVector<KeyCount>& textKeys;
  int64_t boolCount[2] = {0, 0};
  size_t boolFirst[2] = {0, 0};

 private:
  // The texts met while they rose, all distinct, put into the table of
  // distinct texts at once.
  void groupRisingTexts();
  void addHash(size_t r, uint64_t h) {
    if (hashing_) rowSums_.Add(r, cellPart(salt_, h));
  }
  void markNull(size_t r) {
    ++nulls;
    st_.nulls.Mark(c_, r);
    addHash(r, kNullHash);
  }
  void addRange(double v, bool first) {
    if (first) {
      mn = mx = v;
    } else {
      if (v < mn) mn = v;
      if (v > mx) mx = v;
    }
  }
  void addNumber(double v) {
    addRange(v, values.empty());
    values.push_back(v);
  }

  const parser::ColumnData& col_;
  const size_t rows_;
  const size_t c_;
  ScanState& st_;
  const bool isNumber_;
  const uint64_t salt_;
  RowSumAdder rowSums_;
  const bool hashing_;
  const double* view_ = nullptr;
};

void columnScan::Numbers(const double* nums) {
  // A copy of the numbers is made only from the first row that holds none
  // (a null, an infinity or NaN): on every core at once, copies of whole
  // columns would weigh as much as a good part of the table.
  size_t r = 0;
  for (; r < rows_; ++r) {
    const double v = nums[r];
    if (parser::ColumnData::IsNullNumber(v) || !std::isfinite(v)) break;
    addHash(r, numberHash(v));
    addRange(v, r == 0);
  }
  if (r == rows_) {
    view_ = nums;
  } else {
    values.reserve(rows_);
    values.assign(nums, nums + r);
    for (; r < rows_; ++r) {
      const double v = nums[r];
      if (parser::ColumnData::IsNullNumber(v)) {
        markNull(r);
        continue;
      }
      addHash(r, numberHash(v));
      if (std::isfinite(v)) addNumber(v);
    }
  }
  count = static_cast<int64_t>(Finite().size());
  if (count != 0) seen |= kSeenNumber;
}

void columnScan::groupRisingTexts() {
  textGroups.Reserve(textKeys.size());
  for (KeyCount& k : textKeys) {
    if (k.key.size() <= kWordBytes) k.words = wordsOf(k.key);
    bool isNew = false;
    textGroups.Find(
        base::HashBytes(k.key), [](size_t) { return false; }, isNew);
  }
}

void columnScan::Cells() {
  const size_t rows = rows_;
  // While the texts rise strictly in byte order, as identifiers and times
  // in row order often do, each is a new distinct value and needs no
  // lookup; the first that does not rise puts them all into the table.
  bool rising = true;
  auto endRising = [&] {
    rising = false;
    groupRisingTexts();
  };

  // Inline in both loops below: it is the body of each.
  auto visit = [&](size_t r, const Cell& cell, uint64_t h) __attribute__((always_inline)) {
    switch (cell.Kind()) {
      case CellKind::kNull:
        markNull(r);
        break;
      case CellKind::kBool: {
        ++count;
        seen |= kSeenBool;
        const int b = cell.Bool() ? 1 : 0;
        if (boolCount[b]++ == 0) boolFirst[b] = r;
        addHash(r, b != 0 ? kTrueHash : kFalseHash);
        break;
      }
      case CellKind::kNumber: {
        const double v = cell.Number();
        addHash(r, numberHash(v));
        if (!std::isfinite(v)) break;
        ++count;
        seen |= kSeenNumber;
        if (isNumber_) addNumber(v);
        break;
      }
      case CellKind::kText: {
        ++count;
        seen |= kSeenText;
        addHash(r, textHash(h));
        const std::string_view t = cell.Text();
        if (rising) {
          if (textKeys.empty() || textKeys.back().key < t) {
            textKeys.push_back(KeyCount{t, 1, {}});
            break;
          }
          endRising();
        }
        bool isNew = false;
        size_t g = textGroups.Find(
            h, [&](size_t k) { return sameKey(textKeys[k], t); }, isNew);
        if (isNew) textKeys.push_back(textKey(t, 0));
        ++textKeys[g].n;
        break;
      }
    }
  };

  size_t nextEstimate = kEstimateStep;
  size_t keysAtLastEstimate = 0;
  auto estimate = [&](size_t r) {
    // Many new distinct texts in the last step: make room for as many
    // again in each step of the rest of the column at once, rather than
    // growing step by step. Judging the last step rather than the whole
    // start keeps a column whose values are all seen early (a code of a
    // few ten thousand values) from reserving for a million.
    nextEstimate += kEstimateStep;
    const size_t seenKeys = textKeys.size();
    const size_t fresh = seenKeys - keysAtLastEstimate;
    keysAtLastEstimate = seenKeys;
    if (r > kEstimateStep && fresh * 4 > kEstimateStep) {
      const size_t steps = (rows - r) / kEstimateStep + 1;
      const size_t expect = std::min(rows, seenKeys + fresh * steps);
      textGroups.Reserve(expect);
      textKeys.reserve(expect);
    }
  };

  // While the texts rise or the column has few distinct texts, its table
  // stays in the caches and each row is looked up as it comes.
  size_t r = 0;
  for (; r < rows && (rising || textKeys.size() <= kPrefetchGroups); ++r) {
    if (r == nextEstimate) estimate(r);
    const Cell cell = col_.At(r);
    visit(r, cell, cell.IsText() ? base::HashBytes(cell.Text()) : 0);
  }
  if (r == rows) return;

  // Past kPrefetchGroups the lookups run as a pipeline: rows are read kAhead
  // ahead of their lookup, and a stage apart the hash slot, the group it
  // likely holds and that group's text are fetched.
  constexpr size_t kStage = 8;
  constexpr size_t kAhead = 4 * kStage;  // a power of two
  Cell cells[kAhead];
  uint64_t hashes[kAhead];
  auto load = [&](size_t at) {
    Cell cell = col_.At(at);
    cells[at % kAhead] = cell;
    if (cell.IsText()) {
      hashes[at % kAhead] = base::HashBytes(cell.Text());
      textGroups.Prefetch(hashes[at % kAhead]);
    }
  };
  auto likelyGroup = [&](size_t at) {
    return at < rows && cells[at % kAhead].IsText() ? textGroups.Peek(hashes[at % kAhead])
                                                    : HashGroups::kNone;
  };
  for (size_t at = r; at < std::min(rows, r + 3 * kStage); ++at) load(at);
  for (; r < rows; ++r) {
    if (r == nextEstimate) estimate(r);
    if (r + 3 * kStage < rows) load(r + 3 * kStage);
    if (size_t g = likelyGroup(r + 2 * kStage); g != HashGroups::kNone) {
      __builtin_prefetch(&textKeys[g]);
    }
    if (size_t g = likelyGroup(r + kStage); g != HashGroups::kNone) {
      __builtin_prefetch(textKeys[g].key.data());
    }
    visit(r, cells[r % kAhead], hashes[r % kAhead]);
  }
}

// buildColumn: the profile of column c from its scan.
ColumnProf buildColumn(const parser::Table& table, size_t c, ScanState& st, Scratch& scratch) {
  const parser::Column& column = table.Columns()[c];
  const parser::ColumnData& col = table.Data(c);
  const size_t rows = table.RowCount();
  ColumnProf p;
  p.Name = column.Name;
  p.Type = column.Type;
  const bool isNumber = column.Type == Type::kNumber;

  columnScan scan(table, c, st, scratch);
  if (const double* nums = col.Numbers(); nums != nullptr && isNumber) {
    scan.Numbers(nums);
  } else {
    scan.Cells();
  }
  p.Count = scan.count;
  p.Nulls = scan.nulls;
  const unsigned seen = scan.seen;

  internal::Descriptives d;
  if (isNumber && !scan.Finite().empty()) {
    p.Min = scan.mn;
    p.Max = scan.mx;
    d = internal::applyDescriptives(scan.Finite(), scratch.values, scratch.sort);
    p.Mean = d.Mean;
    p.Median = d.Median;
    p.Q1 = d.Q1;
    p.Q3 = d.Q3;
    p.StdDev = d.StdDev;
    p.IQR = d.IQR;
    p.MAD = d.MAD;
  }

  // Distinct keys: one table for all kinds. When only the kind the type names
  // occurs, the per-kind tables of the scan are that table.
  std::vector<KeyCount> keys;
  std::vector<std::string> mixedTexts;
  std::vector<int64_t> mixedCounts;
  std::span<const KeyCount> topKeys;
  if ((seen & ~kindBitOf(column.Type)) != 0) {
    countMixedKeys(col, mixedTexts, mixedCounts);
    keys.reserve(mixedTexts.size());
    for (size_t i = 0; i < mixedTexts.size(); ++i) {
      keys.push_back({mixedTexts[i], mixedCounts[i], {}});
    }
    topKeys = keys;
    p.Card = static_cast<int64_t>(keys.size());
  } else if (column.Type == Type::kNumber) {
    p.Card = d.Distinct;
  } else if (column.Type == Type::kBoolean) {
    const int64_t* boolCount = scan.boolCount;
    const size_t* boolFirst = scan.boolFirst;
    int first = boolCount[0] > 0 && (boolCount[1] == 0 || boolFirst[0] < boolFirst[1]) ? 0 : 1;
    for (int b : {first, 1 - first}) {
      if (boolCount[b] > 0) keys.push_back({b != 0 ? "true" : "false", boolCount[b], {}});
    }
    topKeys = keys;
    p.Card = static_cast<int64_t>(keys.size());
  } else {
    topKeys = scan.textKeys;
    p.Card = static_cast<int64_t>(scan.textKeys.size());
  }
  if (column.Type == Type::kString || column.Type == Type::kBoolean) {
    p.Top = topValues(topKeys);
    p.TopComplete = p.Card <= static_cast<int64_t>(kMaxTopValues);
  }
  if (p.Card == static_cast<int64_t>(rows) && p.Nulls == 0 && seen == kSeenText) {
    st.unique.store(true, std::memory_order_relaxed);
  }
  if (column.Type == Type::kDate && p.Count > 0) {
    const DateRange dates(scan.textKeys, col);
    p.Dates.emplace_back(dates.Earliest());
    if (dates.Latest() != dates.Earliest()) p.Dates.emplace_back(dates.Latest());
  }
  return p;
}

// A large column of texts that are nearly all different (names, times,
// free texts) is scanned by several threads at once; one of few distinct
// texts keeps its table in the caches and costs one thread little. Its rows
// are cut into chunks, and each chunk's distinct texts are counted in a
// table of the chunk's own, small enough to stay in the caches; the
// chunk's distinct texts are then dealt out by hash into partitions, and
// each partition gathers its texts from the chunks in chunk order. A text
// therefore first appears in a partition at its first row in the column,
// and the partitions together hold the column's distinct texts, each once,
// with its count and its first row: enough for every result of the plain
// scan, whose ties are broken by first appearance.
constexpr size_t kSplitRows = size_t{1} << 17;
// The share of distinct texts in the sampled first rows above which a
// column is split: a code of some ten thousand values stays below it.
constexpr double kManyTextsShare = 0.97;
constexpr size_t kSplitChunkRows = size_t{1} << 16;  // a multiple of 64: whole null words
// The rows of a chunk whose share of distinct texts decides whether the
// chunk counts its texts itself.
constexpr size_t kSplitProbeRows = size_t{1} << 14;
constexpr int kSplitPartitionBits = 6;
constexpr size_t kSplitPartitions = size_t{1} << kSplitPartitionBits;
// Above the slot bits of the partitions' tables, below their tags.
constexpr int kSplitPartitionShift = 40;

inline size_t splitPartitionOf(uint64_t hash) noexcept {
  return static_cast<size_t>(hash >> kSplitPartitionShift) & (kSplitPartitions - 1);
}

// What one chunk of a split column found.
struct SplitChunk {
  int64_t count = 0;
  int64_t nulls = 0;
  unsigned seen = 0;
  std::vector<SplitText> texts;  // partition after partition, each in order of first appearance
  std::array<uint32_t, kSplitPartitions + 1> start{};  // of each partition in texts
  // Date columns: whether the chunk has a text, whether all its texts have
  // one fixed layout (kNone when not), and then the least and greatest in
  // bytes. Taken here, where the texts are read in row order anyway.
  bool anyText = false;
  DateRange::Layout layout = DateRange::Layout::kNone;
  std::string_view least, greatest;
};

// A distinct text with its first row in the column.
struct SplitKey {
  std::string_view key;
  int64_t n;
  uint32_t first;
};

// What one partition of a split column found.
struct SplitPart {
  size_t distinct = 0;
  // The most frequent texts by topValues' rule, most frequent first.
  std::vector<SplitKey> top;
  // Date columns: the first rows of the distinct texts, ascending.
  std::vector<uint32_t> firsts;
};

// One split column: the chunks' and partitions' results, filled by
// whichever threads take them up; the thread that ends the last partition
// makes the column's profile.
struct SplitColumn {
  size_t c = 0;
  size_t chunks = 0;
  std::vector<SplitChunk> chunk;
  std::vector<SplitPart> part;
  std::atomic<size_t> chunksDone{0};
  std::atomic<size_t> partsDone{0};
};

// The chunk k of a split column: counts, null bits, row hashes and the
// chunk's distinct texts. A chunk whose first rows are nearly all
// different texts, as names, times and free texts are, counts no further
// in a table of its own: its later texts are handed on one by one, in row
// order, and their partitions count them.
void scanSplitChunk(const parser::Table& table, SplitColumn& sc, size_t k, ScanState& st,
                    Scratch& scratch) {
  const size_t c = sc.c;
  const size_t rows = table.RowCount();
  const parser::ColumnData& col = table.Data(c);
  const size_t begin = k * kSplitChunkRows;
  const size_t end = std::min(rows, begin + kSplitChunkRows);
  const size_t probeEnd = std::min(end, begin + kSplitProbeRows);
  const bool isDate = table.Columns()[c].Type == Type::kDate;
  RowSumAdder rowSums(st.sumsForScan(rows));
  const bool hashing = rowSums.active();
  const uint64_t salt = columnSalt(c);
  auto addHash = [&](size_t r, uint64_t h) {
    if (hashing) rowSums.Add(r, cellPart(salt, h));
  };
  HashGroups& groups = scratch.chunkGroups;
  base::BigVector<KeyCount>& keys = scratch.textKeys;
  std::vector<uint32_t>& firsts = scratch.firsts;
  std::vector<SplitText>& single = scratch.single;
  groups.Clear();
  keys.clear();
  firsts.clear();
  single.clear();
  SplitChunk& out = sc.chunk[k];
  // Date columns: each distinct text of the chunk (and each text handed
  // on) is offered once.
  auto seeDate = [&](std::string_view t) {
    if (!out.anyText) {
      out.anyText = true;
      out.layout = DateRange::LayoutOf(t);
      out.least = out.greatest = t;
    } else if (out.layout != DateRange::Layout::kNone) {
      if (DateRange::LayoutOf(t) != out.layout) {
        out.layout = DateRange::Layout::kNone;
      } else if (t < out.least) {
        out.least = t;
      } else if (out.greatest < t) {
        out.greatest = t;
      }
    }
  };
  bool counting = true;
  for (size_t r = begin; r < end; ++r) {
    if (r == probeEnd && keys.size() * 4 > (probeEnd - begin) * 3) counting = false;
    const Cell cell = col.At(r);
    switch (cell.Kind()) {
      case CellKind::kNull:
        ++out.nulls;
        st.nulls.MarkPrepared(c, r);
        addHash(r, kNullHash);
        break;
      case CellKind::kBool:
        ++out.count;
        out.seen |= kSeenBool;
        addHash(r, cell.Bool() ? kTrueHash : kFalseHash);
        break;
      case CellKind::kNumber: {
        const double v = cell.Number();
        addHash(r, numberHash(v));
        if (!std::isfinite(v)) break;
        ++out.count;
        out.seen |= kSeenNumber;
        break;
      }
      case CellKind::kText: {
        ++out.count;
        out.seen |= kSeenText;
        const std::string_view t = cell.Text();
        const uint64_t h = base::HashBytes(t);
        addHash(r, textHash(h));
        if (!counting) {
          if (isDate) seeDate(t);
          single.push_back(
              SplitText{t.data(), static_cast<uint32_t>(t.size()), static_cast<uint32_t>(r), h, 1});
          break;
        }
        bool isNew = false;
        const size_t g = groups.Find(
            h, [&](size_t i) { return sameKey(keys[i], t); }, isNew);
        if (isNew) {
          keys.push_back(textKey(t, 0));
          firsts.push_back(static_cast<uint32_t>(r));
          if (isDate) seeDate(t);
        }
        ++keys[g].n;
        break;
      }
    }
  }
  // Dealt out by partition, each partition's texts keeping their order:
  // the counted ones first, whose rows lie before those of the others.
  std::array<uint32_t, kSplitPartitions + 1>& start = out.start;
  start.fill(0);
  for (size_t g = 0; g < keys.size(); ++g) ++start[splitPartitionOf(groups.Hash(g)) + 1];
  for (const SplitText& x : single) ++start[splitPartitionOf(x.hash) + 1];
  for (size_t p = 0; p < kSplitPartitions; ++p) start[p + 1] += start[p];
  std::array<uint32_t, kSplitPartitions> next;
  std::copy(start.begin(), start.end() - 1, next.begin());
  out.texts.resize(keys.size() + single.size());
  for (size_t g = 0; g < keys.size(); ++g) {
    const uint64_t h = groups.Hash(g);
    const std::string_view t = keys[g].key;
    out.texts[next[splitPartitionOf(h)]++] = SplitText{
        t.data(), static_cast<uint32_t>(t.size()), firsts[g], h, static_cast<uint64_t>(keys[g].n)};
  }
  for (const SplitText& x : single) out.texts[next[splitPartitionOf(x.hash)]++] = x;
}

// The most frequent of keys (in order of first appearance) by topValues'
// rule: count descending, an equal count never displacing an earlier key.
template <class Key>
void topOf(std::span<const Key> keys, std::vector<size_t>& list) {
  list.clear();
  for (size_t i = 0; i < keys.size(); ++i) {
    const int64_t n = keys[i].n;
    if (list.size() == kMaxTopValues) {
      if (n <= keys[list.back()].n) continue;
      list.pop_back();
    }
    size_t at = 0;
    while (at < list.size() && keys[list[at]].n >= n) ++at;
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), i);
  }
}

// The partition p of a split column, gathered from its chunks in order.
void gatherSplitPart(const parser::Table& table, SplitColumn& sc, size_t p, Scratch& scratch) {
  const bool isDate = table.Columns()[sc.c].Type == Type::kDate;
  HashGroups& groups = scratch.partGroups;
  base::BigVector<KeyCount>& keys = scratch.textKeys;
  std::vector<uint32_t>& firsts = scratch.firsts;
  groups.Clear();
  keys.clear();
  firsts.clear();
  // Most texts of a chunk are new to the partition or met once or twice
  // more, so that each is looked up as it comes; its slot, its likely group
  // and both texts are fetched some texts ahead.
  constexpr size_t kAhead = 8;
  for (const SplitChunk& ch : sc.chunk) {
    const SplitText* texts = ch.texts.data();
    const uint32_t end = ch.start[p + 1];
    for (uint32_t i = ch.start[p]; i < end; ++i) {
      if (i + 2 * kAhead < end) groups.Prefetch(texts[i + 2 * kAhead].hash);
      if (i + kAhead < end) {
        const SplitText& ahead = texts[i + kAhead];
        __builtin_prefetch(ahead.data);
        if (size_t g = groups.Peek(ahead.hash); g != HashGroups::kNone) {
          __builtin_prefetch(keys[g].key.data());
        }
      }
      const SplitText& x = texts[i];
      const std::string_view t = x.Text();
      bool isNew = false;
      const size_t g = groups.Find(
          x.hash, [&](size_t j) { return groups.Hash(j) == x.hash && sameKey(keys[j], t); }, isNew);
      if (isNew) {
        keys.push_back(textKey(t, 0));
        firsts.push_back(x.first);
      }
      keys[g].n += static_cast<int64_t>(x.n);
    }
  }
  SplitPart& out = sc.part[p];
  out.distinct = keys.size();
  std::vector<size_t> list;
  topOf(std::span<const KeyCount>(keys), list);
  for (size_t i : list) out.top.push_back(SplitKey{keys[i].key, keys[i].n, firsts[i]});
  if (isDate) out.firsts.assign(firsts.begin(), firsts.end());
}

// The profile of a split column from its chunks and partitions, as
// buildColumn makes it from the scan of the whole column.
ColumnProf finishSplitColumn(const parser::Table& table, SplitColumn& sc, ScanState& st) {
  const size_t c = sc.c;
  const parser::Column& column = table.Columns()[c];
  const parser::ColumnData& col = table.Data(c);
  const size_t rows = table.RowCount();
  ColumnProf p;
  p.Name = column.Name;
  p.Type = column.Type;
  unsigned seen = 0;
  // Date columns: one fixed layout throughout gives the byte order, as
  // DateRange takes it.
  bool fixed = false;
  std::optional<DateRange::Layout> layout;
  std::string_view least, greatest;
  for (const SplitChunk& ch : sc.chunk) {
    p.Count += ch.count;
    p.Nulls += ch.nulls;
    seen |= ch.seen;
    if (!ch.anyText) continue;
    if (!layout) {
      layout = ch.layout;
      least = ch.least;
      greatest = ch.greatest;
      fixed = ch.layout != DateRange::Layout::kNone;
    }
    fixed = fixed && ch.layout == *layout;
    if (ch.least < least) least = ch.least;
    if (greatest < ch.greatest) greatest = ch.greatest;
  }
  sc.chunk.clear();
  if (p.Nulls == 0) st.nulls.Forget(c);
  size_t distinct = 0;
  std::vector<SplitKey> top;
  for (const SplitPart& part : sc.part) {
    distinct += part.distinct;
    top.insert(top.end(), part.top.begin(), part.top.end());
  }
  // In the order of their first rows, the partitions' most frequent texts
  // give the column's most frequent texts by the same rule.
  std::sort(top.begin(), top.end(),
            [](const SplitKey& a, const SplitKey& b) { return a.first < b.first; });
  std::vector<size_t> list;
  topOf(std::span<const SplitKey>(top), list);

  if ((seen & ~kindBitOf(column.Type)) != 0) {
    std::vector<std::string> mixedTexts;
    std::vector<int64_t> mixedCounts;
    countMixedKeys(col, mixedTexts, mixedCounts);
    std::vector<KeyCount> keys;
    keys.reserve(mixedTexts.size());
    for (size_t i = 0; i < mixedTexts.size(); ++i) {
      keys.push_back({mixedTexts[i], mixedCounts[i], {}});
    }
    p.Card = static_cast<int64_t>(keys.size());
    if (column.Type == Type::kString) p.Top = topValues(keys);
  } else {
    p.Card = static_cast<int64_t>(distinct);
    if (column.Type == Type::kString) {
      for (size_t i : list) p.Top.push_back(KV{truncateValue(top[i].key), top[i].n});
    }
  }
  if (column.Type == Type::kString) p.TopComplete = p.Card <= static_cast<int64_t>(kMaxTopValues);
  if (p.Card == static_cast<int64_t>(rows) && p.Nulls == 0 && seen == kSeenText) {
    st.unique.store(true, std::memory_order_relaxed);
  }
  if (column.Type == Type::kDate && p.Count > 0) {
    if (fixed) {
      p.Dates.emplace_back(least);
      if (greatest != least) p.Dates.emplace_back(greatest);
    } else {
      std::vector<uint32_t> firsts;
      for (const SplitPart& part : sc.part) {
        firsts.insert(firsts.end(), part.firsts.begin(), part.firsts.end());
      }
      std::sort(firsts.begin(), firsts.end());
      std::vector<KeyCount> keys;
      keys.reserve(firsts.size());
      for (uint32_t r : firsts) keys.push_back(KeyCount{col.At(r).Text(), 0, {}});
      const DateRange dates(keys, col);
      p.Dates.emplace_back(dates.Earliest());
      if (dates.Latest() != dates.Earliest()) p.Dates.emplace_back(dates.Latest());
    }
  }
  sc.part.clear();
  return p;
}

// A column whose values rise strictly from row to row, without a null,
// holds a different value in every row, so that no row can repeat:
// identifiers and times in row order often do. Numbers compare as numbers (a
// NaN or a null breaks the rise, and 0 never rises strictly above -0, which
// the row key takes as equal), texts byte by byte.
bool risesStrictly(const parser::ColumnData& col, size_t rows) {
  if (rows < 2) return false;
  if (const double* nums = col.Numbers(); nums != nullptr) {
    for (size_t r = 1; r < rows; ++r) {
      if (!(nums[r - 1] < nums[r])) return false;
    }
    return true;
  }
  Cell prev = col.At(0);
  if (!prev.IsText()) return false;
  for (size_t r = 1; r < rows; ++r) {
    const Cell cell = col.At(r);
    if (!cell.IsText() || !(prev.Text() < cell.Text())) return false;
    prev = cell;
  }
  return true;
}

// The profile of a string column whose cells are texts that rise strictly
// from row to row: every row holds a distinct text, so that the counts are
// the row count and the top values the first texts, once each. No row can
// repeat, so no row hash is wanted.
ColumnProf risingTextColumn(const parser::Table& table, size_t c) {
  const parser::ColumnData& col = table.Data(c);
  const size_t rows = table.RowCount();
  ColumnProf p;
  p.Name = table.Columns()[c].Name;
  p.Type = table.Columns()[c].Type;
  p.Count = p.Card = static_cast<int64_t>(rows);
  for (size_t r = 0; r < std::min(rows, kMaxTopValues); ++r) {
    p.Top.push_back(KV{truncateValue(col.At(r).Text()), 1});
  }
  p.TopComplete = rows <= kMaxTopValues;
  return p;
}

// What is known of the columns before their scans: which rise strictly,
// and a guess at what each scan costs, for the order in which the threads
// take the columns up. Nothing else depends on the guesses.
struct ColumnPlan {
  enum Rise : uint8_t {
    kNone,
    kRises,      // strictly, so that no row can repeat
    kRisesText,  // a string column of texts that rise strictly: risingTextColumn
  };
  std::vector<Rise> rising;   // per column; empty when there are fewer than two rows
  std::vector<size_t> order;  // the costliest guess first
  // Per column: nearly every text of the first rows differs, so that the
  // column's table of distinct texts outgrows the caches; empty when there
  // are fewer than two rows.
  std::vector<uint8_t> manyTexts;

  bool RisingText(size_t c) const { return !rising.empty() && rising[c] == kRisesText; }
  bool AnyRising() const {
    return std::any_of(rising.begin(), rising.end(), [](Rise r) { return r != kNone; });
  }
};

// A guess at the cost of scanning a column, in units of about a nanosecond
// per row: a number, a text or a boolean costs its base, and a number or a
// text more the larger the share of distinct values among them, which the
// first cells of the column tell. seen is room for twice the cells
// sampled; manyTexts tells whether nearly every sampled text differs.
double costGuess(const parser::ColumnData& col, size_t rows, size_t sample,
                 std::vector<uint64_t>& seen, bool& manyTexts) {
  const size_t slots = std::bit_ceil(2 * sample);
  std::fill(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(slots), 0);
  size_t numbers = 0, texts = 0, bools = 0, distinctNumbers = 0, distinctTexts = 0;
  for (size_t r = 0; r < sample; ++r) {
    const Cell cell = col.At(r);
    uint64_t h;
    size_t* distinct;
    if (cell.IsText()) {
      ++texts;
      h = base::HashBytes(cell.Text());
      distinct = &distinctTexts;
    } else if (cell.IsNumber()) {
      ++numbers;
      h = base::Mix64(std::bit_cast<uint64_t>(cell.Number()));
      distinct = &distinctNumbers;
    } else {
      bools += cell.IsBool() ? 1 : 0;
      continue;
    }
    h |= 1;  // 0 marks an empty slot
    size_t i = h & (slots - 1);
    while (seen[i] != 0 && seen[i] != h) i = (i + 1) & (slots - 1);
    if (seen[i] == 0) {
      seen[i] = h;
      ++*distinct;
    }
  }
  auto share = [](size_t part, size_t whole) {
    return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
  };
  const double perRow = share(texts, sample) * (30 + 90 * share(distinctTexts, texts)) +
                        share(numbers, sample) * (20 + 45 * share(distinctNumbers, numbers)) +
                        share(bools, sample) * 10 + 2;
  manyTexts = texts > 0 &&
              static_cast<double>(distinctTexts) > kManyTextsShare * static_cast<double>(texts);
  return perRow * static_cast<double>(rows);
}

// The plan of the columns, made on all threads. A table of no rows or one
// row keeps its column order.
ColumnPlan planColumns(const parser::Table& table) {
  const size_t rows = table.RowCount();
  const size_t cols = table.ColumnCount();
  ColumnPlan plan;
  plan.order.resize(cols);
  std::iota(plan.order.begin(), plan.order.end(), size_t{0});
  if (rows < 2) return plan;
  plan.rising.assign(cols, ColumnPlan::kNone);
  plan.manyTexts.assign(cols, 0);
  std::vector<double> guess(cols, 0);
  const size_t sample = std::clamp<size_t>(rows / kSampleShare, 1, kMaxSampleRows);
  base::ParallelChunks(cols, kColumnsPerCheck, [&](size_t, size_t begin, size_t end) {
    std::vector<uint64_t> seen(std::bit_ceil(2 * sample));
    for (size_t c = begin; c < end; ++c) {
      const parser::ColumnData& col = table.Data(c);
      if (risesStrictly(col, rows)) {
        const bool text = table.Columns()[c].Type == Type::kString && col.Numbers() == nullptr;
        plan.rising[c] = text ? ColumnPlan::kRisesText : ColumnPlan::kRises;
      }
      // A column of rising texts costs next to nothing.
      bool many = false;
      guess[c] = plan.RisingText(c) ? 0 : costGuess(col, rows, sample, seen, many);
      plan.manyTexts[c] = many ? 1 : 0;
    }
  });
  std::stable_sort(plan.order.begin(), plan.order.end(),
                   [&](size_t a, size_t b) { return guess[a] > guess[b]; });
  return plan;
}

}  // namespace

Profile Build(const parser::Table& table) {
  Profile p;
  const size_t rows = table.RowCount();
  const size_t cols = table.ColumnCount();
  p.Rows = static_cast<int64_t>(rows);
  if (cols == 0) {
    // Rows of no cells are all the same row.
    p.FullDuplicates = rows >= 2 ? static_cast<int64_t>(rows - 1) : 0;
    return p;
  }
  p.Columns.resize(cols);
  ScanState st(rows, cols);
  const ColumnPlan plan = planColumns(table);
  // A column known at once to be unique spares the row hashes altogether.
  st.unique = plan.AnyRising();
  st.hashRows = rows >= 2 && !st.unique;

  // Columns are scanned in parallel, each by one thread into its own slot,
  // except that large columns of texts are split into chunks and
  // partitions that several threads take up. The threads take work from one
  // list: the chunks of the split columns, then the other columns, then the
  // partitions of the split columns, which wait for their column's chunks
  // (taken up before, by threads that never wait). A thread keeps its
  // working buffers from item to item and takes columns in batches, so that
  // a table of very many small columns costs no more per column than one
  // thread would.
  const size_t threads = base::ThreadCount();
  std::vector<size_t> whole;
  std::deque<SplitColumn> split;
  for (size_t c : plan.order) {
    const parser::ColumnData& col = table.Data(c);
    const Type type = table.Columns()[c].Type;
    if (threads > 1 && rows >= kSplitRows && rows <= std::numeric_limits<uint32_t>::max() &&
        (type == Type::kString || type == Type::kDate) && col.Numbers() == nullptr &&
        !plan.RisingText(c) && plan.manyTexts[c] != 0) {
      SplitColumn& sc = split.emplace_back();
      sc.c = c;
      sc.chunks = base::ChunkCount(rows, kSplitChunkRows);
      sc.chunk.resize(sc.chunks);
      sc.part.resize(kSplitPartitions);
      st.nulls.Prepare(c);
    } else {
      whole.push_back(c);
    }
  }
  size_t chunkItems = 0;
  for (const SplitColumn& sc : split) chunkItems += sc.chunks;
  const size_t partItems = split.size() * kSplitPartitions;
  const size_t batch = std::max<size_t>(1, whole.size() / (threads * kBatchesPerLane));
  const size_t wholeItems = (whole.size() + batch - 1) / batch;
  const size_t items = chunkItems + wholeItems + partItems;
  const size_t lanes = std::min(threads, items);
  // The split column and its chunk of each chunk item.
  std::vector<std::pair<uint32_t, uint32_t>> chunkOf;
  chunkOf.reserve(chunkItems);
  for (size_t s = 0; s < split.size(); ++s) {
    for (size_t k = 0; k < split[s].chunks; ++k) {
      chunkOf.emplace_back(static_cast<uint32_t>(s), static_cast<uint32_t>(k));
    }
  }
  st.sharedSums = lanes > 1;
  std::atomic<size_t> next{0};
  internal::SortTurn sortTurn;
  // A lane that throws (out of memory) stops the others: no item is taken
  // after it, and partitions that wait for chunks it left unscanned give up.
  std::atomic<bool> failed{false};
  auto stopLanes = [&] {
    failed.store(true);
    next.store(items);
    for (SplitColumn& sc : split) {
      sc.chunksDone.fetch_add(sc.chunks);
      sc.chunksDone.notify_all();
    }
  };
  base::ParallelFor(lanes, [&](size_t) {
    Scratch scratch;
    if (lanes > 1) scratch.sort.turn = &sortTurn;
    try {
      for (;;) {
        if (lanes > 1) sortTurn.Help();
        const size_t item = next.fetch_add(1, std::memory_order_relaxed);
        if (item >= items) break;
        if (item < chunkItems) {
          const auto [s, k] = chunkOf[item];
          SplitColumn& sc = split[s];
          scanSplitChunk(table, sc, k, st, scratch);
          if (sc.chunksDone.fetch_add(1, std::memory_order_acq_rel) + 1 == sc.chunks) {
            sc.chunksDone.notify_all();
          }
        } else if (item < chunkItems + wholeItems) {
          const size_t begin = (item - chunkItems) * batch;
          for (size_t i = begin; i < std::min(whole.size(), begin + batch); ++i) {
            const size_t c = whole[i];
            if (plan.RisingText(c)) {
              p.Columns[c] = risingTextColumn(table, c);
            } else {
              p.Columns[c] = buildColumn(table, c, st, scratch);
            }
          }
        } else {
          const size_t i = item - chunkItems - wholeItems;
          SplitColumn& sc = split[i / kSplitPartitions];
          for (size_t done = sc.chunksDone.load(std::memory_order_acquire); done < sc.chunks;
               done = sc.chunksDone.load(std::memory_order_acquire)) {
            sc.chunksDone.wait(done, std::memory_order_acquire);
          }
          if (failed.load()) break;
          gatherSplitPart(table, sc, i % kSplitPartitions, scratch);
          if (sc.partsDone.fetch_add(1, std::memory_order_acq_rel) + 1 == kSplitPartitions) {
            p.Columns[sc.c] = finishSplitColumn(table, sc, st);
          }
        }
      }
    } catch (...) {
      stopLanes();
      throw;
    }
  });

  if (st.hashRows && !st.unique.load() && st.sums) {
    // Every column was hashed (none is unique, so none was spared): the
    // sums are the rows' hashes.
    p.FullDuplicates = internal::countFullDuplicates(table, st.sums->data());
  }
  st.sums.reset();
  internal::missingPatterns(table, st.nulls, p);
  return p;
}

}  // namespace orvinta::profile
