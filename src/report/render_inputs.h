#pragma once

// The inputs of a page render that a run and the replay of its artifact
// share: the named tables the page is validated and rendered against, the
// axis units of the data contract, and the aggregated table of every
// section's chart.
//
//   std::vector<plan::NamedTable> named = report::NamedTables(tables, refs);
//   ORVINTA_ASSIGN_OR_RETURN(auto aggs, report::SectionAggs(page, tables, refs));
//   opts.Units = report::AxisUnitsOf(refs);
//
// Pure functions on their arguments (SectionAggs fills its page's sections);
// they may run concurrently on different pages.

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "llm/dataset.h"
#include "parser/table.h"
#include "plan/plan.h"

namespace orvinta::report {

// The progress stages of aggregating the sections and of rendering and
// writing the page, named alike by a run and by the replay of its artifact.
inline constexpr std::string_view kStageTransform = "Трансформация данных";
inline constexpr std::string_view kStageRender = "Рендеринг и запись HTML";

// Dataset name to (column name to unit); empty when no dataset has a unit.
using AxisUnits = std::map<std::string, std::map<std::string, std::string>>;

// One named table per table: the name of reference i ("table" when it has
// none or there is no reference i), the roles of its semantics (absent
// without semantics) and its profile (absent when the profile is empty).
// The profiles are those of refs, not copies: refs must outlive the result.
std::vector<plan::NamedTable> NamedTables(std::span<const parser::Table> tables,
                                          std::span<const llm::DatasetRef> refs);

// Dataset name to the non-empty units of its semantics; a reference without
// any unit has no entry, and a later reference of the same name replaces an
// earlier one.
AxisUnits AxisUnitsOf(std::span<const llm::DatasetRef> refs);

// One aggregated table per section, in page order: an empty table for a
// section without chart, else its chart's transformation applied to the
// table its dataset names (the first table when the name matches none).
// Fills each charted section's Coverage, Sample and NullRowsExcluded.
// Errors (exit code 1): "section %d references unknown dataset %q" (no
// tables at all), "plan transform failed (section %d): %v"; sections count
// from 0.
base::Expected<std::vector<parser::Table>> SectionAggs(plan::Page& page,
                                                       std::span<const parser::Table> tables,
                                                       std::span<const llm::DatasetRef> refs);

}  // namespace orvinta::report
