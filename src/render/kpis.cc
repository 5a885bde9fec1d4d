#include "render/internal/kpis.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/number.h"
#include "base/time.h"
#include "parser/parser.h"

namespace orvinta::render {
namespace {

std::string formatCount(size_t n) { return std::to_string(n); }

// "YYYY-MM-DD" of the day a point falls on in UTC.
std::string utcDate(const base::Time& t) {
  base::CivilDate d = base::CivilFromDays(t.UTCDays());
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", static_cast<long long>(d.year), d.month,
                d.day);
  return buf;
}

}  // namespace

std::string formatDateRange(const base::Time& from, const base::Time& to) {
  std::string out = utcDate(from);
  if (from == to) return out;
  out += " — ";
  out += utcDate(to);
  return out;
}

std::vector<kpiData> buildKPIs(std::span<const plan::NamedTable> tables, const labels& l) {
  if (tables.empty()) return {};
  size_t rows = 0;
  size_t fields = 0;
  std::optional<base::Time> earliest;
  std::optional<base::Time> latest;
  for (const plan::NamedTable& nt : tables) {
    const parser::Table& t = nt.Table;
    rows += t.RowCount();
    fields += t.ColumnCount();
    for (size_t c = 0; c < t.ColumnCount(); ++c) {
      if (t.Columns()[c].Type != parser::Type::kDate) continue;
      const parser::ColumnData& data = t.Data(c);
      for (size_t r = 0; r < data.Size(); ++r) {
        const parser::Cell cell = data.At(r);
        if (!cell.IsText()) continue;
        std::optional<base::Time> at = parser::TryParseDate(cell.Text());
        if (!at) continue;
        if (!earliest || *at < *earliest) earliest = *at;
        if (!latest || *latest < *at) latest = *at;
      }
    }
  }
  const std::string across = l.KPIAcrossDatasets(static_cast<int64_t>(tables.size()));
  std::vector<kpiData> tiles = {
      {std::string(l.KPIObservations), formatCount(rows), across},
      {std::string(l.KPIFields), formatCount(fields), across},
  };
  if (earliest) {
    tiles.push_back({std::string(l.KPIPeriod), formatDateRange(*earliest, *latest),
                     std::string(l.KPIDatesFound)});
  }
  return tiles;
}

std::optional<valuesTable> buildValuesTable(const parser::Table& table, const labels& l) {
  const size_t total = table.RowCount();
  if (total == 0) return std::nullopt;
  valuesTable out;
  for (const parser::Column& c : table.Columns()) out.Headers.push_back(c.Name);
  const size_t shown = std::min(total, kMaxValuesRows);
  if (shown < total) {
    out.ShownNote = std::string(l.ValuesTruncated) + " (" + std::to_string(shown) + " / " +
                    std::to_string(total) + ")";
  }
  out.Rows.reserve(shown);
  for (size_t r = 0; r < shown; ++r) {
    std::vector<std::string>& row = out.Rows.emplace_back();
    row.reserve(table.ColumnCount());
    for (size_t c = 0; c < table.ColumnCount(); ++c) {
      const parser::Cell cell = table.At(r, c);
      switch (cell.Kind()) {
        case parser::CellKind::kNull:
          row.emplace_back("—");
          break;
        case parser::CellKind::kNumber:
          row.push_back(base::FormatFloatPlain(cell.Number()));
          break;
        case parser::CellKind::kBool:
          row.emplace_back(cell.Bool() ? "true" : "false");
          break;
        case parser::CellKind::kText:
          row.emplace_back(cell.Text());
          break;
      }
    }
  }
  return out;
}

}  // namespace orvinta::render
