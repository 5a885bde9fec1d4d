#pragma once

// The report page: RenderPage turns a validated page plan and the tables
// computed for it into one self-contained HTML document, with the chart
// libraries, the style sheet and the page script inline, so that the page
// opens offline and travels as a single file.
//
//   render::PageOptions opts{.Lang = "ru", .Meta = meta, .Registry = registry};
//   ORVINTA_ASSIGN_OR_RETURN(std::string html,
//                            render::RenderPage(page, sectionTables, namedTables, opts));
//
// Pure and reentrant: no files, no state between calls; it reads only its
// arguments and the read-only wording tables, library texts and versions.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "jsonx/fields.h"
#include "parser/table.h"
#include "plan/plan.h"
#include "render/render.h"
#include "results/results.h"

namespace orvinta::render {

// Where a page came from, shown in the run-origin box. The run artifact
// stores it under "run_meta" and reads it back strictly.
struct RunMeta {
  std::string Track;               // "visualization", "analysis" or "brief"
  std::string Origin;              // where the page plan came from, worded by the run
  std::string Model;               // the model of the run; may be empty
  std::string Tool;                // the program and its version; may be empty
  std::vector<std::string> Notes;  // run notes, one list item each
  friend bool operator==(const RunMeta&, const RunMeta&) = default;
};
constexpr auto JSONFields(jsonx::Tag<RunMeta>) {
  using jsonx::Field;
  using jsonx::kOmitEmpty;
  return jsonx::Fields(Field("track", &RunMeta::Track), Field("origin", &RunMeta::Origin),
                       Field("model", &RunMeta::Model, kOmitEmpty),
                       Field("tool", &RunMeta::Tool, kOmitEmpty),
                       Field("notes", &RunMeta::Notes, kOmitEmpty));
}

// The options common to the report page and the brief page. Never serialised.
struct PageOptions {
  std::string Title;            // overrides the plan's title when not empty
  std::string Lang;             // the report language in any accepted form; empty: English
  std::optional<RunMeta> Meta;  // absent: no run-origin box
  // The checks registry; statements cite its results as evidence. A later
  // result with the same id replaces an earlier one for the evidence cards.
  std::vector<results::Result> Registry;
  std::vector<ProvenanceDataset> Provenance;  // empty: no provenance box
  // Dataset name to (column name to unit), written into axis titles.
  std::map<std::string, std::map<std::string, std::string>> Units;
};

// The whole page as bytes.
//
// sectionTables holds one table per section of page, in section order: the
// section chart's aggregated table (an empty table for a section without
// chart). tables are the source datasets; they feed the KPI tiles, the
// data-quality tables and the cut and unit fallbacks of sections that name
// no dataset. Nothing on the page grows with the source rows: only with the
// rows of the section tables, of which a values table shows at most 200.
//
// Errors (no bytes with them):
//   "render: page has no sections"
//   "render: %d datasets for %d sections" (tables, then sections)
//   "render: section %d has no data columns" (a charted section's table)
//   "render: charts: %w" (a NaN or an infinity in a spec or a data row)
base::Expected<std::string> RenderPage(const plan::Page& page,
                                       std::span<const parser::Table> sectionTables,
                                       std::span<const plan::NamedTable> tables,
                                       const PageOptions& opts);

// The chart-library versions shown in the footer, by library name ("vega",
// "vega-lite", "vega-embed"), read once from the embedded versions text.
const std::map<std::string, std::string>& Versions();

// The version of one library, or the empty text when it is not listed.
std::string_view VersionOf(std::string_view library);

}  // namespace orvinta::render
