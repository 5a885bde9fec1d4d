#pragma once

// The pure pieces of a run that its tracks, the replay and the tests share:
// the dataset references of the tables, the heuristic page, the provenance
// view, the data contract's type checks, the extraction-grounding note, the
// analysis-plan execution and the records of the run artifact.

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "llm/llm.h"
#include "parser/table.h"
#include "plan/plan.h"
#include "profile/profile.h"
#include "render/page.h"
#include "render/render.h"
#include "report/brief.h"
#include "report/internal/journal.h"
#include "report/internal/pending.h"
#include "report/render_inputs.h"
#include "results/results.h"
#include "semantics/semantics.h"

namespace orvinta::report {

// Stage labels of the driver.
inline constexpr std::string_view kStageRead = "Чтение и разбор входа";
inline constexpr std::string_view kStageProfile = "Профилирование данных";

// The render package's records, as the steps name them.
using RunMeta = render::RunMeta;
using PageOptions = render::PageOptions;
using ProvenanceDataset = render::ProvenanceDataset;

// The stage of the page built without the model.
inline constexpr std::string_view kStageHeuristics = "Подбор диаграмм (эвристики)";

// The default dataset name.
inline constexpr std::string_view kDefaultDataset = "table";

// The decoded input: every step after decoding reads these bytes, which the
// parsed table's texts may point into (the input as given, mapped or read,
// when it needed no decoding).
using InputBytes = base::SharedBytes;

// ---- Render inputs and the heuristic page ----

// One dataset reference per table, in table order, each table profiled once:
// named "table", or by extracted dataset i with its description. Semantics,
// observation unit and grain stay empty (the data contract fills them).
std::vector<llm::DatasetRef> tableRefs(std::span<const parser::Table> tables,
                                       std::span<const ExtractedDataset> extracted);

// The provenance section's view of the extracted datasets, in order: at most
// render::kMaxProvenanceAnchors anchors listed per dataset, the rest counted.
std::vector<ProvenanceDataset> provenanceView(std::span<const ExtractedDataset> extracted);

// The column names of a unit map in ascending byte order.
std::vector<std::string> sortedUnitColumns(const std::map<std::string, std::string>& units);

// The page built from the model-free chart cuts of every table, keeping the
// cuts that pass the shared chart validation, at most plan::kMaxSections of
// them (by their rank within their table). The page passes the page
// validation that replays its artifact: a chart title with causal wording
// heads its section as "Chart" and titles no page.
struct heuristicPageResult {
  plan::Page page;
  std::string note;  // for the debug output; may be empty
  // Per section, what the validation of its chart computed.
  std::vector<std::optional<plan::ChartAggregate>> aggregates;
};

// The chart cuts of one table: heuristics::BuildCutsWithRoles, or what a
// test puts in its place.
using cutBuilder = std::function<base::Expected<std::vector<plan::Plan>>(
    const profile::Profile& profile, const semantics::Roles* roles)>;

// meta, when given, receives one note per skipped cut; the first lead note
// opens the debug note. Errors (exit code 1): "no datasets to render",
// "heuristic fallback failed: %v", "heuristic page: no valid chart could be
// built (%d cut(s) skipped)".
base::Expected<heuristicPageResult> heuristicPage(std::span<const parser::Table> tables,
                                                  std::span<const llm::DatasetRef> refs,
                                                  RunMeta* meta,
                                                  std::span<const std::string> leadNotes,
                                                  const cutBuilder& cuts = {});

// ---- The data contract ----

// Fails for the first column whose override gives it a role or weight its
// type cannot carry; the texts have no layer prefix.
base::Expected<void> checkRoleTypes(std::string_view dataset,
                                    std::span<const parser::Column> columns,
                                    const semantics::Overrides& overrides);

// What a data contract tells the rest of the run beside the semantics it
// gives the references.
struct contractFacts {
  std::optional<results::Calendar> calendar;  // absent without one
  std::string analysisGoal;                   // trimmed; empty without one
};

// The data contract of the file, else of the inline bytes, applied to the
// references in order (semantics, observation unit, grain); nothing without
// either. Errors have exit code 2; references done before an error keep
// their changes, and facts is filled only when every reference passed.
base::Expected<void> applyContract(std::string_view metaFile, std::string_view metaData,
                                   std::span<llm::DatasetRef> refs, contractFacts& facts);

// ---- Notes ----

// The extraction-grounding note of a run language.
std::string groundingNote(std::span<const ExtractedDataset> extracted, std::string_view lang);

// "computation %q: %s" for each result with too little data, in
// computation order.
std::vector<std::string> briefRunNotes(const BriefRun& run);

// ---- The analysis plan ----

// The analysis plan executed item by item into a registry: one operation
// record per item in journal (skipped items with their reason), units
// filled from the datasets' semantics. Fails (exit code 1) only when a
// result cannot be registered.
base::Expected<results::Registry> executePlan(std::span<const llm::DatasetRef> refs,
                                              const llm::AnalysisPlan& analysisPlan,
                                              runJournal& journal,
                                              const std::optional<results::Calendar>& calendar);

// ---- Run artifact ----

// Phase name to the version of its prompts.
const std::map<std::string, std::string>& promptVersions();

// The name an artifact records for an input: "orvinta" for an empty name or
// "-", else the name's last path element.
std::string artifactInputName(std::string_view inputName);

}  // namespace orvinta::report
