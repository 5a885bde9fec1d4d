#pragma once

// The inputs of a page render that a run and the replay of its artifact
// share: the named tables the page is validated and rendered against, the
// axis units of the data contract, and the aggregated table of every
// section's chart.
//
//   std::vector<plan::NamedTable> named = report::NamedTables(tables, refs);
//   std::vector<std::optional<plan::ChartAggregate>> validated;
//   ORVINTA_RETURN_IF_ERROR(plan::ValidatePageInTrack(page, named, rules, &validated));
//   ORVINTA_ASSIGN_OR_RETURN(auto aggs,
//                            report::SectionAggs(page, tables, refs, validated));
//   opts.Units = report::AxisUnitsOf(refs);
//
// Pure functions on their arguments (SectionAggs fills its page's sections
// and takes over what the page's validation computed); they may run
// concurrently on different pages.

#include <map>
#include <optional>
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
// Fills each charted section's Coverage, Sample and NullRowsExcluded, and
// normalises the numbers of its filter as the transformation does.
// Errors (exit code 1): "section %d references unknown dataset %q" (no
// tables at all), "plan transform failed (section %d): %v"; sections count
// from 0.
//
// validated, when not empty, holds one entry per section: what the chart's
// validation computed (plan::ValidatePageInTrack, plan::ValidateWithRoles).
// An entry is taken over, instead of running the transformation again,
// only when it ran on the very table the section resolves to (the same
// storage) with the same transformation; the entries taken are moved out.
// The transformations still to run run concurrently; the result does not
// depend on the thread count.
base::Expected<std::vector<parser::Table>> SectionAggs(
    plan::Page& page, std::span<const parser::Table> tables, std::span<const llm::DatasetRef> refs,
    std::span<std::optional<plan::ChartAggregate>> validated = {});

}  // namespace orvinta::report
