#pragma once

// The KPI tiles of the page header and the values table under a chart.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/time.h"
#include "parser/table.h"
#include "plan/plan.h"
#include "render/internal/labels.h"

namespace orvinta::render {

// One KPI tile: its caption, the figure shown large and the line under it.
struct kpiData {
  std::string Label;
  std::string Value;
  std::string Detail;
  friend bool operator==(const kpiData&, const kpiData&) = default;
};

// The tiles of the source datasets: none without tables, else observations
// (rows of all tables) and fields (columns of all tables), and the period
// their date columns span when at least one date cell reads as a date. Only
// the tables' columns, types and cells are read. Cost: one pass over the
// text cells of the date columns, without allocating per cell.
std::vector<kpiData> buildKPIs(std::span<const plan::NamedTable> tables, const labels& l);

// The period from the earlier to the later point, both as UTC dates:
// "YYYY-MM-DD" alone for one instant, else both joined by " — ".
std::string formatDateRange(const base::Time& from, const base::Time& to);

// At most this many rows are shown in a values table.
inline constexpr size_t kMaxValuesRows = 200;

// The values table of one chart: the column names as they are, the shown
// rows with one text per column, and the note naming how many are shown
// when rows were left out.
struct valuesTable {
  std::vector<std::string> Headers;
  std::vector<std::vector<std::string>> Rows;
  std::string ShownNote;
  friend bool operator==(const valuesTable&, const valuesTable&) = default;
};

// The values table of a chart's aggregated table, nothing for a table
// without rows: cells as "—" for null, the shortest plain decimal form of a
// number (never an exponent; "NaN", "+Inf", "-Inf"), "true" or "false", or
// the text itself.
std::optional<valuesTable> buildValuesTable(const parser::Table& table, const labels& l);

}  // namespace orvinta::render
