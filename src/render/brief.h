#pragma once

// The brief page: a short page that answers one reader's question from an
// executed brief plan. RenderBriefPage lays the page content out on the
// report page's template, style, script and libraries: the question as
// title, the headline answer (or why there is none), the limitation, one
// full-width card per block (text, threshold chart or table), the KPI tiles
// folded into a closed box, and the data-quality table.
//
//   render::PageOptions opts{.Title = title, .Lang = lang, .Meta = meta};
//   ORVINTA_ASSIGN_OR_RETURN(std::string html, render::RenderBriefPage(tables, data, opts));
//
// The records are filled by the run pipeline's brief page view; every text
// in them is already worded and formatted. Pure and reentrant like
// RenderPage.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "parser/table.h"
#include "plan/plan.h"
#include "render/page.h"

namespace orvinta::render {

// The headline answer. With Insufficient set the page shows that text alone,
// in a warning box.
struct BriefHero {
  std::string Label;         // caption above the value
  std::string Value;         // the answer
  std::string Unit;          // after the value, in smaller type
  std::string Compare;       // a comparison
  std::string CompareLabel;  // its caption, in bold before it
  std::string Base;          // the base of a ratio
  std::string Note;
  std::string Insufficient;
  friend bool operator==(const BriefHero&, const BriefHero&) = default;
};

// One measured point of a threshold chart; a highlighted point is marked
// and labelled.
struct BriefChartRow {
  double X = 0;
  double Y = 0;
  bool Highlight = false;
  std::string Label;
  friend bool operator==(const BriefChartRow&, const BriefChartRow&) = default;
};

// The measured points of a threshold step, with the threshold as a rule.
struct BriefThresholdChart {
  std::string XCol;  // column on the horizontal axis
  std::string YCol;  // column on the vertical axis
  std::string XUnit;
  std::string YUnit;
  std::vector<BriefChartRow> Rows;
  double Threshold = 0;        // on the vertical axis
  std::string ThresholdLabel;  // shown under the chart
  friend bool operator==(const BriefThresholdChart&, const BriefThresholdChart&) = default;
};

// A table block. Its rows are either Rows (cell texts in header order) or,
// when Source is set, rows of Source written straight into the page, each
// cell as AppendBriefCell writes it: every row in order, or the rows
// SourceRows names in that order; every column, or the columns
// SourceColumns names. A whole dataset or a long ranking shown on the page
// so costs no text per cell before it is written.
struct BriefTable {
  std::vector<std::string> Headers;
  std::vector<std::vector<std::string>> Rows;
  std::optional<parser::Table> Source;
  std::optional<std::vector<int64_t>> SourceRows;  // row positions of Source
  std::vector<int> SourceColumns;                  // column positions; empty: all
  int64_t NTotal = 0;                              // rows before a limit; not shown
  int64_t Limit = 0;                               // the row limit, 0 for none; not shown
  std::string Coverage;                            // a line under the table when not empty

  // The number of rows the page shows, and of cells in row r.
  size_t RowCount() const noexcept {
    if (!Source) return Rows.size();
    return SourceRows ? SourceRows->size() : Source->RowCount();
  }
  size_t CellCount(size_t r) const noexcept {
    if (!Source) return Rows[r].size();
    return SourceColumns.empty() ? Source->ColumnCount() : SourceColumns.size();
  }
  // Cell c of shown row r (both below their counts): a text cell viewing
  // Rows, or the cell of Source; a position SourceRows or SourceColumns
  // names outside Source reads as null. Valid while the table lives.
  parser::Cell CellAt(size_t r, size_t c) const noexcept {
    if (!Source) return parser::Cell::Text(Rows[r][c]);
    const int64_t row = SourceRows ? (*SourceRows)[r] : static_cast<int64_t>(r);
    const int64_t col = SourceColumns.empty() ? static_cast<int64_t>(c) : SourceColumns[c];
    if (row < 0 || col < 0 || static_cast<uint64_t>(row) >= Source->RowCount() ||
        static_cast<uint64_t>(col) >= Source->ColumnCount()) {
      return parser::Cell::Null();
    }
    return Source->At(static_cast<size_t>(row), static_cast<size_t>(col));
  }
};

// One block: "text", "chart" (with Chart) or "table" (with Table).
struct BriefBlockData {
  std::string Kind;
  std::string Title;
  std::string Text;
  std::optional<BriefThresholdChart> Chart;
  std::optional<BriefTable> Table;
};

// The content of a brief page. Never serialised.
struct BriefPageData {
  std::string Question;  // the title when the options set none
  std::string Lang;      // used when the options carry no language
  std::optional<BriefHero> Hero;
  std::string Limitation;  // a caution line under the answer when not empty
  std::vector<BriefBlockData> Blocks;
  std::string Insufficient;  // why there is no answer; read only without Hero
};

// The whole brief page as bytes. tables are the datasets of the KPI tiles
// and the data-quality table (a run passes one, named "table"); of the
// options only Title, Lang and Meta are read. Errors (no bytes with them),
// for the first bad block in order:
//   "render: brief chart block %q has no chart model" (the block title)
//   "render: brief table block %q has no table model"
//   "render: unknown brief block kind %q"
//   "render: brief page has no blocks"
//   "render: brief charts: %w" (a NaN or an infinity in a chart)
base::Expected<std::string> RenderBriefPage(std::span<const plan::NamedTable> tables,
                                            const BriefPageData& data, const PageOptions& opts);

// The number form of brief tables, charts and threshold texts: an integral
// value below 10^15 in magnitude as its digits ("-" for negatives, no
// grouping, no point), any other value in the shortest form that reads back
// (plain for decimal exponents -4 to 5, else d.ddde±XX).
void AppendBriefNumber(std::string& out, double v);

// A table cell on a brief page: "—" for null, a number as
// AppendBriefNumber, a text as it is, "true" or "false".
void AppendBriefCell(std::string& out, const parser::Cell& c);

}  // namespace orvinta::render
