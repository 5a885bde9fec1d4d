// The brief computations: threshold_step, ratio_of_sums and rank_table.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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

// One distinct load: what the answer needs of its measurements, kept as they
// stream by, so that only loads measured with differing values are gathered
// again.
struct loadGroup {
  double x = 0;
  double firstY = 0;
  double maxY = 0;        // the representative's value
  int64_t maxRow = 0;     // the first row with maxY
  int64_t count = 0;      // measurements
  bool distinct = false;  // some value differs from firstY
};

// Open addressing over the key bits of the loads (0 and -0 one key), linear
// probing, grown at half load.
class loadIndex {
 public:
  loadIndex() { resize(kInitialSlots); }

  // The group of key, or a new one made by make when absent.
  template <class Make>
  size_t findOrAdd(uint64_t key, Make&& make) {
    size_t i = base::Mix64(key) & mask_;
    while (true) {
      slot& s = slots_[i];
      if (s.group == kEmpty) {
        s.key = key;
        s.group = make();
        if (++used_ * 2 > slots_.size()) resize(slots_.size() * 2);
        return s.group;
      }
      if (s.key == key) return s.group;
      i = (i + 1) & mask_;
    }
  }
  // The group of key; kEmpty when absent.
  size_t find(uint64_t key) const {
    size_t i = base::Mix64(key) & mask_;
    while (true) {
      const slot& s = slots_[i];
      if (s.group == kEmpty || s.key == key) return s.group;
      i = (i + 1) & mask_;
    }
  }

  static constexpr size_t kEmpty = SIZE_MAX;

 private:
  static constexpr size_t kInitialSlots = 1024;
  struct slot {
    uint64_t key = 0;
    size_t group = kEmpty;
  };
  void resize(size_t n) {
    std::vector<slot> old = std::move(slots_);
    slots_.assign(n, slot{});
    mask_ = n - 1;
    for (const slot& s : old) {
      if (s.group == kEmpty) continue;
      size_t i = base::Mix64(s.key) & mask_;
      while (slots_[i].group != kEmpty) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  std::vector<slot> slots_;
  size_t mask_ = 0;
  size_t used_ = 0;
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
  std::vector<loadGroup> groups;
  loadIndex index;
  size_t distinctGroups = 0;
  for (size_t k = 0; k < rows; ++k) {
    double x, y;
    if (!xs.At(k, x) || !ys.At(k, y)) {
      ++step.NExcluded;
      continue;
    }
    ++step.NValid;
    const size_t g = index.findOrAdd(transform::KeyBits(x), [&] {
      // +0.0 makes -0 the zero it is equal to.
      groups.push_back(
          loadGroup{.x = x + 0.0, .firstY = y, .maxY = y, .maxRow = static_cast<int64_t>(k)});
      return groups.size() - 1;
    });
    loadGroup& lg = groups[g];
    if (lg.count > 0) {
      if (!lg.distinct && y != lg.firstY) {
        lg.distinct = true;
        ++distinctGroups;
      }
      if (y > lg.maxY) {
        lg.maxY = y;
        lg.maxRow = static_cast<int64_t>(k);
      }
    }
    ++lg.count;
  }

  if (step.NValid == 0) {
    out.Insufficient = kInsufficientNoPairsXY;
    out.Value = thresholdTree(c, step);
    out.ThresholdStep = std::move(step);
    return {};
  }

  // Within is the largest load whose every value is at most the threshold;
  // Next the smallest load above it. No order of all loads is needed.
  const loadGroup* within = nullptr;
  for (const loadGroup& lg : groups) {
    if (lg.maxY <= threshold) {
      ++step.NWithin;
      if (within == nullptr || lg.x > within->x) within = &lg;
    }
  }
  if (within != nullptr) {
    step.Within = BriefObservation{within->maxRow, within->x, within->maxY};
    const loadGroup* next = nullptr;
    for (const loadGroup& lg : groups) {
      if (lg.x > within->x && (next == nullptr || lg.x < next->x)) next = &lg;
    }
    if (next != nullptr) step.Next = BriefObservation{next->maxRow, next->x, next->maxY};
  }

  if (distinctGroups > 0) {
    // Gather the measurements of the loads with differing values.
    std::vector<size_t> slotOf(groups.size(), loadIndex::kEmpty);
    std::vector<size_t> order;
    order.reserve(distinctGroups);
    for (size_t g = 0; g < groups.size(); ++g) {
      if (groups[g].distinct) order.push_back(g);
    }
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return groups[a].x < groups[b].x; });
    std::vector<std::vector<std::pair<double, int64_t>>> members(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
      slotOf[order[i]] = i;
      members[i].reserve(static_cast<size_t>(groups[order[i]].count));
    }
    for (size_t k = 0; k < rows; ++k) {
      double x, y;
      if (!xs.At(k, x) || !ys.At(k, y)) continue;
      const size_t slot = slotOf[index.find(transform::KeyBits(x))];
      if (slot != loadIndex::kEmpty) members[slot].emplace_back(y, static_cast<int64_t>(k));
    }
    step.Ambiguous.reserve(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
      auto& m = members[i];
      std::sort(m.begin(), m.end());  // by value, then row
      BriefAmbiguity a;
      a.X = groups[order[i]].x;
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

  std::vector<rankCandidate> cands;
  if (labelCol >= 0 && valueCol >= 0) {
    const parser::ColumnData& labels = t.Data(static_cast<size_t>(labelCol));
    const finiteColumn values(t, valueCol);
    const size_t rows = t.RowCount();
    for (size_t k = 0; k < rows; ++k) {
      double v;
      if (!values.At(k, v)) continue;
      const parser::Cell l = labels.At(k);
      if (!l.IsText() || l.Text().empty()) continue;
      cands.push_back(rankCandidate{v, static_cast<int64_t>(k), l.Text()});
    }
  }

  BriefRankTable rank;
  rank.Limit = c.Limit;
  rank.NTotal = static_cast<int64_t>(cands.size());
  if (cands.empty()) {
    out.Insufficient = kInsufficientRankEmpty;
  } else {
    // The order is total (value, label bytes, row), so a cut needs only the
    // first rows in order.
    const bool asc = c.Sort == "asc";
    auto before = [asc](const rankCandidate& a, const rankCandidate& b) {
      if (a.value != b.value) return asc ? a.value < b.value : a.value > b.value;
      if (a.label != b.label) return a.label < b.label;
      return a.row < b.row;
    };
    size_t keep = cands.size();
    if (c.Limit > 0 && static_cast<uint64_t>(c.Limit) < cands.size()) {
      keep = static_cast<size_t>(c.Limit);
      std::partial_sort(cands.begin(), cands.begin() + static_cast<ptrdiff_t>(keep), cands.end(),
                        before);
    } else {
      std::sort(cands.begin(), cands.end(), before);
    }
    rank.Rows.reserve(keep);
    for (size_t i = 0; i < keep; ++i) {
      rank.Rows.push_back(BriefRankRow{cands[i].row, std::string(cands[i].label), cands[i].value});
    }
  }

  const bool rowKey = labelName != "row" && valueName != "row";
  jsonx::ValueBuilder b;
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
