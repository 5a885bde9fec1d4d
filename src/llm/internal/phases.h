#pragma once

// Package-internal steps of the model phases: each phase's message builder,
// its reply reader with the checks, and the helpers they share. The phase
// methods of Client are thin over these; the tests and the fuzz target call
// them directly.

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "llm/client.h"
#include "llm/dataset.h"
#include "llm/internal/client.h"
#include "llm/phases.h"
#include "parser/table.h"
#include "plan/plan.h"
#include "results/results.h"
#include "semantics/semantics.h"

namespace orvinta::llm::internal {

// ---- Shared ----

// The message builders below give "system" then "user", the user message
// carrying the datasets, so that its dataset block is written only into the
// request body: a block that cannot be written fails there, as
// "llm: " + AppendDatasets's error. A builder's own error comes after the
// block's, as in the content (blockFirst).

// Appends the lines of earlier error texts of a repeated request: each text
// without its trailing line breaks, split at line breaks, every line that is
// not blank written unchanged as "- %s\n".
void appendPrevErrors(std::string& out, const std::vector<std::string>& errors);

// TrimSpace, truncateUTF8 to n bytes, TrimSpace again.
std::string trimCut(std::string_view text, size_t n);
// truncateUTF8 to n bytes, then TrimSpace.
std::string cutTrim(std::string_view text, size_t n);
// TrimSpace, then lower-cased.
std::string trimLower(std::string_view text);

// ---- Visualization brief ----

// Bounds of a visualization brief.
inline constexpr size_t kVizTextBytes = 400;
inline constexpr size_t kVizRoleBytes = 64;
inline constexpr size_t kMaxGlossaryTerms = 12;
// Field roles a reply may list at least; more when the datasets have more
// columns (vizFieldCap).
inline constexpr size_t kMaxFieldRoles = 100;
inline constexpr size_t kMaxDisplayRules = 12;
inline constexpr size_t kMaxAnglePlans = 12;
// Earlier error texts are cut to this many bytes in a repeated request.
inline constexpr size_t kVizPrevErrorBytes = 400;

// The field roles a reply for datasets may list: kMaxFieldRoles, or the
// number of distinct column names of all datasets when that is larger, so
// that a wide table can be inventoried whole.
size_t vizFieldCap(std::span<const DatasetRef> datasets);

// Errors: ErrNoDatasets.
base::Expected<std::vector<callMessage>> buildVizBriefMessages(
    std::span<const DatasetRef> datasets, const std::vector<std::string>& prev);

// The brief read strictly, normalised and checked on its own (the first
// failed check is the error); maxFields is the cap on field roles.
base::Expected<VizBrief> parseVizBrief(std::string_view json, size_t maxFields = kMaxFieldRoles);

// Every field role names a column of some dataset, once, and every column is
// inventoried.
base::Expected<void> validateBriefFields(const VizBrief& brief,
                                         std::span<const DatasetRef> datasets);

// ---- Page ----

// The page prompt's track flag: a context with an analysis brief.
bool analysisTrack(const PageContext* pageCtx);

// The messages of BuildPageMessages with the datasets carried, not written.
// Errors: ErrNoDatasets and the context members' (after the block's).
base::Expected<std::vector<callMessage>> buildPageMessages(
    std::span<const DatasetRef> datasets, const PageContext* pageCtx,
    const std::vector<std::string>& violations);

// ---- Analysis brief ----

inline constexpr size_t kBriefTextBytes = 400;
inline constexpr size_t kMinDomainSigns = 2;
inline constexpr size_t kMaxDomainSigns = 8;
inline constexpr size_t kMaxQuestions = 8;
inline constexpr size_t kMaxUnknowable = 8;
inline constexpr size_t kMaxQualityFindings = 12;

base::Expected<std::vector<callMessage>> buildAnalysisBriefMessages(
    std::span<const DatasetRef> datasets, const std::vector<std::string>& prev);

// The brief read strictly, normalised and checked; the first fault is the
// error.
base::Expected<AnalysisBrief> parseAnalysisBrief(std::string_view json);

// ---- Analysis plan ----

inline constexpr size_t kMaxPlanItems = 12;
inline constexpr size_t kMaxQuestionRunes = 300;

// Appends the analysis-brief header, the compact JSON of brief ("null" when
// it is null) and a blank line: the brief section the plan, findings and page
// messages share. Error: "marshal analysis brief: %w".
base::Expected<void> appendBriefSection(std::string& user, const AnalysisBrief* brief);

base::Expected<std::vector<callMessage>> buildAnalysisPlanMessages(
    std::span<const DatasetRef> datasets, const AnalysisBrief* brief,
    const std::vector<std::string>& prev);

// The plan read strictly and checked item by item against datasets; the
// first fault is the error. Item ids are trimmed; filter numbers normalised.
base::Expected<AnalysisPlan> parseAnalysisPlan(std::string_view json,
                                               std::span<const DatasetRef> datasets);

// Column name to role: the contract's semantics when the dataset has any,
// else the roles its profile yields.
semantics::Roles effectiveRoles(const DatasetRef& dataset);

// The column-role check of one item; its message on failure.
base::Expected<void> gateItemSemantics(const semantics::Roles& roles,
                                       const results::AnalysisItem& item);

// The identity of an item as a computation: op, dataset, columns (a
// correlation's pair in byte order), agg, grain and the filter's JSON,
// separated by zero bytes.
std::string computationKey(const AnalysisPlanItem& item);

// ---- Findings ----

inline constexpr size_t kMaxObservations = 40;
inline constexpr size_t kMaxHypotheses = 12;
inline constexpr size_t kMaxHypothesisEvidence = 8;
inline constexpr size_t kMaxNegatives = 8;
inline constexpr size_t kMaxConclusionLines = 6;
inline constexpr size_t kFindingsTextBytes = 400;
inline constexpr size_t kConclusionTextBytes = 800;
// Violations listed in one error; the next one becomes the marker line.
inline constexpr size_t kMaxFindingsViolations = 30;

// Result id to record.
using Records = std::map<std::string, results::Result, std::less<>>;

// The registry JSON read leniently into records by id, a repeated id keeping
// the last one; empty input gives none. Error: "registry JSON is corrupt: %w".
base::Expected<Records> registryRecords(std::string_view registryJSON);

// The multiplicity note on the correlation tests of the registry.
std::string correlationFamilyNote(std::span<const DatasetRef> datasets,
                                  std::string_view registryJSON);

base::Expected<std::vector<callMessage>> buildFindingsMessages(
    std::span<const DatasetRef> datasets, const AnalysisBrief* brief, std::string_view registryJSON,
    const std::vector<std::string>& prev);

// The findings read strictly, normalised and checked against records; every
// violation is collected (up to kMaxFindingsViolations and a marker line).
base::Expected<Findings> parseFindings(std::string_view json, const Records& records);

// ---- Brief plan ----

base::Expected<std::vector<callMessage>> buildBriefPlanMessages(
    std::string_view question, std::string_view lang, std::span<const DatasetRef> datasets,
    const std::vector<std::string>& prev);

// ParseBrief, ValidateBriefStructure, then BindBrief to table; the first
// error unchanged.
base::Expected<plan::Brief> parseBriefPlan(std::string_view json, const parser::Table& table);

}  // namespace orvinta::llm::internal
