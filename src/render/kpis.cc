/*
 * Builds the summary tiles above the page and the plain-text values table shown with a chart.
 * buildKPIs sums rows and columns over all named tables and, when any date column holds a text
 * cell that parses as a date, adds a period tile whose range comes from datesOf. datesOf splits
 * each date column into chunks read in parallel, each into its own span, then merges the spans in
 * chunk order. buildValuesTable writes at most kMaxValuesRows rows as strings and notes the cut
 * when rows are dropped.
 */
#include "render/internal/kpis.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/number.h"
#include "base/parallel.h"
#include "base/time.h"
#include "parser/parser.h"

namespace orvinta::render {
namespace {

std::string formatCount(size_t n) { return std::to_string(n); }

// "YYYY-MM-DD" of the day a point falls on in UTC.
std::string utcDate(const base::Time& t) {
  base::CivilDate d = base::CivilFromDays(t.UTCDays());
  char buf[32];
  // The year is widened to long long so that it matches the %lld conversion, and %04lld pads it to
  // four digits.
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", static_cast<long long>(d.year), d.month,
                d.day);
  return buf;
}

// The earliest and latest point among the date cells of a table.
struct dateSpan {
  std::optional<base::Time> earliest;
  std::optional<base::Time> latest;

  void add(const base::Time& at) {
    // Only strict comparisons replace a bound, so on a tie the point seen first stays.
    if (!earliest || at < *earliest) earliest = at;
    if (!latest || *latest < at) latest = at;
  }
  // The span of this part and a later one: an earlier part's point wins a
  // tie, as reading the cells in order would have it.
  void add(const dateSpan& later) {
    // A part may hold no date at all, hence the checks; strict comparisons keep the earlier part's
    // point on a tie.
    if (later.earliest && (!earliest || *later.earliest < *earliest)) earliest = later.earliest;
    if (later.latest && (!latest || *latest < *later.latest)) latest = later.latest;
  }
};

// Rows of a date column read by one task: parsing every cell of a large
// table is the longest step of rendering it.
constexpr size_t kDateChunkRows = size_t{1} << 16;

dateSpan datesOf(const parser::ColumnData& data) {
  // One span per chunk, indexed by the chunk number k, so the tasks write separate slots and need
  // no lock.
  std::vector<dateSpan> parts(base::ChunkCount(data.Size(), kDateChunkRows));
  base::ParallelChunks(data.Size(), kDateChunkRows, [&](size_t k, size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) {
      const parser::Cell cell = data.At(r);
      // Only text cells are parsed; null, number and bool cells of a date column are skipped, as
      // are texts that do not parse.
      if (!cell.IsText()) continue;
      if (std::optional<base::Time> at = parser::TryParseDate(cell.Text())) parts[k].add(*at);
    }
  });
  dateSpan span;
  // Merging in chunk order gives the same span as one scan of the rows in order.
  for (const dateSpan& part : parts) span.add(part);
  return span;
}

}  // namespace

std::string formatDateRange(const base::Time& from, const base::Time& to) {
  std::string out = utcDate(from);
  // Only identical points collapse to one date; two different points on the same UTC day still
  // give that date twice.
  if (from == to) return out;
  out += " — ";
  out += utcDate(to);
  return out;
}

std::vector<kpiData> buildKPIs(std::span<const plan::NamedTable> tables, const labels& l) {
  // No tables gives no tiles at all rather than tiles counting zero.
  if (tables.empty()) return {};
  size_t rows = 0;
  size_t fields = 0;
  dateSpan dates;
  for (const plan::NamedTable& nt : tables) {
    const parser::Table& t = nt.Table;
    rows += t.RowCount();
    fields += t.ColumnCount();
    for (size_t c = 0; c < t.ColumnCount(); ++c) {
      // Date columns of every table merge into one page-wide span.
      if (t.Columns()[c].Type == parser::Type::kDate) dates.add(datesOf(t.Data(c)));
    }
  }
  const std::string across = l.KPIAcrossDatasets(static_cast<int64_t>(tables.size()));
  std::vector<kpiData> tiles = {
      {std::string(l.KPIObservations), formatCount(rows), across},
      {std::string(l.KPIFields), formatCount(fields), across},
  };
  // add sets both bounds together, so latest has a value whenever earliest does.
  if (dates.earliest) {
    tiles.push_back({std::string(l.KPIPeriod), formatDateRange(*dates.earliest, *dates.latest),
                     std::string(l.KPIDatesFound)});
  }
  return tiles;
}

std::optional<valuesTable> buildValuesTable(const parser::Table& table, const labels& l) {
  const size_t total = table.RowCount();
  // An empty table has no values table.
  if (total == 0) return std::nullopt;
  valuesTable out;
  for (const parser::Column& c : table.Columns()) out.Headers.push_back(c.Name);
  const size_t shown = std::min(total, kMaxValuesRows);
  // The note is set only when rows are dropped, as the truncation label followed by "(shown /
  // total)".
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
