// Column names, column typing with diagnostics, and table building.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>

#include "base/hash.h"
#include "base/text.h"
#include "parser/internal/build.h"
#include "parser/parser.h"

namespace orvinta::parser {

const base::Error& ErrEmptyInput() {
  static const base::Error e = base::Error::Sentinel("parser: input is empty");
  return e;
}

const base::Error& ErrInputChanged() {
  static const base::Error e = base::Error::Sentinel(
      "parser: the input changed while it was read — run again once nothing writes to it");
  return e;
}

namespace {
constexpr std::string_view kFormatNames[] = {"csv", "json", "md", "toml", "yaml", "text"};
constexpr size_t kMaxSamples = 5;
}  // namespace

std::string_view FormatName(Format f) noexcept { return kFormatNames[static_cast<size_t>(f)]; }

bool ParseFormat(std::string_view name, Format& out) noexcept {
  for (size_t i = 0; i < std::size(kFormatNames); ++i) {
    if (name == kFormatNames[i]) {
      out = static_cast<Format>(i);
      return true;
    }
  }
  return false;
}

namespace {

// The first blank or repeated name, found with an open-addressing index of
// 1-based positions (0 is empty) that is never more than half full.
template <class Slot>
base::Expected<void> validateNames(std::span<const std::string> names) {
  std::vector<Slot> slots(std::bit_ceil(std::max<size_t>(2 * names.size(), 16)), 0);
  const size_t mask = slots.size() - 1;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (trimSpace(name).empty()) {
      return base::Unexpected("column " + std::to_string(i + 1) + " has an empty name");
    }
    if (name.size() > kMaxColumnNameBytes) {
      return base::Unexpected("column " + std::to_string(i + 1) + " has a name of " +
                              std::to_string(name.size()) + " bytes, over the limit of " +
                              std::to_string(kMaxColumnNameBytes) +
                              " — shorten the name in the source data");
    }
    size_t at = base::HashBytes(name) & mask;
    for (; slots[at] != 0; at = (at + 1) & mask) {
      const size_t earlier = slots[at];
      if (names[earlier - 1] == name) {
        return base::Unexpected("duplicate column name " + base::Quote(name) + " (columns " +
                                std::to_string(earlier) + " and " + std::to_string(i + 1) +
                                ") — rename one of the columns in the source data");
      }
    }
    slots[at] = static_cast<Slot>(i + 1);
  }
  return {};
}

}  // namespace

base::Expected<void> ValidateColumnNames(std::span<const std::string> names) {
  if (names.size() < std::numeric_limits<uint32_t>::max()) return validateNames<uint32_t>(names);
  return validateNames<size_t>(names);
}

void cellsToValues(std::span<const std::string_view> cells, RawRows& rows) {
  rows.BeginRow();
  for (std::string_view c : cells) {
    std::string_view t = trimSpace(c);
    rows.Append(t.empty() ? RawValue::Missing() : RawValue::Text(t));
  }
}

std::optional<Type> KindStats::candidate() const {
  std::optional<Type> best;
  int64_t bestCount = 0;
  for (Type t : {Type::kBoolean, Type::kDate, Type::kNumber}) {
    if (counts[static_cast<int>(t)] > bestCount) {
      bestCount = counts[static_cast<int>(t)];
      best = t;
    }
  }
  return best;
}

void DiagBuilder::observeTextSlow(int64_t row, std::string_view text) {
  int hint = valueHint(text);
  if (hint != 0) {
    if (hintCounts_[hint]++ == 0) hintOrder_[hintSeen_++] = hint;
  }
  if (samples_.size() >= kMaxSamples) return;
  bool take = candidate_ ? textKind(trimSpace(text)) != *candidate_ : hint != 0;
  if (take) samples_.push_back(CellRef{row, std::string(text)});
}

void DiagBuilder::observe(int64_t row, const RawValue& v, std::string& buf) {
  if (v.kind == RawKind::kText) {
    observeText(row, v.text);
    return;
  }
  if (samples_.size() >= kMaxSamples || !candidate_) return;
  KindOf k = valueKind(v);
  if ((k.ok ? k.type : Type::kString) != *candidate_) {
    samples_.push_back(CellRef{row, std::string(textForm(v, buf))});
  }
}

void DiagBuilder::append(const DiagBuilder& later, int64_t rowsBefore) {
  for (int i = 0; i < later.hintSeen_; ++i) {
    const int h = later.hintOrder_[i];
    if (hintCounts_[h] == 0) hintOrder_[hintSeen_++] = h;
    hintCounts_[h] += later.hintCounts_[h];
  }
  for (const CellRef& s : later.samples_) {
    if (samples_.size() >= kMaxSamples) break;
    samples_.push_back(CellRef{s.Row + rowsBefore, s.Value});
  }
}

std::optional<ColumnDiag> DiagBuilder::finish(std::string name, const KindStats& stats) {
  // Larger counts first, ties in order of first appearance (a stable
  // insertion sort of at most eight hints).
  for (int i = 1; i < hintSeen_; ++i) {
    for (int j = i; j > 0 && hintCounts_[hintOrder_[j]] > hintCounts_[hintOrder_[j - 1]]; --j) {
      std::swap(hintOrder_[j], hintOrder_[j - 1]);
    }
  }
  ColumnDiag d;
  for (int i = 0; i < hintSeen_; ++i) {
    int h = hintOrder_[i];
    d.Reasons.push_back(std::string(hintText(h)) + " (" + std::to_string(hintCounts_[h]) +
                        " value(s))");
  }
  if (d.Reasons.empty() && samples_.empty()) return std::nullopt;
  d.Name = std::move(name);
  d.Type = Type::kString;
  d.Total = stats.total;
  if (candidate_) {
    d.Candidate = std::string(TypeName(*candidate_));
    d.Recognized = stats.counts[static_cast<int>(*candidate_)];
  }
  d.Unresolved = d.Total - d.Recognized;
  d.Samples = std::move(samples_);
  return d;
}

std::pair<Type, std::optional<ColumnDiag>> inferDiag(const std::string& name, const RawRows& rows,
                                                     size_t i) {
  KindStats stats;
  const size_t n = rows.RowCount();
  for (size_t r = 0; r < n; ++r) {
    auto row = rows.Row(r);
    if (i < row.size() && row[i].kind != RawKind::kMissing) stats.add(valueKind(row[i]));
  }
  Type type = stats.type();
  if (type != Type::kString || stats.total == 0) return {type, std::nullopt};
  DiagBuilder diag(stats.candidate());
  std::string buf;
  for (size_t r = 0; r < n; ++r) {
    auto row = rows.Row(r);
    if (i < row.size() && row[i].kind != RawKind::kMissing) {
      diag.observe(static_cast<int64_t>(r + 1), row[i], buf);
    }
  }
  return {type, diag.finish(name, stats)};
}

base::Expected<Table> buildTable(std::vector<std::string> names, const RawRows& rows,
                                 TextHeap heap) {
  ORVINTA_RETURN_IF_ERROR(ValidateColumnNames(names));
  const size_t n = rows.RowCount();
  std::vector<Column> columns;
  std::vector<ColumnPtr> data;
  std::vector<ColumnDiag> inference;
  columns.reserve(names.size());
  data.reserve(names.size());
  std::string buf;
  // Columns without any value are alike: one text column of nulls serves
  // them all.
  ColumnPtr allMissing;
  auto hasValue = [&rows, n](size_t i) {
    for (size_t r = 0; r < n; ++r) {
      auto row = rows.Row(r);
      if (i < row.size() && row[i].kind != RawKind::kMissing) return true;
    }
    return false;
  };
  for (size_t i = 0; i < names.size(); ++i) {
    if (!hasValue(i)) {
      if (allMissing == nullptr) {
        ColumnBuilder b(Type::kString, heap);
        for (size_t r = 0; r < n; ++r) b.AppendNull();
        allMissing = b.Finish();
      }
      columns.push_back(Column{std::move(names[i]), Type::kString});
      data.push_back(allMissing);
      continue;
    }
    auto [type, diag] = inferDiag(names[i], rows, i);
    if (diag) inference.push_back(std::move(*diag));
    ColumnBuilder b(type, heap);
    b.Reserve(n);
    for (size_t r = 0; r < n; ++r) {
      auto row = rows.Row(r);
      if (i < row.size()) {
        b.Append(NormalizeValue(row[i], type, buf));
      } else {
        b.AppendNull();
      }
    }
    columns.push_back(Column{std::move(names[i]), type});
    data.push_back(b.Finish());
  }
  return Table::Make(std::move(columns), std::move(data), std::move(inference), n);
}

}  // namespace orvinta::parser
