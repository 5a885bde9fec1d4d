#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/hash.h"
#include "base/text.h"
#include "transform/internal/filter_eval.h"
#include "transform/internal/kernels.h"
#include "transform/internal/stages.h"
#include "transform/transform.h"

namespace orvinta::transform {

using parser::Cell;
using parser::CellKind;
using parser::ColumnData;
using parser::Type;

std::string Agg::Name() const {
  if (Op == "count") return "count";
  if (Op == "count_valid") return "count_valid_" + Column;
  if (Op == "ratio_of_sums") return "ratio_" + Column + "_" + Den;
  return Op + "_" + Column;
}

std::string Agg::Display() const {
  if (Op == "count") return "count()";
  if (Op == "ratio_of_sums") return "ratio_of_sums(" + Column + ", " + Den + ")";
  return Op + "(" + Column + ")";
}

namespace {

using internal::BinPlan;
using internal::CompiledFilter;
using internal::PeriodPlan;

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

std::unexpected<base::Error> fail(std::string message) {
  return base::Unexpected(base::Error(std::move(message)));
}

enum class AggKind : uint8_t { kCount, kCountValid, kSum, kAvg, kMin, kMax, kRatio };

std::optional<AggKind> aggKind(std::string_view op) {
  if (op == "count") return AggKind::kCount;
  if (op == "count_valid") return AggKind::kCountValid;
  if (op == "sum") return AggKind::kSum;
  if (op == "avg") return AggKind::kAvg;
  if (op == "min") return AggKind::kMin;
  if (op == "max") return AggKind::kMax;
  if (op == "ratio_of_sums") return AggKind::kRatio;
  return std::nullopt;
}

// A column of the table as the bin and period stages leave it.
struct StageColumn {
  enum class Source : uint8_t { kBase, kBin, kPeriod };
  parser::Column meta;
  Source source = Source::kBase;
  size_t base = 0;  // the input column read (the binned column for kBin)
};

// Reads the cells of one stage column by input row.
struct Access {
  StageColumn::Source source = StageColumn::Source::kBase;
  const ColumnData* data = nullptr;
  const double* nums = nullptr;  // set when every input cell is a number or null
  const BinPlan* bin = nullptr;
  PeriodPlan* period = nullptr;

  Cell baseCell(uint32_t row) const {
    if (nums != nullptr) {
      double v = nums[row];
      return internal::isNullNumber(v) ? Cell::Null() : Cell::Number(v);
    }
    return data->At(row);
  }
  // The label id of a bin or period column, -1 for a null cell.
  int32_t labelId(uint32_t row) const {
    return bin != nullptr ? bin->labelOf(baseCell(row)) : period->labelOf(baseCell(row));
  }
  const std::string& label(int32_t id) const {
    return bin != nullptr ? bin->label(id) : period->label(id);
  }
  Cell get(uint32_t row) const {
    if (source == StageColumn::Source::kBase) return baseCell(row);
    int32_t id = labelId(row);
    return id < 0 ? Cell::Null() : Cell::Text(label(id));
  }
  // Number fast path of the aggregates: only input columns qualify.
  const double* numbers() const { return source == StageColumn::Source::kBase ? nums : nullptr; }
};

enum class CellClass : uint8_t { kMissing, kValue, kNonFinite, kOther };

CellClass classifyCell(const Access& a, uint32_t row, double& v) {
  Cell c = a.get(row);
  switch (c.Kind()) {
    case CellKind::kNull:
      return CellClass::kMissing;
    case CellKind::kNumber:
      v = c.Number();
      return std::isfinite(v) ? CellClass::kValue : CellClass::kNonFinite;
    default:
      return CellClass::kOther;
  }
}

[[gnu::always_inline]] inline CellClass classify(const Access& a, const double* nums, uint32_t row,
                                                 double& v) {
  if (nums != nullptr) {
    v = nums[row];
    if (internal::isNullNumber(v)) return CellClass::kMissing;
    return std::isfinite(v) ? CellClass::kValue : CellClass::kNonFinite;
  }
  return classifyCell(a, row, v);
}

// One node of the pairwise mean's halving tree while values stream in.
struct MeanFrame {
  uint64_t size = 0;
  double left = 0;     // the mean of the first half, once known
  bool right = false;  // the first half is done
};

// Groups with at least this many values average blocks of up to
// kMeanBlock buffered values at once; smaller groups stream value by value,
// so the buffers never exceed 1/16 of a value per row.
constexpr uint64_t kBufferedGroup = 1024;
constexpr uint32_t kMeanBlock = 64;

// Where a group's mean stands while its values stream in.
struct MeanState {
  size_t frameAt = 0;  // its frames in frames_
  size_t bufAt = 0;    // its buffer in buffer_ when block > 1
  uint32_t block = 1;  // leaf subtrees hold at most this many values
  uint32_t need = 0;   // size of the leaf subtree being filled; 0 before the first value
  uint32_t fill = 0;
  uint8_t top = 0;  // frames in use
};

// The per-group state of one aggregate. Values arrive in row order through
// addA; aggregates whose result depends on a group-wide quantity (the mean's
// halving tree needs the value count, the scaled ratio the largest
// magnitudes) see the rows a second time through addB.
class AggState {
 public:
  AggState(AggKind kind, Access col, Access den, std::string op, std::string column,
           std::string denName)
      : kind_(kind),
        col_(col),
        den_(den),
        colNums_(col.numbers()),
        denNums_(den.numbers()),
        op_(std::move(op)),
        column_(std::move(column)),
        denName_(std::move(denName)) {}

  AggState fresh() const { return AggState(kind_, col_, den_, op_, column_, denName_); }

  bool needsSecondPass() const { return kind_ == AggKind::kAvg || kind_ == AggKind::kRatio; }

  void addGroup() {
    if (kind_ == AggKind::kCount) return;
    valid_.push_back(0);
    missing_.push_back(0);
    nonNull_.push_back(0);
    a_.push_back(0);
    b_.push_back(0);
  }

  [[gnu::always_inline]] void addA(uint32_t g, uint32_t row) {
    double v = 0;
    switch (kind_) {
      case AggKind::kCount:
        return;
      case AggKind::kCountValid:
        switch (classify(col_, colNums_, row, v)) {
          case CellClass::kMissing:
            ++missing_[g];
            return;
          case CellClass::kValue:
            ++valid_[g];
            ++nonNull_[g];
            return;
          case CellClass::kOther:
            ++nonNull_[g];
            return;
          case CellClass::kNonFinite:
            return;
        }
        return;
      case AggKind::kSum:
      case AggKind::kAvg:
      case AggKind::kMin:
      case AggKind::kMax: {
        CellClass k = classify(col_, colNums_, row, v);
        if (k == CellClass::kMissing) {
          ++missing_[g];
          return;
        }
        if (k != CellClass::kValue) return;
        if (kind_ == AggKind::kSum) {
          internal::neumaierAdd(a_[g], b_[g], v);
        } else if (kind_ == AggKind::kMin) {
          if (valid_[g] == 0 || v < a_[g]) a_[g] = v;
        } else if (kind_ == AggKind::kMax) {
          if (valid_[g] == 0 || v > a_[g]) a_[g] = v;
        }
        ++valid_[g];
        return;
      }
      case AggKind::kRatio: {
        double d = 0;
        if (classify(col_, colNums_, row, v) != CellClass::kValue) return;
        if (classify(den_, denNums_, row, d) != CellClass::kValue) return;
        ++valid_[g];
        a_[g] = std::max(a_[g], std::fabs(v));
        b_[g] = std::max(b_[g], std::fabs(d));
        return;
      }
    }
  }

  // Sizes the second pass from what the first one counted.
  void beginSecondPass() {
    size_t groups = valid_.size();
    if (kind_ == AggKind::kRatio) {
      sn_.assign(groups, 0);
      cn_.assign(groups, 0);
      sd_.assign(groups, 0);
      cd_.assign(groups, 0);
    } else if (kind_ == AggKind::kAvg) {
      means_.assign(groups, MeanState{});
      mean_.assign(groups, std::nan(""));
      size_t frames = 0;
      size_t buffered = 0;
      for (size_t g = 0; g < groups; ++g) {
        MeanState& m = means_[g];
        uint64_t n = static_cast<uint64_t>(valid_[g]);
        m.frameAt = frames;
        frames += static_cast<size_t>(std::bit_width(n)) + 1;
        if (n >= kBufferedGroup) {
          m.block = kMeanBlock;
          m.bufAt = buffered;
          buffered += kMeanBlock;
        }
      }
      frames_.assign(frames, MeanFrame{});
      buffer_.assign(buffered, 0);
    }
  }

  void addB(uint32_t g, uint32_t row) {
    double v = 0;
    if (kind_ == AggKind::kRatio) {
      double d = 0;
      if (b_[g] == 0) return;
      if (classify(col_, colNums_, row, v) != CellClass::kValue) return;
      if (classify(den_, denNums_, row, d) != CellClass::kValue) return;
      internal::neumaierAdd(sn_[g], cn_[g], a_[g] == 0 ? 0 : v / a_[g]);
      internal::neumaierAdd(sd_[g], cd_[g], d / b_[g]);
      return;
    }
    if (classify(col_, colNums_, row, v) != CellClass::kValue) return;
    addMean(g, v);
  }

  // The cell of group g, which has the given number of rows; false with the
  // cause's text when the value is not a finite number.
  bool finish(uint32_t g, int64_t rows, Cell& value, CellStats& st, std::string& cause) const {
    st = CellStats{rows, 0, 0, false};
    value = Cell::Null();
    if (kind_ == AggKind::kCount) {
      st.Available = true;
      value = Cell::Number(static_cast<double>(rows));
      return true;
    }
    st.NValid = valid_[g];
    st.NMissing = missing_[g];
    switch (kind_) {
      case AggKind::kCountValid:
        st.Available = true;
        value = Cell::Number(static_cast<double>(nonNull_[g]));
        return true;
      case AggKind::kSum: {
        if (valid_[g] == 0) return true;
        double s = a_[g] + b_[g];
        if (!std::isfinite(s)) {
          cause = op_ + "(" + column_ + ") is not representable as a finite float64";
          return false;
        }
        st.Available = true;
        value = Cell::Number(s);
        return true;
      }
      case AggKind::kAvg:
        if (valid_[g] == 0) return true;
        st.Available = true;
        value = Cell::Number(mean_[g]);
        return true;
      case AggKind::kMin:
      case AggKind::kMax:
        if (valid_[g] == 0) return true;
        st.Available = true;
        value = Cell::Number(a_[g]);
        return true;
      case AggKind::kRatio: {
        st.NMissing = rows - valid_[g];
        if (valid_[g] == 0 || b_[g] == 0) return true;
        double sN = sn_[g] + cn_[g];
        double sD = sd_[g] + cd_[g];
        if (sD == 0) return true;
        double r = a_[g] == 0 ? 0 : (sN / sD) * (a_[g] / b_[g]);
        if (!std::isfinite(r)) {
          cause = "ratio_of_sums(" + column_ + ", " + denName_ +
                  ") is not representable as a finite float64";
          return false;
        }
        st.Available = true;
        value = Cell::Number(r);
        return true;
      }
      case AggKind::kCount:
        break;
    }
    return true;
  }

 private:
  // Feeds the next value of group g into its halving tree. Subtrees of at
  // most `block` values are the leaves: their values are buffered and
  // averaged by weightedMean once complete, then folded into the nodes above
  // them, each finished node into its parent.
  void addMean(uint32_t g, double x) {
    MeanState& m = means_[g];
    MeanFrame* st = &frames_[m.frameAt];
    if (m.need == 0) {
      uint64_t n = static_cast<uint64_t>(valid_[g]);
      if (n <= m.block) {
        m.need = static_cast<uint32_t>(n);
      } else {
        st[0] = MeanFrame{n, 0, false};
        m.top = 1;
        descend(m, st);
      }
    }
    double r = x;
    if (m.block > 1) {
      double* buf = &buffer_[m.bufAt];
      buf[m.fill++] = x;
      if (m.fill < m.need) return;
      r = internal::weightedMean(std::span<const double>(buf, m.need));
      m.fill = 0;
    }
    while (m.top > 0) {
      MeanFrame& p = st[m.top - 1];
      if (!p.right) {
        p.left = r;
        p.right = true;
        descend(m, st);
        return;
      }
      uint64_t h = p.size / 2;
      r = internal::combineMeans(p.left, r, static_cast<double>(h) / static_cast<double>(p.size));
      --m.top;
    }
    mean_[g] = r;
  }

  // Pushes the nodes down to the next leaf subtree and notes its size.
  static void descend(MeanState& m, MeanFrame* st) {
    for (;;) {
      const MeanFrame& f = st[m.top - 1];
      uint64_t h = f.size / 2;
      uint64_t child = f.right ? f.size - h : h;
      if (child <= m.block) {
        m.need = static_cast<uint32_t>(child);
        return;
      }
      st[m.top++] = MeanFrame{child, 0, false};
    }
  }

  AggKind kind_;
  Access col_;
  Access den_;
  const double* colNums_;
  const double* denNums_;
  std::string op_;
  std::string column_;
  std::string denName_;
  std::vector<int64_t> valid_, missing_, nonNull_;
  std::vector<double> a_, b_;  // sum: sum, compensation; min/max: value; ratio: magnitudes
  std::vector<double> sn_, cn_, sd_, cd_;  // ratio: compensated scaled sums
  std::vector<MeanState> means_;
  std::vector<MeanFrame> frames_;
  std::vector<double> buffer_;
  std::vector<double> mean_;
};

// ---- Hashing the key cells ----

// Hash and equality of key cells: numbers by bit pattern with -0 as 0 (NaN
// keeps its bits), texts by bytes, booleans by value; kinds never mix.
inline uint64_t hashCell(const Cell& c) {
  switch (c.Kind()) {
    case CellKind::kNumber:
      return base::Mix64(KeyBits(c.Number()) ^ 0x5bd1e9955bd1e995ULL);
    case CellKind::kText:
      return base::HashBytes(c.Text());  // already mixed
    case CellKind::kBool:
      return base::Mix64(c.Bool() ? 0x1234567ULL : 0x7654321ULL);
    case CellKind::kNull:
      return 0;
  }
  return 0;
}

// Open addressing over group ids; the groups own their keys.
class GroupIndex {
 public:
  GroupIndex() { slots_.assign(64, 0); }

  // The group with hash h for which same(gid) holds, or kNone with slot set
  // to where it goes.
  template <class Same>
  uint32_t find(uint64_t h, Same&& same, size_t& slot) const {
    size_t mask = slots_.size() - 1;
    size_t i = static_cast<size_t>(h) & mask;
    while (uint32_t s = slots_[i]) {
      uint32_t gid = s - 1;
      if (hashes_[gid] == h && same(gid)) return gid;
      i = (i + 1) & mask;
    }
    slot = i;
    return kNone;
  }

  // Requires gid to be the next group id and slot to come from find.
  void insert(size_t slot, uint64_t h, uint32_t gid) {
    slots_[slot] = gid + 1;
    hashes_.push_back(h);
    if (hashes_.size() * 2 > slots_.size()) grow();
  }

 private:
  void grow() {
    std::vector<uint32_t> next(slots_.size() * 2, 0);
    size_t mask = next.size() - 1;
    for (uint32_t gid = 0; gid < hashes_.size(); ++gid) {
      size_t i = static_cast<size_t>(hashes_[gid]) & mask;
      while (next[i] != 0) i = (i + 1) & mask;
      next[i] = gid + 1;
    }
    slots_ = std::move(next);
  }

  std::vector<uint32_t> slots_;  // group id + 1; 0 is free
  std::vector<uint64_t> hashes_;
};

// The rows the grouping reads, in pipeline order: a list (after a bin's
// re-sort), or every input row, optionally through the filter.
struct Source {
  const std::vector<uint32_t>* list = nullptr;
  uint32_t rows = 0;
  const CompiledFilter* filter = nullptr;

  size_t positions() const { return list != nullptr ? list->size() : rows; }
  uint32_t rowAt(size_t p) const { return list != nullptr ? (*list)[p] : static_cast<uint32_t>(p); }
};

// Calls f(position, row) for each row of the source in order.
template <class F>
inline void forEachRow(const Source& s, F&& f) {
  if (s.list != nullptr) {
    const uint32_t* l = s.list->data();
    size_t n = s.list->size();
    for (size_t p = 0; p < n; ++p) f(p, l[p]);
  } else if (s.filter != nullptr) {
    for (uint32_t r = 0; r < s.rows; ++r) {
      if (s.filter->Match(r)) f(r, r);
    }
  } else {
    for (uint32_t r = 0; r < s.rows; ++r) f(r, r);
  }
}

// A stable merge sort that stays in bounds whatever the comparator answers
// (NaN cells make the cell order inconsistent).
template <class Less>
void stableSort(std::vector<uint32_t>& v, Less less) {
  size_t n = v.size();
  std::vector<uint32_t> buf(n);
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      size_t mid = std::min(lo + width, n);
      size_t hi = std::min(lo + 2 * width, n);
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) buf[k++] = less(v[j], v[i]) ? v[j++] : v[i++];
      while (i < mid) buf[k++] = v[i++];
      while (j < hi) buf[k++] = v[j++];
    }
    v.swap(buf);
  }
}

// The readable form of a group in messages.
std::string groupLabel(const Cell* keys, size_t k) {
  if (k == 0) return "(all rows)";
  std::string out = "[";
  for (size_t i = 0; i < k; ++i) {
    if (i > 0) out.append(", ");
    if (keys[i].IsText()) {
      base::AppendQuoted(out, keys[i].Text());
    } else {
      AppendValue(out, keys[i]);
    }
  }
  out.push_back(']');
  return out;
}

// The first of the residual labels that no row's first cell already holds.
std::string residualLabel(const std::vector<Cell>& cells, size_t width, size_t rows) {
  std::set<std::string_view> taken;
  for (size_t r = 0; r < rows; ++r) {
    const Cell& c = cells[r * width];
    if (c.IsText()) taken.insert(c.Text());
  }
  for (std::string_view l : {"Other", "Other (aggregate)", "Other (residual groups)"}) {
    if (!taken.contains(l)) return std::string(l);
  }
  for (int64_t i = 2;; ++i) {
    std::string l = "Other (residual groups " + std::to_string(i) + ")";
    if (!taken.contains(l)) return l;
  }
}

bool isPassThrough(const Spec& s) {
  return !s.Filter && !s.Bin && !s.Period && s.GroupBy.empty() && s.Aggs.empty() &&
         s.Sort.empty() && s.Limit == 0;
}

// ---- Checks of the request; they read no cell ----

// Where an aggregate reads its cells, as stage column positions.
struct AggPos {
  AggKind kind;
  int col = -1;  // -1 for count
  int den = -1;  // -1 except for ratio_of_sums
};

// A Spec resolved against the columns the filter, bin and period stages will
// leave. Every check of the run has passed once it exists.
struct Request {
  uint32_t rows = 0;              // rows of the input table
  std::vector<StageColumn> cols;  // the input columns, the bin column, the period column retyped
  std::vector<size_t> keyPos;     // the stage column of each groupBy name
  std::vector<AggPos> aggPos;     // parallel to the Spec's aggregates
  std::vector<std::string> outNames;  // the groupBy names, then the aggregate names
  std::vector<SortRule> sortRules;    // the Spec's rules, or the default rule of a period
  std::vector<size_t> sortPos;        // the output column of each sort rule
};

// The sort rules of the run: the Spec's own, or for a period without any,
// its column ascending. The period's grain is checked first.
base::Expected<std::vector<SortRule>> sortRulesOf(const Spec& spec) {
  std::vector<SortRule> rules = spec.Sort;
  if (spec.Period) {
    if (!ValidPeriodGrain(spec.Period->Grain)) {
      return fail("transform: period grain " + base::Quote(spec.Period->Grain) +
                  " must be month or quarter");
    }
    if (rules.empty()) rules.push_back(SortRule{spec.Period->Column, false});
  }
  return rules;
}

// Normalises the filter's numbers in place and validates it against the
// input table.
base::Expected<void> checkFilter(Spec& spec, const parser::Table& t) {
  if (!spec.Filter) return {};
  NormalizeFilterNumbers(*spec.Filter);
  return ValidateFilter(*spec.Filter, t);
}

// The columns of the table as the bin and period stages will leave it: the
// bin column appended, the period column turned into text labels.
base::Expected<std::vector<StageColumn>> stageColumns(const Spec& spec, const parser::Table& t) {
  std::vector<StageColumn> cols;
  cols.reserve(t.ColumnCount() + 1);
  for (size_t i = 0; i < t.ColumnCount(); ++i) {
    cols.push_back(StageColumn{t.Columns()[i], StageColumn::Source::kBase, i});
  }
  if (spec.Bin) {
    ORVINTA_RETURN_IF_ERROR(ValidateBin(*spec.Bin, "bin", t));
    size_t binBase = static_cast<size_t>(t.ColumnIndex(spec.Bin->Column));
    cols.push_back(StageColumn{parser::Column{"bin_" + spec.Bin->Column, Type::kString},
                               StageColumn::Source::kBin, binBase});
  }
  if (spec.Period) {
    int pc = -1;
    for (size_t i = 0; i < cols.size(); ++i) {
      if (cols[i].meta.Name == spec.Period->Column) {
        pc = static_cast<int>(i);
        break;
      }
    }
    if (pc < 0) return fail("transform: unknown period column " + base::Quote(spec.Period->Column));
    StageColumn& c = cols[static_cast<size_t>(pc)];
    if (c.meta.Type != Type::kDate) {
      return fail("transform: period column " + base::Quote(spec.Period->Column) +
                  " must be a date column, got " + std::string(parser::TypeName(c.meta.Type)));
    }
    c.meta.Type = Type::kString;
    c.source = StageColumn::Source::kPeriod;
  }
  return cols;
}

// Names resolve to the last stage column of that name, so a bin column
// shadows an input column of the same name.
int lookupStage(const std::vector<StageColumn>& cols, std::string_view name) {
  for (size_t i = cols.size(); i-- > 0;) {
    if (cols[i].meta.Name == name) return static_cast<int>(i);
  }
  return -1;
}

std::string stageTypeName(const std::vector<StageColumn>& cols, int i) {
  return std::string(parser::TypeName(cols[static_cast<size_t>(i)].meta.Type));
}

base::Expected<std::vector<size_t>> resolveGroupBy(const Spec& spec,
                                                   const std::vector<StageColumn>& cols) {
  std::vector<size_t> keyPos;
  for (const std::string& g : spec.GroupBy) {
    int i = lookupStage(cols, g);
    if (i < 0) return fail("transform: unknown groupBy column " + base::Quote(g));
    keyPos.push_back(static_cast<size_t>(i));
  }
  return keyPos;
}

// The columns one aggregate reads, checked against what its op requires.
base::Expected<AggPos> resolveAgg(const Agg& a, const std::vector<StageColumn>& cols) {
  std::optional<AggKind> kind = aggKind(a.Op);
  if (!kind) return fail("transform: unknown aggregate op " + base::Quote(a.Op));
  AggPos p{*kind};
  switch (*kind) {
    case AggKind::kAvg:
    case AggKind::kSum:
    case AggKind::kMin:
    case AggKind::kMax:
      p.col = lookupStage(cols, a.Column);
      if (p.col < 0) return fail("transform: unknown aggregate column " + base::Quote(a.Column));
      if (cols[static_cast<size_t>(p.col)].meta.Type != Type::kNumber) {
        return fail("transform: " + a.Op + " aggregate requires a number column, " +
                    base::Quote(a.Column) + " is " + stageTypeName(cols, p.col));
      }
      break;
    case AggKind::kCount:
      break;
    case AggKind::kCountValid:
      p.col = lookupStage(cols, a.Column);
      if (p.col < 0) return fail("transform: unknown count_valid column " + base::Quote(a.Column));
      break;
    case AggKind::kRatio:
      if (a.Den.empty()) {
        return fail("transform: ratio_of_sums requires \"den\" — the denominator column");
      }
      p.col = lookupStage(cols, a.Column);
      p.den = lookupStage(cols, a.Den);
      for (auto [pos, name] : {std::pair{p.col, &a.Column}, std::pair{p.den, &a.Den}}) {
        if (pos < 0) return fail("transform: unknown aggregate column " + base::Quote(*name));
        if (cols[static_cast<size_t>(pos)].meta.Type != Type::kNumber) {
          return fail("transform: ratio_of_sums requires number columns, " + base::Quote(*name) +
                      " is " + stageTypeName(cols, pos));
        }
      }
      break;
  }
  if (*kind != AggKind::kRatio && !a.Den.empty()) {
    return fail("transform: aggregate " + a.Op +
                " takes no \"den\" — only ratio_of_sums is a two-column aggregate");
  }
  return p;
}

base::Expected<std::vector<AggPos>> resolveAggs(const Spec& spec,
                                                const std::vector<StageColumn>& cols) {
  std::vector<AggPos> aggPos;
  for (const Agg& a : spec.Aggs) {
    ORVINTA_ASSIGN_OR_RETURN(AggPos p, resolveAgg(a, cols));
    aggPos.push_back(p);
  }
  return aggPos;
}

// The names of the output columns, each of which must be unique: the groupBy
// names, then the aggregate names.
base::Expected<std::vector<std::string>> resultColumns(const Spec& spec) {
  for (size_t i = 0; i < spec.GroupBy.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (spec.GroupBy[i] == spec.GroupBy[j]) {
        return fail("transform: duplicate result column " + base::Quote(spec.GroupBy[i]) +
                    " in groupBy");
      }
    }
  }
  std::vector<std::string> outNames = spec.GroupBy;
  for (size_t i = 0; i < spec.Aggs.size(); ++i) {
    std::string name = spec.Aggs[i].Name();
    for (const std::string& g : spec.GroupBy) {
      if (g == name) {
        return fail("transform: duplicate result column " + base::Quote(name) +
                    " from groupBy and aggs[" + std::to_string(i) + "]");
      }
    }
    for (size_t j = 0; j < i; ++j) {
      if (outNames[spec.GroupBy.size() + j] == name) {
        return fail("transform: duplicate result column " + base::Quote(name) + " from aggs[" +
                    std::to_string(j) + "] and aggs[" + std::to_string(i) + "]");
      }
    }
    outNames.push_back(std::move(name));
  }
  return outNames;
}

base::Expected<std::vector<size_t>> resolveSort(const std::vector<SortRule>& rules,
                                                const std::vector<std::string>& outNames) {
  std::vector<size_t> sortPos;
  for (const SortRule& r : rules) {
    auto it = std::find(outNames.begin(), outNames.end(), r.Field);
    if (it == outNames.end()) {
      return fail("transform: sort field " + base::Quote(r.Field) + " is not a result column");
    }
    sortPos.push_back(static_cast<size_t>(it - outNames.begin()));
  }
  return sortPos;
}

// Every check of the run, in the order the stages would meet them, before
// any cell is read: so a failing run costs no pass over the rows.
base::Expected<Request> checkRequest(const parser::Table& t, Spec& spec) {
  if (t.RowCount() >= kNone) {
    return fail("transform: table has " + std::to_string(t.RowCount()) + " rows, more than " +
                std::to_string(kNone - 1) + " can be grouped");
  }
  Request req;
  req.rows = static_cast<uint32_t>(t.RowCount());
  ORVINTA_ASSIGN_OR_RETURN(req.sortRules, sortRulesOf(spec));
  ORVINTA_RETURN_IF_ERROR(checkFilter(spec, t));
  ORVINTA_ASSIGN_OR_RETURN(req.cols, stageColumns(spec, t));
  if (spec.Aggs.empty()) return fail("transform: spec has no aggregates");
  ORVINTA_ASSIGN_OR_RETURN(req.keyPos, resolveGroupBy(spec, req.cols));
  ORVINTA_ASSIGN_OR_RETURN(req.aggPos, resolveAggs(spec, req.cols));
  ORVINTA_ASSIGN_OR_RETURN(req.outNames, resultColumns(spec));
  ORVINTA_ASSIGN_OR_RETURN(req.sortPos, resolveSort(req.sortRules, req.outNames));
  return req;
}

// ---- The filter, bin and period stages, as views of the input table ----

struct RowStages {
  uint32_t inputRows = 0;
  std::optional<CompiledFilter> filter;
  std::optional<BinPlan> bin;
  std::optional<PeriodPlan> period;  // makes its labels as the grouping reads the cells
  // After a bin stage, the rows that passed the filter in bin order.
  bool listed = false;
  std::vector<uint32_t> order;
  int64_t included = -1;  // rows that passed the filter; known here only when listed

  // The rows the grouping reads. Unlisted rows pass the filter as they are read.
  Source source() const {
    if (listed) return Source{&order, inputRows, nullptr};
    return Source{nullptr, inputRows, filter ? &*filter : nullptr};
  }
};

// The bin stage: the edges over the usable values of the rows that passed the
// filter, then those rows re-sorted stably into bin order, by counting.
void binRows(const parser::Table& t, const Bin& b, RowStages& st) {
  const ColumnData& data = t.Data(static_cast<size_t>(t.ColumnIndex(b.Column)));
  std::vector<uint32_t> selected;
  Source src = st.source();
  if (st.filter) {
    for (uint32_t r = 0; r < st.inputRows; ++r) {
      if (st.filter->Match(r)) selected.push_back(r);
    }
    src = Source{&selected, st.inputRows, nullptr};
  }
  bool has = false;
  double lo = 0, hi = 0;
  forEachRow(src, [&](size_t, uint32_t r) {
    Cell c = data.At(r);
    if (!internal::finiteFloat(c)) return;
    double v = c.Number();
    if (!has || v < lo) lo = v;
    if (!has || v > hi) hi = v;
    has = true;
  });
  const BinPlan& bin =
      st.bin.emplace(internal::binEdges(lo, hi, has, b), b.Min.has_value() || b.Max.has_value());
  std::vector<size_t> start(bin.rankCount() + 1, 0);
  forEachRow(src, [&](size_t, uint32_t r) { ++start[bin.rank(bin.labelOf(data.At(r))) + 1]; });
  for (size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
  st.order.resize(src.positions());
  forEachRow(src,
             [&](size_t, uint32_t r) { st.order[start[bin.rank(bin.labelOf(data.At(r)))]++] = r; });
  st.included = static_cast<int64_t>(st.order.size());
  st.listed = true;
}

RowStages rowStages(const parser::Table& t, const Spec& spec, uint32_t rows) {
  RowStages st;
  st.inputRows = rows;
  if (spec.Filter) st.filter.emplace(*spec.Filter, t);
  if (spec.Bin) binRows(t, *spec.Bin, st);
  if (spec.Period) st.period.emplace(spec.Period->Grain == "quarter");
  return st;
}

// How the cells of a stage column are read: the input column's own, or the
// labels the bin or period stage gives them.
Access stageAccess(const parser::Table& t, const StageColumn& c, RowStages& st) {
  Access a;
  a.source = c.source;
  a.data = &t.Data(c.base);
  a.nums = a.data->Numbers();
  if (c.source == StageColumn::Source::kBin) a.bin = &*st.bin;
  if (c.source == StageColumn::Source::kPeriod) a.period = &*st.period;
  return a;
}

// ---- Grouping and aggregation ----

// The groups in the order their keys first appear, with the first
// aggregation pass done.
struct Groups {
  std::vector<AggState> aggs;  // parallel to the Spec's aggregates
  std::vector<int64_t> rows;   // rows of each group
  std::vector<Cell> keys;      // the key cells of each group's first row, k per group
  std::vector<uint32_t> gids;  // per source position, its group or kNone; empty unless needed
  int64_t nullKeyRows = 0;

  size_t size() const { return rows.size(); }
};

std::vector<AggState> aggStates(const parser::Table& t, const Spec& spec, const Request& req,
                                RowStages& st) {
  std::vector<AggState> aggs;
  for (size_t i = 0; i < spec.Aggs.size(); ++i) {
    const AggPos& p = req.aggPos[i];
    Access col = p.col >= 0 ? stageAccess(t, req.cols[static_cast<size_t>(p.col)], st) : Access{};
    Access den = p.den >= 0 ? stageAccess(t, req.cols[static_cast<size_t>(p.den)], st) : Access{};
    aggs.emplace_back(p.kind, col, den, spec.Aggs[i].Op, spec.Aggs[i].Column, spec.Aggs[i].Den);
  }
  return aggs;
}

// Finds the group of every source row and feeds the row to the first pass of
// each aggregate. Each kind of key has its own loop: one bin or period label
// is a small dense id, one number column hashes its values, one column its
// cells, and only several columns hash a list of cells.
class Grouping {
 public:
  Grouping(Groups& out, size_t keys, bool keepGids) : out_(out), k_(keys), keepGids_(keepGids) {}

  void all(const Source& src) {
    forEachRow(src, [&](size_t pos, uint32_t row) {
      if (out_.rows.empty()) newGroup(nullptr);
      accept(pos, row, 0);
    });
  }

  void byLabel(const Source& src, const Access& a) {
    std::vector<uint32_t> byId;
    forEachRow(src, [&](size_t pos, uint32_t row) {
      int32_t id = a.labelId(row);
      if (id < 0) {
        ++out_.nullKeyRows;
        return;
      }
      if (static_cast<size_t>(id) >= byId.size()) byId.resize(static_cast<size_t>(id) + 1, kNone);
      uint32_t& gid = byId[static_cast<size_t>(id)];
      if (gid == kNone) {
        Cell key = Cell::Text(a.label(id));
        gid = newGroup(&key);
      }
      accept(pos, row, gid);
    });
  }

  void byNumber(const Source& src, const double* nums) {
    const std::vector<Cell>& keys = out_.keys;
    forEachRow(src, [&](size_t pos, uint32_t row) {
      double v = nums[row];
      if (internal::isNullNumber(v)) {
        ++out_.nullKeyRows;
        return;
      }
      uint64_t bits = KeyBits(v);
      uint64_t h = base::Mix64(bits ^ 0x5bd1e9955bd1e995ULL);
      size_t slot = 0;
      uint32_t gid = index_.find(
          h, [&](uint32_t g) { return KeyBits(keys[g].Number()) == bits; }, slot);
      if (gid == kNone) {
        Cell key = Cell::Number(v);
        gid = newGroup(&key);
        index_.insert(slot, h, gid);
      }
      accept(pos, row, gid);
    });
  }

  void byCell(const Source& src, const ColumnData* data) {
    const std::vector<Cell>& keys = out_.keys;
    forEachRow(src, [&](size_t pos, uint32_t row) {
      Cell c = data->At(row);
      if (c.IsNull()) {
        ++out_.nullKeyRows;
        return;
      }
      uint64_t h = hashCell(c);
      size_t slot = 0;
      uint32_t gid = index_.find(
          h, [&](uint32_t g) { return SameKeyCell(keys[g], c); }, slot);
      if (gid == kNone) {
        gid = newGroup(&c);
        index_.insert(slot, h, gid);
      }
      accept(pos, row, gid);
    });
  }

  void byCells(const Source& src, const std::vector<Access>& keyAccess) {
    const std::vector<Cell>& keys = out_.keys;
    const size_t k = k_;
    std::vector<Cell> cells(k);
    forEachRow(src, [&](size_t pos, uint32_t row) {
      uint64_t h = 0x243F6A8885A308D3ULL;
      for (size_t j = 0; j < k; ++j) {
        cells[j] = keyAccess[j].get(row);
        if (cells[j].IsNull()) {
          ++out_.nullKeyRows;
          return;
        }
        h = base::Mix64(h ^ hashCell(cells[j])) + j;
      }
      size_t slot = 0;
      uint32_t gid = index_.find(
          h,
          [&](uint32_t g) {
            for (size_t j = 0; j < k; ++j) {
              if (!SameKeyCell(keys[g * k + j], cells[j])) return false;
            }
            return true;
          },
          slot);
      if (gid == kNone) {
        gid = newGroup(cells.data());
        index_.insert(slot, h, gid);
      }
      accept(pos, row, gid);
    });
  }

 private:
  uint32_t newGroup(const Cell* keys) {
    uint32_t gid = static_cast<uint32_t>(out_.rows.size());
    out_.rows.push_back(0);
    out_.keys.insert(out_.keys.end(), keys, keys + k_);
    for (AggState& a : out_.aggs) a.addGroup();
    return gid;
  }

  void accept(size_t pos, uint32_t row, uint32_t gid) {
    ++out_.rows[gid];
    for (AggState& a : out_.aggs) a.addA(gid, row);
    if (keepGids_) out_.gids[pos] = gid;
  }

  Groups& out_;
  const size_t k_;
  const bool keepGids_;
  GroupIndex index_;
};

bool anyNeedsSecondPass(const std::vector<AggState>& aggs) {
  return std::any_of(aggs.begin(), aggs.end(),
                     [](const AggState& a) { return a.needsSecondPass(); });
}

// The second pass of the aggregates that need a group-wide quantity first:
// every grouped row again, in source order.
void secondAggregationPass(Groups& groups, const Source& src) {
  for (AggState& a : groups.aggs) {
    if (a.needsSecondPass()) a.beginSecondPass();
  }
  for (size_t p = 0; p < groups.gids.size(); ++p) {
    uint32_t g = groups.gids[p];
    if (g == kNone) continue;
    uint32_t row = src.rowAt(p);
    for (AggState& a : groups.aggs) {
      if (a.needsSecondPass()) a.addB(g, row);
    }
  }
}

// Grouping of the source rows by the groupBy columns, with both aggregation
// passes over them. The group of each row is kept when the second pass or a
// residual group will read the rows again.
Groups groupRows(const parser::Table& t, const Spec& spec, const Request& req, RowStages& st) {
  Groups out;
  out.aggs = aggStates(t, spec, req, st);
  const bool secondPass = anyNeedsSecondPass(out.aggs);
  const bool mayCut = spec.Other && spec.Limit >= 1;
  const bool keepGids = secondPass || mayCut;
  const Source src = st.source();
  if (keepGids) out.gids.assign(src.positions(), kNone);

  std::vector<Access> keys;
  for (size_t p : req.keyPos) keys.push_back(stageAccess(t, req.cols[p], st));
  Grouping grouping(out, keys.size(), keepGids);
  if (keys.empty()) {
    grouping.all(src);
  } else if (keys.size() == 1 && keys[0].source != StageColumn::Source::kBase) {
    grouping.byLabel(src, keys[0]);
  } else if (keys.size() == 1 && keys[0].nums != nullptr) {
    grouping.byNumber(src, keys[0].nums);
  } else if (keys.size() == 1) {
    grouping.byCell(src, keys[0].data);
  } else {
    grouping.byCells(src, keys);
  }
  if (secondPass) secondAggregationPass(out, src);
  return out;
}

// One output row per group, in group order: the key cells, then the
// aggregate cells.
struct GroupTable {
  size_t width = 0;
  std::vector<Cell> cells;  // row after row
  std::vector<std::vector<CellStats>> stats;

  size_t size() const { return stats.size(); }
  const Cell& at(size_t row, size_t col) const { return cells[row * width + col]; }
};

// The aggregate cells of every group; the first that is not a finite number
// ends the run.
base::Expected<GroupTable> aggregateGroups(const Request& req, const Groups& groups) {
  const size_t k = req.keyPos.size();
  const size_t n = groups.size();
  GroupTable out;
  out.width = k + groups.aggs.size();
  out.cells.resize(n * out.width);
  out.stats.assign(n, std::vector<CellStats>(groups.aggs.size()));
  std::string cause;
  for (uint32_t g = 0; g < n; ++g) {
    Cell* row = &out.cells[g * out.width];
    std::copy_n(groups.keys.data() + g * k, k, row);
    for (size_t i = 0; i < groups.aggs.size(); ++i) {
      if (!groups.aggs[i].finish(g, groups.rows[g], row[k + i], out.stats[g][i], cause)) {
        return base::Unexpected(
            base::Error::Wrap("transform: aggregate " + req.outNames[k + i] + " in group " +
                                  groupLabel(groups.keys.data() + g * k, k) + ": " + cause,
                              base::Error(cause)));
      }
    }
  }
  return out;
}

// ---- Sort and limit stages ----

// The sort stage: the groups in the order of the sort rules, ties in group
// order.
std::vector<uint32_t> sortGroups(const Request& req, const GroupTable& table) {
  std::vector<uint32_t> order(table.size());
  for (uint32_t g = 0; g < order.size(); ++g) order[g] = g;
  if (!req.sortRules.empty() && order.size() >= 2) {
    stableSort(order, [&](uint32_t a, uint32_t b) {
      for (size_t r = 0; r < req.sortRules.size(); ++r) {
        int c = CompareValues(table.at(a, req.sortPos[r]), table.at(b, req.sortPos[r]));
        if (c != 0) return req.sortRules[r].Desc ? c > 0 : c < 0;
      }
      return false;
    });
  }
  return order;
}

// What the limit stage keeps of the sorted groups.
struct Cut {
  size_t shown = 0;  // the first groups of the sorted order that stay
  std::optional<Coverage> coverage;
  // The residual row, when there is one: the coverage's OtherLabel as its one
  // key cell, then an aggregate cell and its stats per aggregate.
  bool other = false;
  std::vector<Cell> otherAggs;
  std::vector<CellStats> otherStats;
};

// The input rows of the groups cut from position n of the sorted order on:
// cut group after cut group, each group's rows in their input order.
std::vector<uint32_t> pooledRows(const Groups& groups, const std::vector<uint32_t>& order, size_t n,
                                 const Source& src) {
  const size_t total = order.size();
  std::vector<uint32_t> cutAt(total, kNone);
  std::vector<size_t> start(total - n + 1, 0);
  for (size_t i = n; i < total; ++i) {
    cutAt[order[i]] = static_cast<uint32_t>(i - n);
    start[i - n + 1] = start[i - n] + static_cast<size_t>(groups.rows[order[i]]);
  }
  std::vector<uint32_t> pooled(start.back());
  for (size_t p = 0; p < groups.gids.size(); ++p) {
    uint32_t g = groups.gids[p];
    if (g == kNone || cutAt[g] == kNone) continue;
    pooled[start[cutAt[g]]++] = src.rowAt(p);
  }
  return pooled;
}

// The aggregate cells of the residual row into cut, each computed afresh over
// the pooled rows.
base::Expected<void> residualRow(const Request& req, const Groups& groups,
                                 const std::vector<uint32_t>& pooled, Cut& cut) {
  const size_t k = req.keyPos.size();
  cut.other = true;
  cut.otherAggs.assign(groups.aggs.size(), Cell::Null());
  cut.otherStats.resize(groups.aggs.size());
  std::string cause;
  for (size_t i = 0; i < groups.aggs.size(); ++i) {
    AggState a = groups.aggs[i].fresh();
    a.addGroup();
    for (uint32_t row : pooled) a.addA(0, row);
    if (a.needsSecondPass()) {
      a.beginSecondPass();
      for (uint32_t row : pooled) a.addB(0, row);
    }
    if (!a.finish(0, static_cast<int64_t>(pooled.size()), cut.otherAggs[i], cut.otherStats[i],
                  cause)) {
      return base::Unexpected(base::Error::Wrap("transform: aggregate " + req.outNames[k + i] +
                                                    " in the residual \"Other\" group: " + cause,
                                                base::Error(cause)));
    }
  }
  return {};
}

// The limit stage: a limit below the number of groups keeps the first groups
// and, with "other", folds the rest into one residual row.
base::Expected<Cut> limitGroups(const Spec& spec, const Request& req, const Source& src,
                                const Groups& groups, const GroupTable& table,
                                const std::vector<uint32_t>& order) {
  const size_t total = order.size();
  Cut cut;
  cut.shown = total;
  if (spec.Limit < 1 || static_cast<uint64_t>(spec.Limit) >= total) return cut;
  const size_t n = static_cast<size_t>(spec.Limit);
  Coverage cov;
  cov.TotalGroups = static_cast<int64_t>(total);
  cov.Other = spec.Other;
  for (int64_t r : groups.rows) cov.TotalRows += r;
  cut.shown = n;
  if (!spec.Other) {
    cov.ShownGroups = static_cast<int64_t>(n);
    for (size_t i = 0; i < n; ++i) cov.ShownRows += groups.rows[order[i]];
    cut.coverage = cov;
    return cut;
  }
  if (spec.GroupBy.size() != 1) {
    return fail("transform: \"other\" residual group requires exactly one groupBy column (got " +
                std::to_string(spec.GroupBy.size()) + ") — merge the extra dimensions first");
  }
  if (req.cols[req.keyPos[0]].meta.Type != Type::kString) {
    return fail("transform: \"other\" residual group needs a string groupBy column, " +
                base::Quote(spec.GroupBy[0]) + " is " +
                stageTypeName(req.cols, static_cast<int>(req.keyPos[0])) +
                " — aggregate numeric/date/boolean dimensions differently");
  }
  cov.OtherLabel = residualLabel(table.cells, table.width, total);
  ORVINTA_RETURN_IF_ERROR(residualRow(req, groups, pooledRows(groups, order, n, src), cut));
  cov.OtherGroups = static_cast<int64_t>(total - n);
  cov.ShownGroups = static_cast<int64_t>(n + 1);
  cov.ShownRows = cov.TotalRows;
  cut.coverage = cov;
  return cut;
}

// ---- The output record ----

base::Expected<DetailedOutput> outputRecord(const Spec& spec, const Request& req,
                                            const RowStages& st, const Groups& groups,
                                            GroupTable table, const std::vector<uint32_t>& order,
                                            Cut cut) {
  const size_t k = req.keyPos.size();
  const size_t width = table.width;
  DetailedOutput out;
  std::vector<parser::Column> outCols;
  for (size_t j = 0; j < k; ++j) {
    outCols.push_back({spec.GroupBy[j], req.cols[req.keyPos[j]].meta.Type});
  }
  for (size_t i = k; i < width; ++i) outCols.push_back({req.outNames[i], Type::kNumber});
  std::vector<parser::ColumnBuilder> builders;
  for (const parser::Column& c : outCols) builders.emplace_back(c.Type);
  const size_t outRows = cut.shown + (cut.other ? 1 : 0);
  for (auto& b : builders) b.Reserve(outRows);
  out.AggStats.reserve(outRows);
  for (size_t i = 0; i < cut.shown; ++i) {
    const Cell* row = &table.cells[order[i] * width];
    for (size_t c = 0; c < width; ++c) builders[c].Append(row[c]);
    out.AggStats.push_back(std::move(table.stats[order[i]]));
  }
  if (cut.other) {
    builders[0].Append(Cell::Text(cut.coverage->OtherLabel));
    for (size_t i = 0; i < cut.otherAggs.size(); ++i) builders[k + i].Append(cut.otherAggs[i]);
    out.AggStats.push_back(std::move(cut.otherStats));
  }
  std::vector<parser::ColumnPtr> data;
  for (auto& b : builders) data.push_back(b.Finish());
  ORVINTA_ASSIGN_OR_RETURN(out.Table,
                           parser::Table::Make(std::move(outCols), std::move(data), {}, outRows));
  out.Coverage = std::move(cut.coverage);
  out.NullKeyRows = groups.nullKeyRows;
  if (spec.Filter) {
    Sample s;
    s.Total = st.inputRows;
    s.Included = st.included;
    if (s.Included < 0) {
      s.Included = groups.nullKeyRows;
      for (int64_t r : groups.rows) s.Included += r;
    }
    s.Excluded = s.Total - s.Included;
    s.Filter = spec.Filter->Describe();
    out.Sample = std::move(s);
  }
  return out;
}

}  // namespace

base::Expected<DetailedOutput> ApplyDetailed(const parser::Table& t, Spec& spec) {
  if (isPassThrough(spec)) {
    DetailedOutput out;
    out.Table = t;
    return out;
  }
  ORVINTA_ASSIGN_OR_RETURN(const Request req, checkRequest(t, spec));
  RowStages stages = rowStages(t, spec, req.rows);
  Groups groups = groupRows(t, spec, req, stages);
  ORVINTA_ASSIGN_OR_RETURN(GroupTable table, aggregateGroups(req, groups));
  const std::vector<uint32_t> order = sortGroups(req, table);
  ORVINTA_ASSIGN_OR_RETURN(Cut cut, limitGroups(spec, req, stages.source(), groups, table, order));
  return outputRecord(spec, req, stages, groups, std::move(table), order, std::move(cut));
}

}  // namespace orvinta::transform
