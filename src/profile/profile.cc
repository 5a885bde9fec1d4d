#include "profile/profile.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>

#include "base/utf8.h"
#include "parser/parser.h"
#include "profile/internal/descriptives.h"
#include "profile/internal/hash_groups.h"
#include "transform/transform.h"

namespace orvinta::profile {

namespace {

using internal::combineHash;
using internal::HashGroups;
using parser::Cell;
using parser::CellKind;
using parser::Type;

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

// State shared by the column scans: the running hash of every row's key and,
// once a null is met, the null mask of every row.
struct RowState {
  size_t rows = 0;
  size_t words = 0;  // mask words per row
  bool hashRows = false;
  // Some column holds a different text in every row, so no row repeats.
  bool uniqueColumn = false;
  base::BigVector<uint64_t> rowHash;
  base::BigVector<uint64_t> nullMask;

  void markNull(size_t row, size_t col) {
    if (nullMask.empty()) nullMask.assign(rows * words, 0);
    nullMask[row * words + col / 64] |= uint64_t{1} << (col % 64);
  }
  void add(size_t row, uint64_t h) {
    if (hashRows) rowHash[row] = combineHash(rowHash[row], h);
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

 private:
  enum class Layout { kNone, kDate, kUTCSeconds };

  static bool digitsAt(std::string_view s, std::initializer_list<size_t> at) {
    for (size_t i : at) {
      if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
  }
  static Layout layoutOf(std::string_view s) {
    if (s.size() != 10 && s.size() != 20) return Layout::kNone;
    if (s[4] != '-' || s[7] != '-' || !digitsAt(s, {0, 1, 2, 3, 5, 6, 8, 9})) return Layout::kNone;
    if (s.size() == 10) return Layout::kDate;
    if (s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != 'Z' ||
        !digitsAt(s, {11, 12, 14, 15, 17, 18})) {
      return Layout::kNone;
    }
    return Layout::kUTCSeconds;
  }
  template <class Keys>
  static bool sameFixedLayout(const Keys& keys) {
    if (keys.empty()) return false;
    const Layout first = layoutOf(keys.begin()->key);
    if (first == Layout::kNone) return false;
    for (const auto& k : keys) {
      if (layoutOf(k.key) != first) return false;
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

// Buffers that one Build reuses for all its columns, so that a large table
// costs its working memory once rather than once per column.
struct Scratch {
  HashGroups groups;
  base::BigVector<KeyCount> textKeys;
  base::BigVector<double> values;
  base::BigVector<size_t> rows;
  internal::SortScratch sort;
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
  std::vector<size_t> list;
  list.reserve(kMaxTopValues + 1);
  for (size_t i = 0; i < keys.size(); ++i) {
    const int64_t n = keys[i].n;
    if (list.size() == kMaxTopValues) {
      if (n <= keys[list.back()].n) continue;
      list.pop_back();
    }
    auto at = std::find_if(list.begin(), list.end(), [&](size_t j) { return keys[j].n < n; });
    list.insert(at, i);
  }
  std::vector<KV> out;
  out.reserve(list.size());
  for (size_t j : list) out.push_back(KV{truncateValue(keys[j].key), keys[j].n});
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

// buildColumn: the profile of column c, feeding the row hashes and null masks.
ColumnProf buildColumn(const parser::Table& table, size_t c, RowState& rs, Scratch& scratch) {
  const parser::Column& column = table.Columns()[c];
  const parser::ColumnData& col = table.Data(c);
  const size_t rows = table.RowCount();
  ColumnProf p;
  p.Name = column.Name;
  p.Type = column.Type;

  base::BigVector<double>& values = scratch.values;
  values.clear();
  double mn = 0, mx = 0;
  auto addNumber = [&](double v) {
    if (values.empty()) {
      mn = mx = v;
    } else {
      if (v < mn) mn = v;
      if (v > mx) mx = v;
    }
    values.push_back(v);
  };

  unsigned seen = 0;
  HashGroups& textGroups = scratch.groups;
  textGroups.Clear();
  base::BigVector<KeyCount>& textKeys = scratch.textKeys;
  textKeys.clear();
  int64_t boolCount[2] = {0, 0};
  size_t boolFirst[2] = {0, 0};
  const bool isDate = column.Type == Type::kDate;
  const bool isNumber = column.Type == Type::kNumber;

  if (const double* nums = col.Numbers(); nums != nullptr && isNumber) {
    values.reserve(rows);
    for (size_t r = 0; r < rows; ++r) {
      const double v = nums[r];
      if (parser::ColumnData::IsNullNumber(v)) {
        ++p.Nulls;
        rs.markNull(r, c);
        rs.add(r, kNullHash);
        continue;
      }
      rs.add(r, numberHash(v));
      if (std::isfinite(v)) addNumber(v);
    }
    p.Count = static_cast<int64_t>(values.size());
    if (!values.empty()) seen |= kSeenNumber;
  } else {
    // While the texts rise strictly in byte order, as identifiers and times
    // in row order often do, each is a new distinct value and needs no
    // lookup; the first that does not rise puts them all into the table.
    bool rising = true;
    auto endRising = [&] {
      rising = false;
      textGroups.Reserve(textKeys.size());
      for (KeyCount& k : textKeys) {
        if (k.key.size() <= kWordBytes) k.words = wordsOf(k.key);
        bool isNew = false;
        textGroups.Find(
            base::HashBytes(k.key), [](size_t) { return false; }, isNew);
      }
    };

    auto visit = [&](size_t r, const Cell& cell, uint64_t h) {
      switch (cell.Kind()) {
        case CellKind::kNull:
          ++p.Nulls;
          rs.markNull(r, c);
          rs.add(r, kNullHash);
          break;
        case CellKind::kBool: {
          ++p.Count;
          seen |= kSeenBool;
          const int b = cell.Bool() ? 1 : 0;
          if (boolCount[b]++ == 0) boolFirst[b] = r;
          rs.add(r, b != 0 ? kTrueHash : kFalseHash);
          break;
        }
        case CellKind::kNumber: {
          const double v = cell.Number();
          rs.add(r, numberHash(v));
          if (!std::isfinite(v)) break;
          ++p.Count;
          seen |= kSeenNumber;
          if (isNumber) addNumber(v);
          break;
        }
        case CellKind::kText: {
          ++p.Count;
          seen |= kSeenText;
          rs.add(r, textHash(h));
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

    // Rows are read kAhead at a time ahead of their lookup. While the column
    // has few distinct texts its table stays in the caches and only the hash
    // slot is fetched early; past kPrefetchGroups the lookups run as a
    // pipeline that fetches, a stage apart, the slot, the group it likely
    // holds and that group's text.
    constexpr size_t kStage = 8;
    constexpr size_t kAhead = 4 * kStage;  // a power of two
    Cell cells[kAhead];
    uint64_t hashes[kAhead];
    auto load = [&](size_t r) {
      Cell cell = col.At(r);
      cells[r % kAhead] = cell;
      if (cell.IsText()) {
        hashes[r % kAhead] = base::HashBytes(cell.Text());
        if (!rising) textGroups.Prefetch(hashes[r % kAhead]);
      }
    };
    auto likelyGroup = [&](size_t r) {
      return r < rows && cells[r % kAhead].IsText() ? textGroups.Peek(hashes[r % kAhead])
                                                    : HashGroups::kNone;
    };
    for (size_t r = 0; r < std::min(rows, 3 * kStage); ++r) load(r);
    size_t nextEstimate = kEstimateStep;
    size_t keysAtLastEstimate = 0;
    for (size_t r = 0; r < rows; ++r) {
      if (r == nextEstimate) {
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
      }
      if (r + 3 * kStage < rows) load(r + 3 * kStage);
      if (!rising && textKeys.size() > kPrefetchGroups) {
        if (size_t g = likelyGroup(r + 2 * kStage); g != HashGroups::kNone) {
          __builtin_prefetch(&textKeys[g]);
        }
        if (size_t g = likelyGroup(r + kStage); g != HashGroups::kNone) {
          __builtin_prefetch(textKeys[g].key.data());
        }
      }
      visit(r, cells[r % kAhead], hashes[r % kAhead]);
    }
  }

  internal::Descriptives d;
  if (isNumber && !values.empty()) {
    p.Min = mn;
    p.Max = mx;
    d = internal::applyDescriptives(values, scratch.sort);
    p.Mean = d.Mean;
    p.Median = d.Median;
    p.Q1 = d.Q1;
    p.Q3 = d.Q3;
    p.StdDev = d.StdDev;
    p.IQR = d.IQR;
    p.MAD = d.MAD;
  }

  // Distinct keys: one table for all kinds. When only the kind the type names
  // occurs, the per-kind tables above are that table.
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
    int first = boolCount[0] > 0 && (boolCount[1] == 0 || boolFirst[0] < boolFirst[1]) ? 0 : 1;
    for (int b : {first, 1 - first}) {
      if (boolCount[b] > 0) keys.push_back({b != 0 ? "true" : "false", boolCount[b], {}});
    }
    topKeys = keys;
    p.Card = static_cast<int64_t>(keys.size());
  } else {
    topKeys = textKeys;
    p.Card = static_cast<int64_t>(textKeys.size());
  }
  if (column.Type == Type::kString || column.Type == Type::kBoolean) {
    p.Top = topValues(topKeys);
    p.TopComplete = p.Card <= static_cast<int64_t>(kMaxTopValues);
  }
  if (p.Card == static_cast<int64_t>(rows) && p.Nulls == 0 && seen == kSeenText) {
    rs.uniqueColumn = true;
  }
  if (isDate && p.Count > 0) {
    const DateRange dates(textKeys, col);
    p.Dates.emplace_back(dates.Earliest());
    if (dates.Latest() != dates.Earliest()) p.Dates.emplace_back(dates.Latest());
  }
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

// countFullDuplicates: rows whose whole-row key an earlier row already had.
int64_t countFullDuplicates(const parser::Table& table, const RowState& rs, Scratch& scratch) {
  const size_t rows = table.RowCount();
  const size_t cols = table.ColumnCount();
  if (rows < 2) return 0;
  if (cols == 0) return static_cast<int64_t>(rows - 1);
  if (rs.uniqueColumn) return 0;
  auto sameRow = [&](size_t a, size_t b) {
    for (size_t c = 0; c < cols; ++c) {
      if (!transform::SameKeyCell(table.At(a, c), table.At(b, c))) return false;
    }
    return true;
  };
  HashGroups& groups = scratch.groups;
  groups.Clear();
  groups.Reserve(rows);
  base::BigVector<size_t>& first = scratch.rows;
  first.clear();
  int64_t dups = 0;
  constexpr size_t kBlock = 16;
  for (size_t start = 0; start < rows; start += kBlock) {
    const size_t end = std::min(rows, start + kBlock);
    uint64_t hashes[kBlock];
    for (size_t r = start; r < end; ++r) {
      hashes[r - start] = base::Mix64(rs.rowHash[r]);
      groups.Prefetch(hashes[r - start]);
    }
    for (size_t r = start; r < end; ++r) {
      bool isNew = false;
      groups.Find(
          hashes[r - start], [&](size_t g) { return sameRow(first[g], r); }, isNew);
      if (isNew) {
        first.push_back(r);
      } else {
        ++dups;
      }
    }
  }
  return dups;
}

// missingPatterns: the sets of null columns per row, counted, ordered by
// count descending with ties in order of first appearance.
void missingPatterns(const parser::Table& table, const RowState& rs, Scratch& scratch,
                     Profile& out) {
  const size_t cols = table.ColumnCount();
  if (cols == 0 || rs.nullMask.empty()) return;
  const size_t w = rs.words;
  const uint64_t* masks = rs.nullMask.data();
  HashGroups& groups = scratch.groups;
  groups.Clear();
  base::BigVector<size_t>& first = scratch.rows;
  first.clear();
  std::vector<int64_t> counts;
  for (size_t r = 0; r < rs.rows; ++r) {
    const uint64_t* m = masks + r * w;
    uint64_t h = base::kHashSeed;
    bool any = false;
    for (size_t i = 0; i < w; ++i) {
      any |= m[i] != 0;
      h = combineHash(h, m[i]);
    }
    if (!any) continue;
    bool isNew = false;
    size_t g = groups.Find(
        base::Mix64(h),
        [&](size_t k) { return std::memcmp(masks + first[k] * w, m, w * sizeof(uint64_t)) == 0; },
        isNew);
    if (isNew) {
      first.push_back(r);
      counts.push_back(0);
    }
    ++counts[g];
  }
  std::vector<size_t> order(counts.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return counts[a] > counts[b]; });

  std::vector<size_t> byName(cols);
  std::iota(byName.begin(), byName.end(), size_t{0});
  std::stable_sort(byName.begin(), byName.end(), [&](size_t a, size_t b) {
    return table.Columns()[a].Name < table.Columns()[b].Name;
  });
  for (size_t i = 0; i < order.size(); ++i) {
    const size_t g = order[i];
    if (i >= kMaxMissingPatterns) {
      out.MissingPatternsOther += counts[g];
      continue;
    }
    const uint64_t* m = masks + first[g] * w;
    MissingPattern pat;
    pat.Rows = counts[g];
    for (size_t c : byName) {
      if ((m[c / 64] >> (c % 64)) & 1) pat.Columns.push_back(table.Columns()[c].Name);
    }
    out.MissingPatterns.push_back(std::move(pat));
  }
}

}  // namespace

Profile Build(const parser::Table& table) {
  Profile p;
  const size_t rows = table.RowCount();
  const size_t cols = table.ColumnCount();
  p.Rows = static_cast<int64_t>(rows);
  RowState rs;
  rs.rows = rows;
  rs.words = (cols + 63) / 64;
  // A column known at once to be unique spares the row hashes altogether.
  for (size_t c = 0; c < cols && !rs.uniqueColumn; ++c) {
    rs.uniqueColumn = risesStrictly(table.Data(c), rows);
  }
  rs.hashRows = rows >= 2 && cols > 0 && !rs.uniqueColumn;
  if (rs.hashRows) rs.rowHash.assign(rows, base::kHashSeed);
  p.Columns.reserve(cols);
  Scratch scratch;
  // Text columns first: once one of them holds a different text in every
  // row, no row can repeat, and the other columns need not feed row hashes.
  std::vector<size_t> order(cols);
  std::iota(order.begin(), order.end(), size_t{0});
  auto rank = [&](size_t c) {
    switch (table.Columns()[c].Type) {
      case Type::kString:
        return 0;
      case Type::kDate:
        return 1;
      case Type::kNumber:
        return 2;
      case Type::kBoolean:
        return 3;
    }
    return 4;
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return rank(a) < rank(b); });
  p.Columns.resize(cols);
  for (size_t c : order) {
    p.Columns[c] = buildColumn(table, c, rs, scratch);
    if (rs.uniqueColumn) rs.hashRows = false;
  }
  // The columns' own scratch goes before the row passes take theirs, so that
  // the two never stand in memory together.
  scratch.values = base::BigVector<double>();
  scratch.textKeys = base::BigVector<KeyCount>();
  scratch.sort.keys.Release();
  p.FullDuplicates = countFullDuplicates(table, rs, scratch);
  missingPatterns(table, rs, scratch, p);
  return p;
}

}  // namespace orvinta::profile
