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
using internal::hashBytes;
using internal::HashGroups;
using internal::mix64;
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

inline uint64_t rowKeyBits(double v) noexcept { return v == 0 ? 0 : std::bit_cast<uint64_t>(v); }
inline uint64_t numberHash(double v) noexcept { return mix64(rowKeyBits(v) ^ kNumberTag); }
inline uint64_t textHash(uint64_t bytesHash) noexcept { return bytesHash ^ kTextTag; }

// Cells equal under the whole-row key: same kind, numbers by bit pattern with
// -0 equal to 0, texts by bytes.
bool sameKeyCell(const Cell& a, const Cell& b) noexcept {
  if (a.Kind() != b.Kind()) return false;
  switch (a.Kind()) {
    case CellKind::kNull:
      return true;
    case CellKind::kBool:
      return a.Bool() == b.Bool();
    case CellKind::kNumber:
      return rowKeyBits(a.Number()) == rowKeyBits(b.Number());
    case CellKind::kText:
      return a.Text() == b.Text();
  }
  return false;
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

// State shared by the column scans: the running hash of every row's key and,
// once a null is met, the null mask of every row.
struct RowState {
  size_t rows = 0;
  size_t words = 0;  // mask words per row
  bool hashRows = false;
  std::vector<uint64_t> rowHash;
  std::vector<uint64_t> nullMask;

  void markNull(size_t row, size_t col) {
    if (nullMask.empty()) nullMask.assign(rows * words, 0);
    nullMask[row * words + col / 64] |= uint64_t{1} << (col % 64);
  }
  void add(size_t row, uint64_t h) {
    if (hashRows) rowHash[row] = combineHash(rowHash[row], h);
  }
};

// A date text parsed once per distinct text.
struct ParsedDate {
  uint8_t state = 0;  // 0 not yet, 1 a date, 2 not a date
  int64_t seconds = 0;
  int32_t nanos = 0;
};

class DateRange {
 public:
  void See(std::string_view text, size_t group) {
    if (group == earliestGroup_ && group == latestGroup_) return;
    if (earliest_.empty() || less(text, group, earliest_, earliestGroup_)) {
      earliest_ = text;
      earliestGroup_ = group;
    }
    if (latest_.empty() || less(latest_, latestGroup_, text, group)) {
      latest_ = text;
      latestGroup_ = group;
    }
  }
  std::string_view Earliest() const { return earliest_; }
  std::string_view Latest() const { return latest_; }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  const ParsedDate& parsed(std::string_view text, size_t group) {
    if (group >= cache_.size()) cache_.resize(std::max(group + 1, cache_.size() * 2));
    ParsedDate& p = cache_[group];
    if (p.state == 0) {
      std::optional<base::Time> t = parser::TryParseDate(text);
      if (t) {
        p.state = 1;
        p.seconds = t->UnixSeconds();
        p.nanos = t->Nanos();
      } else {
        p.state = 2;
      }
    }
    return p;
  }

  // dateLess: earlier in time when both read as dates, else bytewise.
  bool less(std::string_view a, size_t ga, std::string_view b, size_t gb) {
    if (ga == gb) return false;
    const ParsedDate& pa = parsed(a, ga);
    const ParsedDate& pb = parsed(b, gb);
    if (pa.state == 1 && pb.state == 1) {
      if (pa.seconds != pb.seconds) return pa.seconds < pb.seconds;
      return pa.nanos < pb.nanos;
    }
    return a < b;
  }

  std::vector<ParsedDate> cache_;
  std::string_view earliest_, latest_;
  size_t earliestGroup_ = kNone, latestGroup_ = kNone;
};

// A distinct value: its text and number of cells; lists of them are in order
// of first appearance.
struct KeyCount {
  std::string_view key;
  int64_t n;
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
        hashBytes(scratch), [&](size_t k) { return texts[k] == scratch; }, isNew);
    if (isNew) {
      texts.push_back(scratch);
      counts.push_back(0);
    }
    ++counts[g];
  }
}

// buildColumn: the profile of column c, feeding the row hashes and null masks.
ColumnProf buildColumn(const parser::Table& table, size_t c, RowState& rs) {
  const parser::Column& column = table.Columns()[c];
  const parser::ColumnData& col = table.Data(c);
  const size_t rows = table.RowCount();
  ColumnProf p;
  p.Name = column.Name;
  p.Type = column.Type;

  std::vector<double> values;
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
  HashGroups textGroups;
  std::vector<KeyCount> textKeys;
  int64_t boolCount[2] = {0, 0};
  size_t boolFirst[2] = {0, 0};
  DateRange dates;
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
    constexpr size_t kBlock = 16;
    Cell cells[kBlock];
    uint64_t hashes[kBlock];
    for (size_t start = 0; start < rows; start += kBlock) {
      const size_t end = std::min(rows, start + kBlock);
      for (size_t r = start; r < end; ++r) {
        Cell cell = col.At(r);
        cells[r - start] = cell;
        if (cell.IsText()) {
          hashes[r - start] = hashBytes(cell.Text());
          textGroups.Prefetch(hashes[r - start]);
        }
      }
      for (size_t r = start; r < end; ++r) {
        const Cell& cell = cells[r - start];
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
            const uint64_t h = hashes[r - start];
            rs.add(r, textHash(h));
            const std::string_view t = cell.Text();
            bool isNew = false;
            size_t g = textGroups.Find(
                h, [&](size_t k) { return textKeys[k].key == t; }, isNew);
            if (isNew) textKeys.push_back(KeyCount{t, 0});
            ++textKeys[g].n;
            if (isDate) dates.See(t, g);
            break;
          }
        }
      }
    }
  }

  internal::Descriptives d;
  if (isNumber && !values.empty()) {
    p.Min = mn;
    p.Max = mx;
    d = internal::applyDescriptives(values);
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
  const bool wantTop = column.Type == Type::kString || column.Type == Type::kBoolean;
  if ((seen & ~kindBitOf(column.Type)) != 0) {
    countMixedKeys(col, mixedTexts, mixedCounts);
    p.Card = static_cast<int64_t>(mixedTexts.size());
    if (wantTop) {
      keys.reserve(mixedTexts.size());
      for (size_t i = 0; i < mixedTexts.size(); ++i)
        keys.push_back({mixedTexts[i], mixedCounts[i]});
    }
  } else if (column.Type == Type::kNumber) {
    p.Card = d.Distinct;
  } else if (column.Type == Type::kBoolean) {
    int first = boolCount[0] > 0 && (boolCount[1] == 0 || boolFirst[0] < boolFirst[1]) ? 0 : 1;
    for (int b : {first, 1 - first}) {
      if (boolCount[b] > 0) keys.push_back({b != 0 ? "true" : "false", boolCount[b]});
    }
    p.Card = static_cast<int64_t>(keys.size());
  } else {
    p.Card = static_cast<int64_t>(textKeys.size());
    if (wantTop) keys = std::move(textKeys);
  }

  if (wantTop) {
    p.Top = topValues(keys);
    p.TopComplete = p.Card <= static_cast<int64_t>(kMaxTopValues);
  }
  if (isDate && p.Count > 0) {
    p.Dates.emplace_back(dates.Earliest());
    if (dates.Latest() != dates.Earliest()) p.Dates.emplace_back(dates.Latest());
  }
  return p;
}

// countFullDuplicates: rows whose whole-row key an earlier row already had.
int64_t countFullDuplicates(const parser::Table& table, const RowState& rs) {
  const size_t rows = table.RowCount();
  const size_t cols = table.ColumnCount();
  if (rows < 2) return 0;
  if (cols == 0) return static_cast<int64_t>(rows - 1);
  auto sameRow = [&](size_t a, size_t b) {
    for (size_t c = 0; c < cols; ++c) {
      if (!sameKeyCell(table.At(a, c), table.At(b, c))) return false;
    }
    return true;
  };
  HashGroups groups(rows);
  std::vector<size_t> first;
  first.reserve(rows);
  int64_t dups = 0;
  constexpr size_t kBlock = 16;
  for (size_t start = 0; start < rows; start += kBlock) {
    const size_t end = std::min(rows, start + kBlock);
    for (size_t r = start; r < end; ++r) groups.Prefetch(rs.rowHash[r]);
    for (size_t r = start; r < end; ++r) {
      bool isNew = false;
      groups.Find(
          rs.rowHash[r], [&](size_t g) { return sameRow(first[g], r); }, isNew);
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
void missingPatterns(const parser::Table& table, const RowState& rs, Profile& out) {
  const size_t cols = table.ColumnCount();
  if (cols == 0 || rs.nullMask.empty()) return;
  const size_t w = rs.words;
  const uint64_t* masks = rs.nullMask.data();
  HashGroups groups;
  std::vector<size_t> first;
  std::vector<int64_t> counts;
  for (size_t r = 0; r < rs.rows; ++r) {
    const uint64_t* m = masks + r * w;
    uint64_t h = internal::kHashSeed;
    bool any = false;
    for (size_t i = 0; i < w; ++i) {
      any |= m[i] != 0;
      h = combineHash(h, m[i]);
    }
    if (!any) continue;
    bool isNew = false;
    size_t g = groups.Find(
        mix64(h),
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
  rs.hashRows = rows >= 2 && cols > 0;
  if (rs.hashRows) rs.rowHash.assign(rows, internal::kHashSeed);
  p.Columns.reserve(cols);
  for (size_t c = 0; c < cols; ++c) p.Columns.push_back(buildColumn(table, c, rs));
  p.FullDuplicates = countFullDuplicates(table, rs);
  missingPatterns(table, rs, p);
  return p;
}

}  // namespace orvinta::profile
