// The brief computations: threshold_step, ratio_of_sums and rank_table.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/big_alloc.h"
#include "base/hash.h"
#include "base/number.h"
#include "base/text.h"
#include "report/internal/brief.h"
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

// ---- threshold_step ----

// One distinct load as its measurements stream by: what the answer needs of
// them, so that only loads measured with differing values are gathered
// again. The load itself is its key: the bits of x, -0 stored as 0.
// Measurements whose slots are asked for ahead of their writes.
constexpr size_t kPrefetchRows = 16;

struct loadSlot {
  uint64_t key = 0;
  double maxY = 0;  // the representative's value
  // The first row with maxY, plus one (0: an empty slot), and in the top bit
  // whether some value differs: a value that differs from the first one
  // differs from the maximum at its arrival, or the maximum moved before.
  uint64_t rowBits = 0;

  static constexpr uint64_t kDistinct = uint64_t{1} << 63;
  bool empty() const noexcept { return rowBits == 0; }
  double x() const noexcept { return std::bit_cast<double>(key); }
  int64_t row() const noexcept { return static_cast<int64_t>((rowBits & ~kDistinct) - 1); }
  bool distinct() const noexcept { return (rowBits & kDistinct) != 0; }
};

// The loads of one table: open addressing with linear probing, sized once
// for every row at half load on zeroed huge pages (a table of all-distinct
// loads never rehashes; pages of a few loads are never touched).
class loadTable {
 public:
  explicit loadTable(size_t rows) {
    size_t n = kMinSlots;
    while (n < rows * 2) n *= 2;
    mask_ = n - 1;
    bytes_ = n * sizeof(loadSlot);
    if (bytes_ >= base::kBigBlock) {
      slots_ = static_cast<loadSlot*>(base::MapHuge(bytes_));  // zeroed by the system
    }
    if (slots_ == nullptr) {
      small_.assign(n, loadSlot{});
      slots_ = small_.data();
    } else {
      mapped_ = true;
    }
  }
  ~loadTable() {
    if (mapped_) base::UnmapHuge(slots_, base::HugeRoundUp(bytes_));
  }
  loadTable(const loadTable&) = delete;
  loadTable& operator=(const loadTable&) = delete;

  // The first slot to probe for a load, and a hint to the memory system
  // that it is about to be written.
  size_t home(uint64_t key) const noexcept {
    const size_t i = base::Mix64(key) & mask_;
    __builtin_prefetch(&slots_[i], 1);
    return i;
  }
  // Records one measurement of row k of the load key, probing from i.
  void add(uint64_t key, size_t i, double y, size_t k) noexcept {
    while (true) {
      loadSlot& s = slots_[i];
      if (s.empty()) {
        s = loadSlot{key, y, k + 1};
        ++used_;
        return;
      }
      if (s.key == key) {
        if (y != s.maxY) s.rowBits |= loadSlot::kDistinct;
        if (y > s.maxY) {
          s.maxY = y;
          s.rowBits = (k + 1) | loadSlot::kDistinct;
        }
        return;
      }
      i = (i + 1) & mask_;
    }
  }
  // The slot of a recorded load.
  const loadSlot& find(double x) const noexcept {
    const uint64_t key = transform::KeyBits(x);
    size_t i = base::Mix64(key) & mask_;
    while (slots_[i].empty() || slots_[i].key != key) i = (i + 1) & mask_;
    return slots_[i];
  }
  size_t index(const loadSlot& s) const noexcept { return static_cast<size_t>(&s - slots_); }
  std::span<const loadSlot> slots() const noexcept { return {slots_, mask_ + 1}; }
  size_t used() const noexcept { return used_; }

 private:
  static constexpr size_t kMinSlots = 16;
  loadSlot* slots_ = nullptr;
  size_t mask_ = 0;
  size_t bytes_ = 0;
  size_t used_ = 0;
  bool mapped_ = false;
  std::vector<loadSlot> small_;
};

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
  loadTable loads(rows);
  {
    // The slot of a measurement is asked for a few rows before it is
    // written, so that the misses of a large table overlap. Measurements
    // reach their slots in row order.
    struct pending {
      uint64_t key;
      size_t slot;
      double y;
      size_t k;
    };
    pending ring[kPrefetchRows];
    size_t pushed = 0, done = 0;
    for (size_t k = 0; k < rows; ++k) {
      double x, y;
      if (!xs.At(k, x) || !ys.At(k, y)) continue;
      if (pushed - done == kPrefetchRows) {
        const pending& p = ring[done++ % kPrefetchRows];
        loads.add(p.key, p.slot, p.y, p.k);
      }
      const uint64_t key = transform::KeyBits(x);
      ring[pushed++ % kPrefetchRows] = pending{key, loads.home(key), y, k};
    }
    while (done < pushed) {
      const pending& p = ring[done++ % kPrefetchRows];
      loads.add(p.key, p.slot, p.y, p.k);
    }
    step.NValid = static_cast<int64_t>(pushed);
  }
  step.NExcluded = static_cast<int64_t>(rows) - step.NValid;

  if (step.NValid == 0) {
    out.Insufficient = kInsufficientNoPairsXY;
    out.Value = thresholdTree(c, step);
    out.ThresholdStep = std::move(step);
    return {};
  }

  // Within is the largest load whose every value is at most the threshold;
  // Next the smallest load above it. No order of all loads is needed.
  const loadSlot* within = nullptr;
  size_t distinct = 0;
  for (const loadSlot& s : loads.slots()) {
    if (s.empty()) continue;
    distinct += s.distinct();
    if (s.maxY <= threshold) {
      ++step.NWithin;
      if (within == nullptr || s.x() > within->x()) within = &s;
    }
  }
  if (within != nullptr) {
    step.Within = BriefObservation{within->row(), within->x(), within->maxY};
    const loadSlot* next = nullptr;
    for (const loadSlot& s : loads.slots()) {
      if (!s.empty() && s.x() > within->x() && (next == nullptr || s.x() < next->x())) {
        next = &s;
      }
    }
    if (next != nullptr) step.Next = BriefObservation{next->row(), next->x(), next->maxY};
  }

  if (distinct > 0) {
    // Gather the measurements of the loads with differing values, in load
    // order; each is sorted by value, then row.
    std::vector<const loadSlot*> order;
    order.reserve(distinct);
    for (const loadSlot& s : loads.slots()) {
      if (!s.empty() && s.distinct()) order.push_back(&s);
    }
    std::sort(order.begin(), order.end(),
              [](const loadSlot* a, const loadSlot* b) { return a->x() < b->x(); });
    std::unordered_map<size_t, size_t> position;  // slot index -> index in order
    position.reserve(order.size());
    for (size_t i = 0; i < order.size(); ++i) position.emplace(loads.index(*order[i]), i);
    std::vector<std::vector<std::pair<double, int64_t>>> members(order.size());
    for (size_t k = 0; k < rows; ++k) {
      double x, y;
      if (!xs.At(k, x) || !ys.At(k, y)) continue;
      const loadSlot& s = loads.find(x);
      if (!s.distinct()) continue;
      members[position.find(loads.index(s))->second].emplace_back(y, static_cast<int64_t>(k));
    }
    step.Ambiguous.reserve(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
      auto& m = members[i];
      std::sort(m.begin(), m.end());  // by value, then row
      BriefAmbiguity a;
      a.X = order[i]->x();
      a.Ys.reserve(m.size());
      a.Rows.reserve(m.size());
      for (const auto& [y, row] : m) {
        a.Ys.push_back(y);
        a.Rows.push_back(row);
      }
      step.Ambiguous.push_back(std::move(a));
      std::vector<std::pair<double, int64_t>>().swap(m);
    }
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

}  // namespace

void execRankTable(const parser::Table& t, const plan::BriefComputation& c, BriefResult& out) {
  const std::string_view labelName = c.Columns.size() > 0 ? c.Columns[0] : std::string_view();
  const std::string_view valueName = c.Columns.size() > 1 ? c.Columns[1] : std::string_view();
  const int labelCol = t.ColumnIndex(labelName);
  const int valueCol = t.ColumnIndex(valueName);

  // The order is total (value, label bytes, row), so a cut keeps only the
  // first rows in that order: a bounded heap whose top is the last kept row.
  const bool asc = c.Sort == "asc";
  auto before = [asc](const rankCandidate& a, const rankCandidate& b) {
    if (a.value != b.value) return asc ? a.value < b.value : a.value > b.value;
    if (a.label != b.label) return a.label < b.label;
    return a.row < b.row;
  };
  const bool cut = c.Limit > 0;
  const size_t keepAtMost = cut ? static_cast<size_t>(c.Limit) : SIZE_MAX;
  base::BigVector<rankCandidate> kept;
  int64_t total = 0;
  if (labelCol >= 0 && valueCol >= 0) {
    const parser::ColumnData& labels = t.Data(static_cast<size_t>(labelCol));
    const finiteColumn values(t, valueCol);
    const size_t rows = t.RowCount();
    if (!cut) kept.reserve(rows);
    for (size_t k = 0; k < rows; ++k) {
      double v;
      if (!values.At(k, v)) continue;
      const parser::Cell l = labels.At(k);
      if (!l.IsText() || l.Text().empty()) continue;
      ++total;
      const rankCandidate cand{v, static_cast<int64_t>(k), l.Text()};
      if (kept.size() < keepAtMost) {
        kept.push_back(cand);
        if (cut) std::push_heap(kept.begin(), kept.end(), before);
      } else if (before(cand, kept.front())) {
        std::pop_heap(kept.begin(), kept.end(), before);
        kept.back() = cand;
        std::push_heap(kept.begin(), kept.end(), before);
      }
    }
  }
  if (cut) {
    std::sort_heap(kept.begin(), kept.end(), before);
  } else {
    std::sort(kept.begin(), kept.end(), before);
  }

  BriefRankTable rank;
  rank.Limit = c.Limit;
  rank.NTotal = total;
  if (kept.empty()) out.Insufficient = kInsufficientRankEmpty;
  rank.Rows.reserve(kept.size());
  base::AdviseHugePages(rank.Rows.data(), kept.size() * sizeof(BriefRankRow));
  size_t labelBytes = 0;
  for (const rankCandidate& k : kept) {
    labelBytes += k.label.size();
    rank.Rows.push_back(BriefRankRow{k.row, std::string(k.label), k.value});
  }
  base::BigVector<rankCandidate>().swap(kept);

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
  out.Value = std::move(b).Finish();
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
